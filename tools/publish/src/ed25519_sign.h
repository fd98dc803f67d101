// Ed25519 key generation and signing for the release side. The launcher never signs, so none of
// this is part of its library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace varnel2::publish {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The 32-byte private key (RFC 8032's secret seed). Wiped when it goes out of scope and never
// copied implicitly.
class PrivateKey {
 public:
  static constexpr std::size_t kBytes = 32;

  PrivateKey() = default;
  explicit PrivateKey(std::span<const std::uint8_t, kBytes> seed);
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  ~PrivateKey();

  // A fresh key from the cryptography library's strongest random source.
  static PrivateKey generate();

  std::span<const std::uint8_t, kBytes> seed() const { return seed_; }

 private:
  void wipe();
  std::array<std::uint8_t, kBytes> seed_{};
};

// The public key that belongs to the private key, or none if the library fails.
[[nodiscard]] std::optional<Ed25519PublicKey> publicKeyOf(const PrivateKey& key);

// An RFC 8032 signature (R || S) of message. The signature is checked with the launcher's own
// verification before it is returned; none if signing or that check fails.
[[nodiscard]] std::optional<Ed25519Signature> signEd25519(const PrivateKey& key,
                                                          std::span<const std::uint8_t> message);

}  // namespace varnel2::publish
