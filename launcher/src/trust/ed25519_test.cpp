/*
 * Tests verifyEd25519 and its pre-checks. The first three RFC 8032 vectors must verify, and must
 * fail after any one-bit change or a non-canonical scalar. The scalar check is probed around the
 * group order. A table of weak keys, each with a forged signature, must be classified correctly
 * and refused.
 */
#include "trust/ed25519.h"

#include <gtest/gtest.h>

#include "ed25519_test_vectors.h"

namespace varnel2::launcher {
namespace {

using test_support::fromHex;
using test_support::kRfc8032Vectors;

// Wraps the decoded vectors in fixed-extent spans, so key must hold 32 bytes and signature 64.
bool verify(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message,
            const std::vector<std::uint8_t>& signature) {
  return verifyEd25519(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                       std::span<const std::uint8_t, 64>(signature.data(), 64));
}

// Each test gets fresh decoded copies of the vector its parameter selects, so a mutation in one
// test never reaches another.
class Rfc8032 : public ::testing::TestWithParam<int> {
 protected:
  const test_support::Ed25519Vector& vector() const { return kRfc8032Vectors[GetParam()]; }
  std::vector<std::uint8_t> key = fromHex(vector().publicKey);
  std::vector<std::uint8_t> message = fromHex(vector().message);
  std::vector<std::uint8_t> signature = fromHex(vector().signature);
};

TEST_P(Rfc8032, ValidSignatureVerifies) { EXPECT_TRUE(verify(key, message, signature)); }

TEST_P(Rfc8032, OneFlippedBitInRFails) {
  // Byte 3 lies in R, the first half of the signature.
  signature[3] ^= 0x10;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, OneFlippedBitInSFails) {
  // Byte 40 lies in S, which spans bytes 32 to 63.
  signature[40] ^= 0x01;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, OneFlippedBitInKeyFails) {
  key[7] ^= 0x02;
  EXPECT_FALSE(verify(key, message, signature));
}

TEST_P(Rfc8032, ChangedMessageFails) {
  // A vector with an empty message gets one zero byte appended instead, so every vector is tested
  // with a changed message.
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

// The parameters index kRfc8032Vectors, so only its first three entries are exercised here.
INSTANTIATE_TEST_SUITE_P(Tests1To3, Rfc8032, ::testing::Values(0, 1, 2));

TEST(Ed25519Scalar, BoundaryAroundGroupOrder) {
  // Zero, the smallest scalar, is canonical.
  std::array<std::uint8_t, 32> s{};
  EXPECT_TRUE(isCanonicalEd25519Scalar(s));
  s = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  EXPECT_FALSE(isCanonicalEd25519Scalar(s));  // L itself
  // Lowering byte 0 of L by one gives L - 1, the largest canonical scalar.
  s[0] = 0xec;
  EXPECT_TRUE(isCanonicalEd25519Scalar(s));  // L - 1
  // All bytes 0xff lies far above L.
  s.fill(0xff);
  EXPECT_FALSE(isCanonicalEd25519Scalar(s));
}

// Keys no signature may be checked under, each with a signature forged for it: S = 0 and R the
// small-order point the verification equation needs for this message. Without the key check the
// library accepts the four order-8 rows and aborts the whole process on the zero, identity and
// order-2 keys.
struct WeakKey {
  std::string_view key;
  std::string_view message;
  // Only R is given; the test pads the signature with 32 zero bytes, making S = 0.
  std::string_view r;
  Ed25519KeyDefect defect;
};

constexpr std::string_view kIdentity =
    "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOrder2 =
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

// Each row names the defect ed25519KeyDefect must report. The second row is y = 0 with the sign
// bit set: it is not a placeholder, since only the encoding with the sign bit clear counts as one,
// but it is small order.
constexpr WeakKey kWeakKeys[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "forged-1", kOrder2,
     Ed25519KeyDefect::placeholder},
    {"0000000000000000000000000000000000000000000000000000000000000080", "forged-1", kIdentity,
     Ed25519KeyDefect::smallOrder},
    {kIdentity, "forged-0", kIdentity, Ed25519KeyDefect::smallOrder},
    {kOrder2, "forged-1", kOrder2, Ed25519KeyDefect::smallOrder},
    {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "forged-0", kOrder2,
     Ed25519KeyDefect::smallOrder},
    {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "forged-1",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     Ed25519KeyDefect::smallOrder},
    {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "forged-0", kOrder2,
     Ed25519KeyDefect::smallOrder},
    {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "forged-0", kOrder2,
     Ed25519KeyDefect::smallOrder},
    // y = p and y = p + 1 (the zero and identity y values written unreduced), y = 2^255 - 1 with
    // either sign, and x = 0 with the sign bit set.
    {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
    {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
    {"0100000000000000000000000000000000000000000000000000000000000080", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "forged-0", kIdentity,
     Ed25519KeyDefect::nonCanonical},
};

TEST(Ed25519, WeakKeysAreRefusedBeforeTheLibrarySeesAForgery) {
  for (const WeakKey& c : kWeakKeys) {
    const std::vector<std::uint8_t> key = fromHex(c.key);
    std::vector<std::uint8_t> signature = fromHex(c.r);
    // Padding R to 64 bytes with zeros gives S = 0, which the scalar check accepts, so any refusal
    // here must come from the key check.
    signature.resize(64, 0);
    const std::vector<std::uint8_t> message(c.message.begin(), c.message.end());
    EXPECT_EQ(ed25519KeyDefect(std::span<const std::uint8_t, 32>(key.data(), 32)), c.defect)
        << c.key;
    EXPECT_FALSE(verify(key, message, signature)) << c.key;
  }
}

// Checks the other side: the key screen must not reject ordinary keys.
TEST(Ed25519, KeysOfTheTestVectorsHaveNoDefect) {
  for (const auto& v : kRfc8032Vectors) {
    const std::vector<std::uint8_t> key = fromHex(v.publicKey);
    EXPECT_EQ(ed25519KeyDefect(std::span<const std::uint8_t, 32>(key.data(), 32)),
              Ed25519KeyDefect::none);
  }
}

TEST(Ed25519, OverlongMessageIsRefusedUnverified) {
  const auto& v = kRfc8032Vectors[0];
  // One byte over the limit, with a vector's own key and signature, must be refused by the length
  // check.
  const std::vector<std::uint8_t> message(kEd25519MaxMessageBytes + 1, 'a');
  EXPECT_FALSE(verify(fromHex(v.publicKey), message, fromHex(v.signature)));
}

}  // namespace
}  // namespace varnel2::launcher
