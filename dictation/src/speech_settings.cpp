/*
 * Derives the decode thread count from the hardware thread count, and builds the benchmark
 * recording from a fixed seed so it comes out identical on every run.
 */
#include "speech_settings.h"

#include <cmath>

namespace varnel2::dictation {

int ThreadCountFor(unsigned hardwareThreads) {
  if (hardwareThreads == 0) return 1;
  if (hardwareThreads < 4) return static_cast<int>(hardwareThreads);
  // From 4 to 15 threads half are used, e.g. 12 gives 6 and 15 gives 7.
  if (hardwareThreads < 16) return static_cast<int>(hardwareThreads / 2);
  return 8;
}

std::vector<float> GenerateBenchAudio() {
  std::vector<float> samples(kBenchSamples);
  std::uint32_t s = kBenchSeed;
  for (int i = 0; i < kBenchSamples; ++i) {
    s = s * 1664525u + 1013904223u;
    double t = static_cast<double>(i) / kSampleRate;
    double tone = 0;
    if (t >= 1 && t < 3) {
      tone = 0.02 * std::sin(t * 1884.9555921538758);
    } else if (t >= 4 && t < 6) {
      tone = 0.02 * std::sin(t * 6283.185307179586);
    } else if (t >= 7 && t < 9) {
      tone = 0.02 * std::sin(t * 15707.963267948966);
    }
    // s >> 8 keeps the top 24 bits, scaled to [0, 1) and centred, so the noise stays within
    // ±0.003, below the 0.02 tone amplitude.
    double noise = (static_cast<double>(s >> 8) * (1.0 / 16777216.0) - 0.5) * 0.006;
    samples[i] = static_cast<float>(tone + noise);
  }
  return samples;
}

}  // namespace varnel2::dictation
