// The version parser against the published pattern itself: both must give the same answer for
// every text, and an accepted text must print back unchanged.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/app_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::regex pattern{std::string(varnel2::launcher::kCanonicalVersionPattern)};
  const auto version = varnel2::launcher::AppVersion::parse(text);
  // Longer texts are never canonical (20 characters at most) and only slow the regex down.
  const bool canonical = size <= 64 ? std::regex_match(text, pattern) : false;
  if (version.has_value() != canonical) std::abort();
  if (version && version->toString() != text) std::abort();
  return 0;
}
