// Whole WAV files held in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto samples = varnel2::dictation::ParseWav16kMono(data, size);
  if (samples) {
    // A successful parse must give at least one sample, at most one sample per two input bytes,
    // and every sample in [-1, 1).
    if (samples->empty() || samples->size() > size / 2) std::abort();
    for (float s : *samples) {
      if (!(s >= -1.0f && s < 1.0f)) std::abort();
    }
  }
  return 0;
}
