// Standard base64 (RFC 4648 section 4) for keys and signatures.
//
// Decoding is strict because a key or signature text has exactly one accepted spelling: the length
// is a multiple of four, the closing "=" padding is required, there is no white space or any
// character outside the alphabet, and the unused bits before the padding are zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2::launcher {

[[nodiscard]] std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

std::string encodeBase64(std::span<const std::uint8_t> bytes);

}  // namespace varnel2::launcher
