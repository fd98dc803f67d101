// Request lines through framing and the handler, with no model loaded. Every answer must be one
// well-formed JSON object line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "worker_protocol.h"

namespace {

using namespace varnel2::dictation;

// Every call answers as if no model were loaded, so the inputs exercise only framing and dispatch,
// never the speech library.
struct NoModelEngine : SpeechEngine {
  std::string_view load(const std::string&) override { return code::modelMissing; }
  TranscribeOutcome transcribe(const std::string&, const std::string&) override {
    return {code::noModel, 0, {}};
  }
  BenchOutcome bench() override { return {code::noModel, 0, 0}; }
};

struct CheckingOutput : WorkerOutput {
  void protocolLine(std::string_view text) override {
    std::size_t pos = 0;
    auto v = ParseJsonValue(text, pos, 0);
    // Aborting, which the fuzzer reports as a crash, flags any answer that is not one whole JSON
    // object or that holds a line feed.
    if (!v || pos != text.size() || v->kind != JsonValue::Kind::object ||
        text.find('\n') != std::string_view::npos) {
      std::abort();
    }
  }
  void diagnosticLine(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NoModelEngine engine;
  CheckingOutput out;
  RequestDispatcher dispatcher(engine, out);
  LineFramer framer;
  framer.feed(reinterpret_cast<const char*>(data), size, dispatcher);
  // finish passes on the last line when the input does not end in a line feed.
  framer.finish(dispatcher);
  return 0;
}
