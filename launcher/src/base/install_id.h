// The install id: a random 128-bit identifier of one installation, kept in "updater\install-id"
// as 32 lower-case hexadecimal digits and sent with the manifest request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varnel2::launcher {

inline constexpr std::size_t kInstallIdBytes = 16;
// An install-id file larger than this is never an install id.
inline constexpr std::size_t kMaxInstallIdFileBytes = 128;
// What parseInstallId accepts after trimming, matched against the whole text.
inline constexpr std::string_view kInstallIdPattern = "^[0-9a-f]{32}$";

// A programming error in the arguments of a function; `name` says which argument.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string name, const std::string& message)
      : std::invalid_argument(name + ": " + message), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// The install id text of 16 bytes: two lower-case hexadecimal digits per byte, in byte order.
// Throws ArgumentError "bytes.length" unless exactly 16 values are given, and "bytes" for a value
// outside 0..255; the launcher only ever passes 16 bytes from its secure random source.
std::string formatInstallId(std::span<const std::uint8_t> bytes);
std::string formatInstallId(std::span<const int> values);

// The install id held in the raw bytes of an install-id file, or none: none for no bytes, more than
// 128 bytes, malformed UTF-8, or anything but 32 lower-case hexadecimal digits once white space is
// trimmed from both ends (the file ends in a line feed as written).
[[nodiscard]] std::optional<std::string> parseInstallId(std::optional<std::string_view> bytes);

}  // namespace varnel2::launcher
