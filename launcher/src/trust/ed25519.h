// Ed25519 signature verification as RFC 8032 defines it (pure Ed25519: no context, no pre-hash).
// The launcher only ever verifies; the cryptography library's S-expressions stay inside this
// module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel2::launcher {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
// Longer messages are refused unverified: the library's S-expression lengths are 16-bit, and
// messages of about 64 KiB corrupt or abort it. Every signed document text is far shorter.
inline constexpr std::size_t kEd25519MaxMessageBytes = 32768;

// True only when signature (R || S) is valid for message under publicKey. Never throws; a key
// with a defect is refused before the library is called, and any failure of the library counts
// as an invalid signature.
bool verifyEd25519(std::span<const std::uint8_t, kEd25519PublicKeyBytes> publicKey,
                   std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kEd25519SignatureBytes> signature);

// What makes a public key unusable before any signature is looked at. placeholder: the 32 zero
// bytes a build carries when it was given no real key. nonCanonical: y >= p, or x = 0 with the
// sign bit set; RFC 8032 refuses these encodings. smallOrder: one of the eight points of order
// 1, 2, 4 or 8, under which forged signatures verify (the library only checks that the key lies
// on the curve) and some signatures make the library abort the process.
enum class Ed25519KeyDefect { none, placeholder, nonCanonical, smallOrder };

[[nodiscard]] Ed25519KeyDefect ed25519KeyDefect(
    std::span<const std::uint8_t, kEd25519PublicKeyBytes> publicKey);

// Whether the little-endian scalar S (the signature's second half) is below the group order L.
// RFC 8032 refuses S >= L; the library would accept S + L, so this is checked before calling it.
bool isCanonicalEd25519Scalar(std::span<const std::uint8_t, 32> s);

}  // namespace varnel2::launcher
