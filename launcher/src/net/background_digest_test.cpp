/*
 * Checks that the background digest equals a one-shot sha256Hex for several fill patterns and for
 * nothing filled, and that the object can be destroyed without finishHex.
 */
#include "net/background_digest.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel2::launcher {
namespace {

TEST(BackgroundDigest, SameDigestHoweverTheBufferFills) {
  std::vector<std::uint8_t> data(3000000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
  const std::string expected = sha256Hex(std::span<const std::uint8_t>(data));
  for (std::size_t step : {1u << 20, 777777u, 3000000u}) {
    BackgroundDigest digest(data.data());
    // at runs one step past the end and is clamped. For step 777777 the marks are 777777, 1555554,
    // 2333331, then 3000000 from 3111108.
    for (std::size_t at = step; at < data.size() + step; at += step)
      digest.filledTo(std::min(at, data.size()));
    EXPECT_EQ(digest.finishHex(), expected) << step;
  }
  BackgroundDigest empty(data.data());
  EXPECT_EQ(empty.finishHex(), sha256Hex(std::string_view()));
}

TEST(BackgroundDigest, CanBeLeftUnfinished) {
  std::vector<std::uint8_t> data(1 << 20, 7);
  BackgroundDigest digest(data.data());
  digest.filledTo(data.size());
}

}  // namespace
}  // namespace varnel2::launcher
