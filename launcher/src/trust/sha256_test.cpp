/*
 * Checks the published digests of the empty text and "abc". It also checks that feeding text in
 * pieces gives the same digest as feeding it in one call.
 */
#include "trust/sha256.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecewiseEqualsWhole) {
  const std::string text(200000, 'x');
  Sha256 digest;
  // 200000 is 3 × 65536 + 3392, and substr clamps the last piece to its 3392 bytes.
  for (std::size_t at = 0; at < text.size(); at += 65536) {
    digest.update(std::string_view(text).substr(at, 65536));
  }
  EXPECT_EQ(digest.finishHex(), sha256Hex(text));
}

}  // namespace
}  // namespace varnel2::launcher
