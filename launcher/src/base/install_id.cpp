/*
 * Turns 16 bytes into the 32-digit install id text, and checks the text read back from an
 * install-id file.
 */
#include "base/install_id.h"

#include <algorithm>

#include "base/text_utf.h"

namespace varnel2::launcher {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void checkCount(std::size_t count) {
  if (count != kInstallIdBytes)
    throw ArgumentError("bytes.length", "an install id needs exactly 16 bytes");
}

void appendHexByte(std::string& out, unsigned value) {
  // The high nibble comes first: 0xA7 gives 'a' then '7'.
  out += kHexDigits[value >> 4];
  out += kHexDigits[value & 15];
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string formatInstallId(std::span<const std::uint8_t> bytes) {
  // The count is checked before any value, so a wrong count is reported even when values are also
  // out of range.
  checkCount(bytes.size());
  std::string out;
  for (const std::uint8_t b : bytes) appendHexByte(out, b);
  return out;
}

std::string formatInstallId(std::span<const int> values) {
  checkCount(values.size());
  std::string out;
  for (const int v : values) {
    if (v < 0 || v > 255) throw ArgumentError("bytes", "not a byte (" + std::to_string(v) + ")");
    appendHexByte(out, static_cast<unsigned>(v));
  }
  return out;
}

std::optional<std::string> parseInstallId(std::optional<std::string_view> bytes) {
  // The size cap applies to the raw bytes, white space included, before any UTF-8 check or
  // trimming.
  if (!bytes || bytes->size() > kMaxInstallIdFileBytes) return std::nullopt;
  if (!isValidUtf8(*bytes)) return std::nullopt;
  const std::string_view id = trimUnicodeWhiteSpace(*bytes);
  if (id.size() != 2 * kInstallIdBytes || !std::all_of(id.begin(), id.end(), isLowerHex))
    return std::nullopt;
  return std::string(id);
}

}  // namespace varnel2::launcher
