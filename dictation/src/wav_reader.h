// Accepts exactly one recording format: RIFF/WAVE, PCM (or extensible PCM), mono, 16 kHz, 16-bit.
// Nothing is converted; anything else is refused so the recogniser never sees wrong-rate audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varnel2::dictation {

inline constexpr std::uint64_t kMinWavFileBytes = 12;
inline constexpr std::uint64_t kMaxWavFileBytes = 268435456;  // 256 MiB

bool WavFileSizeAcceptable(std::uint64_t size);

// Parses a whole file held in memory; samples are value / 32768.
[[nodiscard]] std::optional<std::vector<float>> ParseWav16kMono(const std::uint8_t* data,
                                                                std::size_t size);

}  // namespace varnel2::dictation
