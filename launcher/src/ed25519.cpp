/*
 * Verifies Ed25519 signatures with libgcrypt. verifyEd25519 first refuses an overlong message and
 * any signature whose S half is not below the group order L, and only then readies the library. It
 * builds three S-expressions: the public key, the signature split into its 32-byte R and S halves,
 * and the message flagged eddsa with SHA-512. Each is held in a Sexp, so every return path
 * releases it, and gcry_pk_verify gives the verdict.
 */
#include "ed25519.h"

#include <gcrypt.h>

#include "crypto_init.h"

namespace varnel2::launcher {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Owns one S-expression.
class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value_); }
  gcry_sexp_t* out() { return &value_; }
  gcry_sexp_t get() const { return value_; }

 private:
  gcry_sexp_t value_ = nullptr;
};

}  // namespace

// Compares S and L as little-endian numbers from byte 31 down, and the first differing byte
// decides. For L with byte 0 set to 0xec, bytes 31 to 1 all match and 0xec < 0xed gives true. A
// full match falls through to false.
bool isCanonicalEd25519Scalar(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // S == L
}

bool verifyEd25519(std::span<const std::uint8_t, kEd25519PublicKeyBytes> publicKey,
                   std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kEd25519SignatureBytes> signature) {
  if (message.size() > kEd25519MaxMessageBytes) return false;
  if (!isCanonicalEd25519Scalar(signature.subspan<32, 32>())) return false;
  if (!ensureCryptoReady()) return false;

  Sexp key, sig, data;
  if (gcry_sexp_build(key.out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                      32, signature.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace varnel2::launcher
