/*
 * Pins the thread-count table, the exact benchmark samples and how the library log filter behaves
 * across a sequence of calls.
 */
#include "speech_settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "library_log.h"

namespace varnel2::dictation {
namespace {

TEST(SpeechSettings, ThreadCountTable) {
  const std::pair<unsigned, int> table[] = {{0, 1}, {1, 1},  {2, 2},  {3, 3},  {4, 2},
                                            {5, 2}, {12, 6}, {15, 7}, {16, 8}, {64, 8}};
  for (auto [h, t] : table) EXPECT_EQ(ThreadCountFor(h), t) << h;
}

TEST(SpeechSettings, BenchAudioIsQuietNoiseWithThreeBursts) {
  auto a = GenerateBenchAudio();
  ASSERT_EQ(a.size(), 160000u);
  // Equality of two calls shows the audio is fully determined by the seed.
  EXPECT_EQ(a, GenerateBenchAudio());
  // First sample: s = 0x5641524E * 1664525 + 1013904223 mod 2^32, no tone at t = 0.
  std::uint32_t s = 0x5641524Eu * 1664525u + 1013904223u;
  EXPECT_EQ(a[0], static_cast<float>((static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.006));
  auto peak = [&](int from, int to) {
    float m = 0;
    for (int i = from; i < to; ++i) m = std::max(m, std::fabs(a[i]));
    return m;
  };
  // Quiet stretches stay within the noise bound of 0.003, while the burst windows (16000 to 48000
  // samples being seconds 1 to 3) must rise above the tone amplitude 0.02.
  EXPECT_LE(peak(0, 16000), 0.003f);
  EXPECT_GT(peak(16000, 48000), 0.02f);
  EXPECT_LE(peak(48000, 64000), 0.003f);
  EXPECT_GT(peak(64000, 96000), 0.02f);
  EXPECT_GT(peak(112000, 144000), 0.02f);
  EXPECT_LE(peak(144000, 160000), 0.003f);
}

TEST(LibraryLog, WarningsErrorsAndTheirContinuationsPass) {
  // All calls share `last`, so each expectation depends on the calls before it; in this sequence
  // level 5 passes exactly when the last other level did.
  int last = 0;
  EXPECT_FALSE(LibraryLogPasses(5, last));  // continuation before anything counts as level 0
  EXPECT_FALSE(LibraryLogPasses(1, last));
  EXPECT_FALSE(LibraryLogPasses(2, last));
  EXPECT_FALSE(LibraryLogPasses(5, last));
  EXPECT_TRUE(LibraryLogPasses(3, last));
  EXPECT_TRUE(LibraryLogPasses(5, last));
  EXPECT_TRUE(LibraryLogPasses(4, last));
  EXPECT_TRUE(LibraryLogPasses(5, last));
  EXPECT_FALSE(LibraryLogPasses(0, last));
  EXPECT_FALSE(LibraryLogPasses(5, last));
}

}  // namespace
}  // namespace varnel2::dictation
