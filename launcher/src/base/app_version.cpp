#include "base/app_version.h"

namespace varnel2::launcher {

namespace {

// Reads one component ("0", or 1 to 6 digits without a leading zero) at `pos`, advancing it.
std::optional<std::int32_t> readComponent(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::int32_t value = 0;
  while (pos < text.size() && pos - start < 7 && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  const std::size_t digits = pos - start;
  if (digits == 0 || digits > 6) return std::nullopt;
  if (digits > 1 && text[start] == '0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<AppVersion> AppVersion::parse(std::string_view text) {
  // Hand-written equivalent of kCanonicalVersionPattern (the tests and the fuzz target hold the
  // two to the same answers): no regex engine on the start-up path.
  std::size_t pos = 0;
  std::int32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const auto part = readComponent(text, pos);
    if (!part) return std::nullopt;
    parts[i] = *part;
  }
  if (pos != text.size()) return std::nullopt;
  return AppVersion{parts[0], parts[1], parts[2]};
}

bool AppVersion::isCanonical(std::string_view text) { return parse(text).has_value(); }

std::string AppVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

int AppVersion::compareTo(const AppVersion& other) const {
  const auto order = *this <=> other;
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

AppVersion AppVersion::max(const AppVersion& a, const AppVersion& b) { return a >= b ? a : b; }

std::size_t AppVersion::hashCode() const {
  // Components are below 2^20, so this packs all three without collisions on 64-bit size_t.
  const auto packed = (std::uint64_t(std::uint32_t(major)) << 40) ^
                      (std::uint64_t(std::uint32_t(minor)) << 20) ^
                      std::uint64_t(std::uint32_t(patch));
  return std::hash<std::uint64_t>{}(packed);
}

}  // namespace varnel2::launcher
