// Feeds arbitrary text to the URL guard as the URL and, split at the first newline, as a
// channel URL; an accepted URL must really lie below the channel directory on its host.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/update_paths.h"
#include "base/update_uri.h"
#include "fuzz_support.h"

namespace {
constexpr std::string_view kChannel = "https://updates.example.com/varnel2/updates/channel.json";

using varnel2::launcher::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const UrlGuardResult result = checkUpdateUrl(input, kChannel);
  require(result.ok != result.reason.has_value());
  if (result.ok) {
    const auto uri = parseUri(input);
    require(uri && uri->scheme == "https" && uri->effectivePort == 443 && !uri->query &&
            !uri->fragment);
    require(_canonicalHost(uri->host) == std::optional<std::string>("updates.example.com"));
    const auto segments = decodePathSegments(uri->path);
    require(segments && segments->size() >= 3 && (*segments)[0] == "varnel2" &&
            (*segments)[1] == "updates");
    for (const std::string& s : *segments)
      require(!s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos);
  }

  const std::size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    const UrlGuardResult pair = checkUpdateUrl(input.substr(newline + 1), input.substr(0, newline));
    require(pair.ok != pair.reason.has_value());
  }
  return 0;
}
