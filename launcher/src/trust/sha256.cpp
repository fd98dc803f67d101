/*
 * Computes SHA-256 through libgcrypt's digest API. The constructor opens a handle once crypto is
 * ready, update feeds bytes in any number of pieces, finishHex reads the 32-byte digest as 64 hex
 * digits, and the destructor closes the handle.
 */
#include "trust/sha256.h"

#include <gcrypt.h>

#include <stdexcept>

#include "trust/crypto_init.h"

namespace varnel2::launcher {

// Keeps the gcrypt handle type out of the header.
struct Sha256::State {
  gcry_md_hd_t handle = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Failing to start a digest is a broken installation, not bad input: it raises.
  if (!ensureCryptoReady() || gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0) != 0) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { gcry_md_close(state_->handle); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* digest = gcry_md_read(state_->handle, GCRY_MD_SHA256);
  std::string out;
  out.reserve(64);
  // Each byte becomes two digits, high nibble first, so 0xba becomes "ba".
  for (int i = 0; i < 32; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

}  // namespace varnel2::launcher
