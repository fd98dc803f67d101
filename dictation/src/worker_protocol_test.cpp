/*
 * Tests the request handling with a fake engine and an output that captures every line. Answer
 * runs one line through HandleRequestLine and expects exactly one protocol line back. The shared
 * edge cases come from test_support. The last test sends raw bytes through LineFramer into
 * RequestDispatcher to check framing and handling together.
 */
#include "worker_protocol.h"

#include "protocol_edge_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace varnel2::dictation {
namespace {

struct CapturedOutput : WorkerOutput {
  std::vector<std::string> protocol;
  std::vector<std::string> diagnostics;
  void protocolLine(std::string_view t) override { protocol.emplace_back(t); }
  void diagnosticLine(std::string_view t) override { diagnostics.emplace_back(t); }
};

// Stands in for the speech library: answers as a worker without a loaded model would, and
// records what it was asked.
struct FakeEngine : SpeechEngine {
  std::vector<std::string> loads;
  std::vector<std::pair<std::string, std::string>> transcribes;
  std::string_view loadResult;
  // By default transcribe and bench report no_model, while load succeeds because loadResult is
  // empty.
  TranscribeOutcome transcribeResult{code::noModel, 0, {}};
  BenchOutcome benchResult{code::noModel, 0, 0};
  std::string_view load(const std::string& p) override {
    loads.push_back(p);
    return loadResult;
  }
  TranscribeOutcome transcribe(const std::string& w, const std::string& prompt) override {
    transcribes.emplace_back(w, prompt);
    return transcribeResult;
  }
  BenchOutcome bench() override { return benchResult; }
};

// Returns an empty string when no line was written, so the comparison fails visibly instead of
// indexing an empty vector.
std::string Answer(std::string_view line, FakeEngine& engine) {
  CapturedOutput out;
  HandleRequestLine(line, engine, out);
  EXPECT_EQ(out.protocol.size(), 1u) << line;
  return out.protocol.empty() ? "" : out.protocol[0];
}

std::string Answer(std::string_view line) {
  FakeEngine engine;
  return Answer(line, engine);
}

// The answer to a line that cannot be tied to an id.
const std::string kNoId = R"({"v":1,"ok":false,"code":"protocol"})";

TEST(WorkerProtocol, EdgeCaseLines) {
  for (const auto& [line, answer] : test_support::ProtocolEdgeCases())
    EXPECT_EQ(Answer(line), answer) << line;
}

TEST(WorkerProtocol, LoadPassesThePathAndReportsTheEngineVerdict) {
  FakeEngine engine;
  EXPECT_EQ(Answer(R"({"id":"1","v":1,"op":"load","model":"C:\\m\u00e9.bin"})", engine),
            R"({"v":1,"id":"1","ok":true})");
  ASSERT_EQ(engine.loads.size(), 1u);
  EXPECT_EQ(engine.loads[0], "C:\\m\xC3\xA9.bin");
  // The engine's code is passed straight through; the handler does not check an empty path itself.
  engine.loadResult = code::modelBad;
  EXPECT_EQ(Answer(R"({"id":"2","v":1,"op":"load","model":""})", engine),
            R"({"v":1,"id":"2","ok":false,"code":"model_bad"})");
}

TEST(WorkerProtocol, EmptyAndNullPromptsMeanNoPrompt) {
  FakeEngine engine;
  // All three spellings record an empty prompt, and the later call with a real prompt passes it
  // unchanged, giving four recorded calls in all.
  for (std::string_view prompt : {"", R"(,"prompt":null)", R"(,"prompt":"")"}) {
    Answer(R"({"id":"a","v":1,"op":"transcribe","wav":"w")" + std::string(prompt) + "}", engine);
  }
  Answer(R"({"id":"a","v":1,"op":"transcribe","wav":"w","prompt":"Dr. Smith"})", engine);
  ASSERT_EQ(engine.transcribes.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.transcribes[i].second, "");
  EXPECT_EQ(engine.transcribes[3].second, "Dr. Smith");
}

TEST(WorkerProtocol, TranscriptFormatting) {
  // The segments cover a NaN noSpeech that is skipped, missing text, whitespace-only text, a
  // segment past the end of the audio, and a negative start time.
  std::vector<RawSegment> segs = {
      {std::string(" Hello there.\n"), 0, 150, 0.25f},
      {std::nullopt, 150, 180, std::numeric_limits<float>::quiet_NaN()},
      {std::string("\t \r\n"), 180, 250, 0.5f},
      {std::string(" \"end\""), 900, 1200, 0.125f},  // past the end of 5 s of audio
      {std::string("x"), -3, 100, 0.0f},
  };
  // 80000 samples give 5000 ms, and times are ×10. The fourth segment is clipped to 5000..5000,
  // and the fifth keeps -30. In the joined text, the whitespace between segments stays, and only
  // the outer ends are trimmed.
  EXPECT_EQ(
      FormatTranscript("t", 80000, segs),
      R"({"v":1,"id":"t","ok":true,"text":"Hello there.\n\t \r\n \"end\"x","noSpeech":0.5000,"segments":[)"
      R"({"t0":0,"t1":1500,"text":"Hello there."},{"t0":1500,"t1":1800,"text":""},)"
      R"({"t0":1800,"t1":2500,"text":""},{"t0":5000,"t1":5000,"text":"\"end\""},)"
      R"({"t0":-30,"t1":1000,"text":"x"}]})");
  // With no segments, noSpeech becomes 1, the text is empty and the list is empty.
  EXPECT_EQ(FormatTranscript("t", 1, {}),
            R"({"v":1,"id":"t","ok":true,"text":"","noSpeech":1.0000,"segments":[]})");
  // A noSpeech of 7.0 is clamped to 1.
  EXPECT_EQ(
      FormatTranscript("t", 16000, {{std::string("a"), 0, 100, 7.0f}}),
      R"({"v":1,"id":"t","ok":true,"text":"a","noSpeech":1.0000,"segments":[{"t0":0,"t1":1000,"text":"a"}]})");
}

