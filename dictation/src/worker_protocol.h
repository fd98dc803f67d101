// The worker's request protocol: one JSON request per line in, exactly one JSON line out.
// Everything here is independent of the speech library and of Win32; the library work sits
// behind SpeechEngine, the two output channels behind WorkerOutput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_framer.h"
#include "worker_json.h"

namespace varnel2::dictation {

namespace code {
inline constexpr std::string_view protocol = "protocol";
inline constexpr std::string_view modelMissing = "model_missing";
inline constexpr std::string_view modelBad = "model_bad";
inline constexpr std::string_view noModel = "no_model";
inline constexpr std::string_view badWav = "bad_wav";
}  // namespace code

class WorkerOutput {
 public:
  virtual ~WorkerOutput() = default;
  virtual void protocolLine(std::string_view text) = 0;    // a line feed is appended
  virtual void diagnosticLine(std::string_view text) = 0;  // human-readable, standard error
};

// One segment as the recogniser reported it.
struct RawSegment {
  std::optional<std::string> text;  // none when the library gave no text
  std::int64_t t0 = 0;              // units of 10 ms
  std::int64_t t1 = 0;
  float noSpeech = 0;
};

struct TranscribeOutcome {
  std::string_view error;  // empty on success, else one of `code`
  std::size_t sampleCount = 0;
  std::vector<RawSegment> segments;
};

struct BenchOutcome {
  std::string_view error;  // empty when the run itself succeeded
  double seconds = 0;
  int threads = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Empty on success (the new model replaces the old), else model_missing or model_bad.
  virtual std::string_view load(const std::string& modelPath) = 0;
  // `prompt` empty means no prompt.
  [[nodiscard]] virtual TranscribeOutcome transcribe(const std::string& wavPath,
                                                     const std::string& prompt) = 0;
  [[nodiscard]] virtual BenchOutcome bench() = 0;
};

// "%.*f" after replacing infinities and NaN by 0.
std::string FormatFixed(double value, int decimals);
// {"v":1 and, with an id, ,"id":<id>
std::string ResponsePrefix(const std::string* id);
void SendError(WorkerOutput& out, const std::string* id, std::string_view code);
// SendError, with a failure to send (no memory left even for the answer) swallowed.
void SendErrorIfPossible(WorkerOutput& out, const std::string* id, std::string_view code) noexcept;

// Spaces, tabs, carriage returns and line feeds removed from both ends.
std::string_view TrimRecognisedText(std::string_view text);
// The transcribe success line for the given id.
std::string FormatTranscript(const std::string& id, std::size_t sampleCount,
                             const std::vector<RawSegment>& segments);

void HandleLoad(const std::string& id, const JsonValue& request, SpeechEngine& engine,
                WorkerOutput& out);
void HandleTranscribe(const std::string& id, const JsonValue& request, SpeechEngine& engine,
                      WorkerOutput& out);
void HandleBench(const std::string& id, SpeechEngine& engine, WorkerOutput& out);
// Parses and dispatches one line; writes exactly one response line. Never throws: a request that
// fails unforeseen (say, memory exhausted) is answered with its operation's failure code.
void HandleRequestLine(std::string_view line, SpeechEngine& engine, WorkerOutput& out);

// Connects the line framer to the request handler.
class RequestDispatcher final : public LineSink {
 public:
  RequestDispatcher(SpeechEngine& engine, WorkerOutput& out) : engine_(engine), out_(out) {}
  void onLine(std::string_view line) override { HandleRequestLine(line, engine_, out_); }
  void onTooLong() override { SendErrorIfPossible(out_, nullptr, code::protocol); }

 private:
  SpeechEngine& engine_;
  WorkerOutput& out_;
};

}  // namespace varnel2::dictation
