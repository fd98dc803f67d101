// The administrator's policy texts on arbitrary input (RolloutRing, TargetVersionPrefix,
// UpdateBaseUrl): never crashes, each check gives exactly one answer, and what it accepts it
// accepts again in the form it keeps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/admin_policy.h"
#include "base/app_version.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto ring = parseRolloutRing(text)) require(text == rolloutRingName(*ring));

  if (!checkTargetVersionPrefix(text)) {
    // A prefix it takes admits the versions it names, and a full version admits itself.
    if (AppVersion::isCanonical(text)) require(versionMatchesTargetPrefix(text, text));
  }
  if (AppVersion::isCanonical(text)) (void)versionMatchesTargetPrefix(text, "1.0.");

  const MirrorUrlCheck mirror = checkMirrorBaseUrl(text);
  require(mirror.baseUrl.has_value() != mirror.reason.has_value());
  if (mirror.baseUrl) {
    const MirrorUrlCheck again = checkMirrorBaseUrl(*mirror.baseUrl);
    require(again.baseUrl == mirror.baseUrl);
  }
  return 0;
}
