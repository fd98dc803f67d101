// The version parser against the published pattern itself: both must give the same answer for
// every text, and an accepted text must print back unchanged.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "app_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;  // longer texts are never canonical and only slow the regex down
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::regex pattern{std::string(varnel2::kCanonicalVersionPattern)};
  const auto version = varnel2::AppVersion::parse(text);
  if (version.has_value() != std::regex_match(text, pattern)) std::abort();
  if (version && version->toString() != text) std::abort();
  return 0;
}
