// The version number of an installed app: three components in one canonical text form, ordered
// numerically. Version directory names, documents, the hold, the manifest and the log all carry it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::launcher {

// The only accepted text form, matched against the whole text (case-sensitive, single line):
// each component is "0" or one to six digits without a leading zero.
inline constexpr std::string_view kCanonicalVersionPattern =
    "^(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})$";

struct AppVersion {
  static constexpr std::int32_t kMaxComponent = 999999;

  // Each in 0..kMaxComponent; parse() never yields anything else.
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;

  // The version of a canonical text, or none for any other text.
  [[nodiscard]] static std::optional<AppVersion> parse(std::string_view text);
  static bool isCanonical(std::string_view text);

  // The canonical text, for example "1.0.79".
  std::string toString() const;

  // Negative, zero or positive: by major, then minor, then patch, numerically.
  int compareTo(const AppVersion& other) const;

  // `a` when a >= b, else `b`: on a tie the first argument wins.
  static AppVersion max(const AppVersion& a, const AppVersion& b);

  std::size_t hashCode() const;

  friend bool operator==(const AppVersion&, const AppVersion&) = default;
  friend std::strong_ordering operator<=>(const AppVersion&, const AppVersion&) = default;
};

}  // namespace varnel2::launcher

template <>
struct std::hash<varnel2::launcher::AppVersion> {
  std::size_t operator()(const varnel2::launcher::AppVersion& v) const noexcept {
    return v.hashCode();
  }
};
