// The publisher's private key file: a header line and the base64 of the 32-byte private key.
// It is created readable by its owner only, and a key file that others can read is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ed25519_sign.h"

namespace varnel2::publish {

inline constexpr std::string_view kKeyFileHeader = "varnel2-publish ed25519 private key v1";

// Creates a new key file; an existing file is never replaced. None on success, else a message.
[[nodiscard]] std::optional<std::string> writePrivateKeyFile(const std::filesystem::path& path,
                                                             const PrivateKey& key);

// Reads a key file. None on success (key set), else a message that never contains key material.
[[nodiscard]] std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& path,
                                                            PrivateKey& key);

}  // namespace varnel2::publish
