// A request that fails in a way no check foresaw (memory exhausted, an exception out of the
// speech library) is answered, and the worker goes on. Allocation failures are made here by
// replacing the global allocation functions of this test program with ones that refuse any block
// above a set size while a test asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "line_framer.h"
#include "worker_protocol.h"

namespace {
std::size_t g_refuseAbove = 0;  // 0: every size is served
}  // namespace

void* operator new(std::size_t size) {
  if (g_refuseAbove != 0 && size > g_refuseAbove) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace varnel2::dictation {
namespace {

// While alive, no block above `bytes` can be allocated.
class ScarceMemory {
 public:
  explicit ScarceMemory(std::size_t bytes) { g_refuseAbove = bytes; }
  ~ScarceMemory() { g_refuseAbove = 0; }
  ScarceMemory(const ScarceMemory&) = delete;
  ScarceMemory& operator=(const ScarceMemory&) = delete;
};

constexpr std::size_t kOneMiB = 1 << 20;

struct Lines : WorkerOutput {
  std::vector<std::string> protocol;
  void protocolLine(std::string_view t) override { protocol.emplace_back(t); }
  void diagnosticLine(std::string_view) override {}
};

// A speech engine whose next operation fails with the given exception; it keeps its model.
struct FailingEngine : SpeechEngine {
  std::function<void()> failure;
  bool modelLoaded = true;
  void maybeFail() {
    if (auto f = std::exchange(failure, nullptr)) f();
  }
  std::string_view load(const std::string&) override {
    maybeFail();
    modelLoaded = true;
    return {};
  }
  TranscribeOutcome transcribe(const std::string&, const std::string&) override {
    maybeFail();
    // What reading a large recording does: one buffer of its size.
    std::vector<char> recording(4 * kOneMiB);
    return TranscribeOutcome{{}, recording.size() / 2, {}};
  }
  BenchOutcome bench() override {
    maybeFail();
    return BenchOutcome{{}, 1.0, 2};
  }
};

std::string Ask(std::string_view line, SpeechEngine& engine) {
  Lines out;
  HandleRequestLine(line, engine, out);
  EXPECT_EQ(out.protocol.size(), 1u) << line;
  return out.protocol.empty() ? "" : out.protocol[0];
}

TEST(RequestFailure, AnUnforeseenFailureAnswersThatRequestAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void()> failure;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"transcribe out of memory", R"({"id":"t","v":1,"op":"transcribe","wav":"w"})",
       [] { throw std::bad_alloc(); }, R"({"v":1,"id":"t","ok":false,"code":"bad_wav"})"},
      {"load throws", R"({"id":"l","v":1,"op":"load","model":"m"})",
       [] { throw std::runtime_error("library"); },
       R"({"v":1,"id":"l","ok":false,"code":"model_bad"})"},
      {"bench throws something else", R"({"id":"b","v":1,"op":"bench"})", [] { throw 7; },
       R"({"v":1,"id":"b","ok":false,"code":"protocol"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingEngine engine;
    engine.failure = c.failure;
    EXPECT_EQ(Ask(c.request, engine), c.answer);
    EXPECT_TRUE(engine.modelLoaded);
    EXPECT_EQ(Ask(R"({"id":"next","v":1,"op":"bench"})", engine),
              R"({"v":1,"id":"next","ok":true,"realtime":10.000})");
  }
}

TEST(RequestFailure, ARecordingWhoseBufferCannotBeHadIsAnsweredAndTheNextIsTranscribed) {
  FailingEngine engine;
  {
    ScarceMemory scarce(kOneMiB);
    EXPECT_EQ(Ask(R"({"id":"big","v":1,"op":"transcribe","wav":"w"})", engine),
              R"({"v":1,"id":"big","ok":false,"code":"bad_wav"})");
  }
  EXPECT_EQ(Ask(R"({"id":"after","v":1,"op":"transcribe","wav":"w"})", engine)
                .rfind(R"({"v":1,"id":"after","ok":true,)", 0),
            0u);
}

// A request line of exactly the longest accepted length.
std::string LineAtTheLimit() {
  const std::string head = R"({"id":"big","v":1,"op":"bench","pad":")";
  const std::string tail = "\"}";
  return head + std::string(kMaxRequestLine - head.size() - tail.size(), 'x') + tail;
}

TEST(RequestFailure, ALineAtTheLimitThatCannotBeParsedInTheMemoryLeftGetsAProtocolAnswer) {
  const std::string line = LineAtTheLimit();
  ASSERT_EQ(line.size(), kMaxRequestLine);
  FailingEngine engine;
  {
    ScarceMemory scarce(kOneMiB);
    EXPECT_EQ(Ask(line, engine), R"({"v":1,"ok":false,"code":"protocol"})");
  }
  EXPECT_EQ(Ask(line, engine), R"({"v":1,"id":"big","ok":true,"realtime":10.000})")
      << "with memory it is handled";
}

struct Sink : LineSink {
  std::vector<std::string> lines;
  int tooLong = 0;
  void onLine(std::string_view line) override { lines.emplace_back(line); }
  void onTooLong() override { ++tooLong; }
};

TEST(RequestFailure, AFramerThatCannotHoldALineAnswersItOnceAndReadsTheNext) {
  const std::string input = LineAtTheLimit() + "\n" + R"({"id":"next","v":1,"op":"bench"})" + "\n";
  LineFramer framer;
  Sink sink;
  {
    ScarceMemory scarce(kOneMiB);
    for (std::size_t at = 0; at < input.size(); at += 65536) {
      framer.feed(input.data() + at, std::min<std::size_t>(65536, input.size() - at), sink);
    }
  }
  framer.finish(sink);
  EXPECT_EQ(sink.tooLong, 1);
  EXPECT_EQ(sink.lines, std::vector<std::string>{R"({"id":"next","v":1,"op":"bench"})"});
}

}  // namespace
}  // namespace varnel2::dictation
