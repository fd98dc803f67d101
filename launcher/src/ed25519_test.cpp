/*
 * Checks verifyEd25519 against the first three RFC 8032 vectors and single-bit changes to R, S,
 * key and message. It also checks a non-canonical S + L signature, the scalar bounds around the
 * group order, and a message one byte over the limit.
 */
#include "ed25519.h"

#include <gtest/gtest.h>

#include "ed25519_test_vectors.h"

namespace varnel2::launcher {
namespace {

using test_support::fromHex;
using test_support::kRfc8032Vectors;

// Fixed-extent spans need the key to hold at least 32 bytes and the signature at least 64.
bool verify(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message,
            const std::vector<std::uint8_t>& signature) {
  return verifyEd25519(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                       std::span<const std::uint8_t, 64>(signature.data(), 64));
}

// GetParam indexes kRfc8032Vectors, and each test decodes its own copies from hex, so changing
// them affects no other test.
class Rfc8032 : public ::testing::TestWithParam<int> {
 protected:
  const test_support::Ed25519Vector& vector() const { return kRfc8032Vectors[GetParam()]; }
  std::vector<std::uint8_t> key = fromHex(vector().publicKey);
  std::vector<std::uint8_t> message = fromHex(vector().message);
  std::vector<std::uint8_t> signature = fromHex(vector().signature);
};

TEST_P(Rfc8032, ValidSignatureVerifies) { EXPECT_TRUE(verify(key, message, signature)); }

TEST_P(Rfc8032, OneFlippedBitInRFails) {
  // Byte 3 lies in R, the signature's bytes 0 to 31.
  signature[3] ^= 0x10;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, OneFlippedBitInSFails) {
  // Byte 40 lies in S, the signature's bytes 32 to 63.
  signature[40] ^= 0x01;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, OneFlippedBitInKeyFails) {
  key[7] ^= 0x02;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, ChangedMessageFails) {
  // An empty message has no bit to flip, so a zero byte is appended instead.
  if (message.empty()) {
    message.push_back(0);
  } else {
    message[0] ^= 0x01;
  }
  EXPECT_FALSE(verify(key, message, signature));
}

// The library on its own accepts S + L; it must be refused before the library is asked.
TEST_P(Rfc8032, ScalarPlusGroupOrderIsRefused) {
  EXPECT_FALSE(verify(key, message, test_support::withScalarPlusGroupOrder(signature)));
}

// Parameters 0, 1 and 2 pick the first three vectors.
INSTANTIATE_TEST_SUITE_P(Tests1To3, Rfc8032, ::testing::Values(0, 1, 2));

TEST(Ed25519Scalar, BoundaryAroundGroupOrder) {
  std::array<std::uint8_t, 32> s{};
  // Zero is the smallest scalar and is canonical.
  EXPECT_TRUE(isCanonicalEd25519Scalar(s));
  s = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  EXPECT_FALSE(isCanonicalEd25519Scalar(s));  // L itself
  s[0] = 0xec;
  EXPECT_TRUE(isCanonicalEd25519Scalar(s));  // L - 1
  s.fill(0xff);
  // Byte 31 is 0xff, above L's 0x10, so the first comparison already refuses it.
  EXPECT_FALSE(isCanonicalEd25519Scalar(s));
}

TEST(Ed25519, OverlongMessageIsRefusedUnverified) {
  const auto& v = kRfc8032Vectors[0];
  // One byte over the limit. The key and signature are otherwise those of vector 0, so only the
  // length is refused.
  const std::vector<std::uint8_t> message(kEd25519MaxMessageBytes + 1, 'a');
  EXPECT_FALSE(verify(fromHex(v.publicKey), message, fromHex(v.signature)));
}

}  // namespace
}  // namespace varnel2::launcher
