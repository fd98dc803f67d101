#include "runner/promotion_handoff.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace varnel2::launcher {

// Defined with external linkage in the module that parses the switch, so every launcher image
// that understands the switch carries these bytes, and none built before it does. The search
// below reads the array from memory, which keeps it in the image (launcher_imports checks that
// the built program holds it).
extern const char kPromotionHandOffMarker[];
const char kPromotionHandOffMarker[] = "varnel2-launcher:promotion-hand-off:1";

namespace {

// A plain decimal number with no sign, no blanks and no leading zeros (except "0" itself).
template <typename T>
std::optional<T> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string promoteArgument(const ProcessIdentity& starter) {
  return std::string(kPromoteSwitch) + std::to_string(starter.pid) + ":" +
         std::to_string(starter.createdAt);
}

std::optional<ProcessIdentity> parsePromoteArgument(std::string_view argument) {
  if (argument.substr(0, kPromoteSwitch.size()) != kPromoteSwitch) return std::nullopt;
  const std::string_view value = argument.substr(kPromoteSwitch.size());
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto pid = decimal<std::uint32_t>(value.substr(0, colon));
  const auto createdAt = decimal<std::uint64_t>(value.substr(colon + 1));
  if (!pid || !createdAt || *pid == 0) return std::nullopt;
  return ProcessIdentity{*pid, *createdAt};
}

bool takesPromotionHandOff(const Bytes& image) {
  const std::string_view marker(kPromotionHandOffMarker);
  return std::search(image.begin(), image.end(), marker.begin(), marker.end()) != image.end();
}

}  // namespace varnel2::launcher