TEST(WorkerProtocol, TranscribeSuccessGoesThroughTheFormatter) {
  FakeEngine engine;
  // Empty error, 32000 samples and one segment, whose 120 becomes 1200 ms.
  engine.transcribeResult = {{}, 32000, {{std::string(" Hi"), 0, 120, 0.1f}}};
  EXPECT_EQ(
      Answer(R"({"id":"a","v":1,"op":"transcribe","wav":"w"})", engine),
      R"({"v":1,"id":"a","ok":true,"text":"Hi","noSpeech":0.1000,"segments":[{"t0":0,"t1":1200,"text":"Hi"}]})");
}

// 10 / 2.5 gives the realtime 4.000; the timing and thread count go only to the diagnostic line.
TEST(WorkerProtocol, BenchReportsRealtimeAndWritesTheDiagnosticLine) {
  FakeEngine engine;
  engine.benchResult = {{}, 2.5, 6};
  CapturedOutput out;
  HandleRequestLine(R"({"id":"b","v":1,"op":"bench"})", engine, out);
  EXPECT_EQ(out.protocol,
            std::vector<std::string>{R"({"v":1,"id":"b","ok":true,"realtime":4.000})"});
  EXPECT_EQ(out.diagnostics,
            std::vector<std::string>{"bench: 10 s of audio in 2.500 s, threads 6"});

  // Zero, negative and NaN durations are each answered with a protocol error.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    engine.benchResult = {{}, bad, 1};
    EXPECT_EQ(Answer(R"({"id":"b","v":1,"op":"bench"})", engine),
              R"({"v":1,"id":"b","ok":false,"code":"protocol"})");
  }
  // An error from the engine is reported before the duration is looked at.
  engine.benchResult = {code::protocol, 0, 1};
  EXPECT_EQ(Answer(R"({"id":"b","v":1,"op":"bench"})", engine),
            R"({"v":1,"id":"b","ok":false,"code":"protocol"})");
}

TEST(WorkerProtocol, FormatFixedAndPrefix) {
  EXPECT_EQ(FormatFixed(0, 3), "0.000");
  EXPECT_EQ(FormatFixed(1.23456, 4), "1.2346");
  EXPECT_EQ(FormatFixed(std::numeric_limits<double>::infinity(), 3), "0.000");
  EXPECT_EQ(FormatFixed(std::nan(""), 4), "0.0000");
  // 1e300 needs more than the 512-byte buffer: 301 digits plus ".000".
  EXPECT_EQ(FormatFixed(1e300, 3).size(), 305u);
  std::string id = "x\"y";
  EXPECT_EQ(ResponsePrefix(nullptr), R"({"v":1)");
  EXPECT_EQ(ResponsePrefix(&id), R"({"v":1,"id":"x\"y")");
}

TEST(WorkerProtocol, DispatcherConnectsFramingToHandling) {
  FakeEngine engine;
  CapturedOutput out;
  RequestDispatcher dispatcher(engine, out);
  LineFramer framer;
  // A valid bench line ended by CRLF, a blank line, a line one byte over kMaxRequestLine, then a
  // last line without any terminator. The expected three answers show that the blank line draws
  // none and that the over-long line gets the id-less protocol error.
  std::string input = R"({"id":"a","v":1,"op":"bench"})"
                      "\r\n\r\n" +
                      std::string(kMaxRequestLine + 1, ' ') +
                      "\n"
                      R"({"id":"c","v":1,"op":"bench"})";
  framer.feed(input.data(), input.size(), dispatcher);
  // The last line has no line feed, and it is answered only after finish.
  framer.finish(dispatcher);
  EXPECT_EQ(out.protocol,
            (std::vector<std::string>{R"({"v":1,"id":"a","ok":false,"code":"no_model"})", kNoId,
                                      R"({"v":1,"id":"c","ok":false,"code":"no_model"})"}));
}

}  // namespace
}  // namespace varnel2::dictation
