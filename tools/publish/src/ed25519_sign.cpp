/*
 * Holds an Ed25519 secret seed and uses libgcrypt to derive its public key and to sign with it.
 * PrivateKey fills its 32 bytes from the operating system's random source, moves rather than
 * copies, and zeroes its bytes on destruction and after being moved from. Library objects live in
 * Handle wrappers that release them when they leave scope, so early returns in publicKeyOf and
 * signEd25519 free what was built. Signing derives the public key, builds the key and data
 * S-expressions, signs, packs R and S into 64 bytes and checks the result with the launcher's
 * verifier before returning it; any library failure gives none.
 */
#include "ed25519_sign.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include "trust/crypto_init.h"
#include "trust/ed25519.h"

namespace varnel2::publish {
namespace {

// Owns one library handle of any kind through its release function.
template <typename T, void (*Release)(T)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // A handle that was never filled keeps its zero value and is not released.
    if (value_) Release(value_);
  }
  // Lets a libgcrypt function that outputs a handle write straight into this wrapper.
  T* out() { return &value_; }
  T get() const { return value_; }

 private:
  T value_{};
};

using Sexp = Handle<gcry_sexp_t, gcry_sexp_release>;
using Mpi = Handle<gcry_mpi_t, gcry_mpi_release>;
using Ctx = Handle<gcry_ctx_t, gcry_ctx_release>;

bool buildPrivateKey(const PrivateKey& key, Sexp& out) {
  // The %b directive takes an int length followed by a pointer, here the 32 seed bytes.
  return launcher::ensureCryptoReady() &&
         gcry_sexp_build(out.out(), nullptr,
                         "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                         static_cast<int>(PrivateKey::kBytes), key.seed().data()) == 0;
}

// Copies the 32-byte value of the named element of a signature.
bool copyScalar(gcry_sexp_t signature, const char* name, std::uint8_t* out) {
  Sexp element(gcry_sexp_find_token(signature, name, 0));
  if (!element.get()) return false;
  std::size_t length = 0;
  // Element 1 is the value that follows the token name inside the sub-list found above; anything
  // other than 32 bytes is refused.
  const char* data = gcry_sexp_nth_data(element.get(), 1, &length);
  if (data == nullptr || length != 32) return false;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(data), 32, out);
  return true;
}

}  // namespace

PrivateKey::PrivateKey(std::span<const std::uint8_t, kBytes> seed) {
  std::copy(seed.begin(), seed.end(), seed_.begin());
}

// The source is wiped once its seed is copied, so only one live object holds the key.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept : seed_(other.seed_) { other.wipe(); }

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this check a self-move would wipe the key it had just kept.
  if (this != &other) {
    seed_ = other.seed_;
    other.wipe();
  }
  return *this;
}

PrivateKey::~PrivateKey() { wipe(); }

void PrivateKey::wipe() {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as stores to
  // an object about to end.
  volatile std::uint8_t* p = seed_.data();
  for (std::size_t i = 0; i < kBytes; ++i) p[i] = 0;
}

// The operating system's secure random source.
PrivateKey PrivateKey::generate() {
  PrivateKey key;
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, key.seed_.data(), static_cast<ULONG>(kBytes),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("the system random source failed");
  }
#else
  std::size_t filled = 0;
  while (filled < kBytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at the first unfilled byte until all 32 are set.
    const ssize_t n = getrandom(key.seed_.data() + filled, kBytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system random source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
#endif
  return key;
}

std::optional<Ed25519PublicKey> publicKeyOf(const PrivateKey& key) {
  Sexp secret;
  if (!buildPrivateKey(key, secret)) return std::nullopt;
  Ctx context;
  if (gcry_mpi_ec_new(context.out(), secret.get(), nullptr) != 0) return std::nullopt;
  // "q@eddsa" asks for the point in its RFC 8032 encoding, computed from the seed.
  Mpi point(gcry_mpi_ec_get_mpi("q@eddsa", context.get(), 1));
  // The point has to come back as an opaque value of exactly 256 bits, the 32-byte encoded key.
  if (!point.get() || !gcry_mpi_get_flag(point.get(), GCRYMPI_FLAG_OPAQUE)) return std::nullopt;
  unsigned bits = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(point.get(), &bits));
  if (bytes == nullptr || bits != 256) return std::nullopt;
  Ed25519PublicKey out;
  std::copy_n(bytes, out.size(), out.begin());
  return out;
}

std::optional<Ed25519Signature> signEd25519(const PrivateKey& key,
                                            std::span<const std::uint8_t> message) {
  // Messages longer than the launcher's verification limit are refused before any signing.
  if (message.size() > launcher::kEd25519MaxMessageBytes) return std::nullopt;
  // The public key is needed at the end to verify the new signature.
  const auto publicKey = publicKeyOf(key);
  Sexp secret, data, signature;
  if (!publicKey || !buildPrivateKey(key, secret)) return std::nullopt;
  if (gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return std::nullopt;
  }
  if (gcry_pk_sign(signature.out(), data.get(), secret.get()) != 0) return std::nullopt;
  Ed25519Signature out;
  // R fills bytes 0 to 31 of the result and S fills bytes 32 to 63.
  if (!copyScalar(signature.get(), "r", out.data()) ||
      !copyScalar(signature.get(), "s", out.data() + 32)) {
    return std::nullopt;
  }
  if (!launcher::verifyEd25519(*publicKey, message, out)) return std::nullopt;
  return out;
}

}  // namespace varnel2::publish
