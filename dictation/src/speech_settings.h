// Fixed choices of how the worker drives the recogniser: thread count and the benchmark audio.
#pragma once

#include <cstdint>
#include <vector>

namespace varnel2::dictation {

inline constexpr int kSampleRate = 16000;
inline constexpr std::uint32_t kBenchSeed = 0x5641524E;
inline constexpr int kBenchSamples = 160000;  // ten seconds

// Decode threads for `hardwareThreads` reported by the system (0 = not reported): one core's
// worth of headroom is left to the UI on small machines, and more than 8 stops paying off.
int ThreadCountFor(unsigned hardwareThreads);

// Ten seconds of quiet noise with three tone bursts, the same on every machine.
std::vector<float> GenerateBenchAudio();

}  // namespace varnel2::dictation
