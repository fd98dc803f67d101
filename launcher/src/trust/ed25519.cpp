/*
 * Verifies Ed25519 signatures through libgcrypt after screening out inputs the library mishandles:
 * overlong messages, public keys with a defect, and signature scalars not below the group order.
 * The byte tables hold the group order, the field prime and the small-order y values in
 * little-endian form, so they can be compared byte by byte. Sexp owns each S-expression built for
 * the library, so every early return releases what was built so far.
 */
#include "trust/ed25519.h"

#include <gcrypt.h>

#include <algorithm>

#include "trust/crypto_init.h"

namespace varnel2::launcher {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p = 2^255 - 19, little-endian.
constexpr std::array<std::uint8_t, 32> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// The y coordinates (little-endian, sign bit clear) of the eight points of small order: y = 0
// (the two points of order 4), y = 1 (the identity), y = p - 1 (order 2) and the two values
// shared by the four points of order 8. Either sign bit on these is a small-order key.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// Owns one S-expression.
class Sexp {
 public:
  Sexp() = default;
  // Copying is deleted so only one object ever releases a given handle.
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value_); }
  // Hands gcry_sexp_build the slot to fill; whatever it stores there is released by the
  // destructor.
  gcry_sexp_t* out() { return &value_; }
  gcry_sexp_t get() const { return value_; }

 private:
  gcry_sexp_t value_ = nullptr;
};

}  // namespace

bool isCanonicalEd25519Scalar(std::span<const std::uint8_t, 32> s) {
  // Compares from the most significant byte (index 31) down, and the first differing byte decides.
  // L - 1 first differs at byte 0, where 0xec is below 0xed, so it is canonical.
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // S == L
}

Ed25519KeyDefect ed25519KeyDefect(std::span<const std::uint8_t, kEd25519PublicKeyBytes> publicKey) {
  std::array<std::uint8_t, 32> y;
  std::copy(publicKey.begin(), publicKey.end(), y.begin());
  // The top bit of the last byte is the x sign bit, not part of y; clearing it leaves the 255-bit
  // y that every check below uses.
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  // Only the all-zero encoding with the sign bit clear is a placeholder; y = 0 with the sign bit
  // set falls through and is reported as small order.
  if (!sign && std::all_of(y.begin(), y.end(), [](std::uint8_t b) { return b == 0; })) {
    return Ed25519KeyDefect::placeholder;
  }
  // y >= p, compared from the most significant byte down.
  for (std::size_t i = 32; i-- > 0;) {
    // Example: y = p + 1 matches p on bytes 31 down to 1 and exceeds it at byte 0 (0xee over
    // 0xed), so it is nonCanonical. A y below p breaks out at its first smaller byte.
    if (y[i] != kFieldPrime[i]) {
      if (y[i] > kFieldPrime[i]) return Ed25519KeyDefect::nonCanonical;
      break;
    }
    if (i == 0) return Ed25519KeyDefect::nonCanonical;  // y == p
  }
  // x = 0 only for y = 1 and y = p - 1; its sign bit must then be clear.
  if (sign && (y == kSmallOrderY[1] || y == kSmallOrderY[2])) return Ed25519KeyDefect::nonCanonical;
  // Runs only after the canonical checks, so an unreduced value such as y = p is reported
  // nonCanonical rather than matched here.
  if (std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end()) {
    return Ed25519KeyDefect::smallOrder;
  }
  return Ed25519KeyDefect::none;
}

bool verifyEd25519(std::span<const std::uint8_t, kEd25519PublicKeyBytes> publicKey,
                   std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kEd25519SignatureBytes> signature) {
  // The cheap checks run before ensureCryptoReady, so a refused input never reaches the library.
  if (message.size() > kEd25519MaxMessageBytes) return false;
  if (ed25519KeyDefect(publicKey) != Ed25519KeyDefect::none) return false;
  if (!isCanonicalEd25519Scalar(signature.subspan<32, 32>())) return false;
  if (!ensureCryptoReady()) return false;

  // All three are declared before any is built, so each one filled so far is released on any early
  // false return.
  Sexp key, sig, data;
  // %b takes an int length followed by a pointer; the key goes in as its raw 32-byte encoding.
  if (gcry_sexp_build(key.out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  // R is the first 32 bytes and S the last 32, the same split the scalar check relied on.
  if (gcry_sexp_build(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                      32, signature.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  // Any nonzero result, whether an invalid signature or a library error, yields false.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace varnel2::launcher
