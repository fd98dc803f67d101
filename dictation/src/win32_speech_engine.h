// The speech library behind the worker's operations: model loading through a loader over a file
// opened with its wide-character path, WAV reading, recognition and the benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <whisper.h>

#include "worker_protocol.h"

namespace varnel2::dictation {

// Fails for the empty text, a text holding a zero byte, and text that is not valid UTF-8.
[[nodiscard]] std::optional<std::wstring> Utf8PathToWide(const std::string& text);
[[nodiscard]] std::optional<std::vector<float>> ReadWav16kMono(const std::string& path);
whisper_full_params DefaultDecodeParams();
int DecodeThreadCount();

class RealSpeechEngine final : public SpeechEngine {
 public:
  RealSpeechEngine() = default;
  ~RealSpeechEngine() override;
  RealSpeechEngine(const RealSpeechEngine&) = delete;
  RealSpeechEngine& operator=(const RealSpeechEngine&) = delete;

  std::string_view load(const std::string& modelPath) override;
  [[nodiscard]] TranscribeOutcome transcribe(const std::string& wavPath,
                                             const std::string& prompt) override;
  [[nodiscard]] BenchOutcome bench() override;

 private:
  whisper_context* model_ = nullptr;
};

}  // namespace varnel2::dictation
