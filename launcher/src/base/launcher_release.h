// The release a launcher belongs to (the product release in which the launcher last changed), kept
// in its program file as one line of text:
//
//   VARNEL2-LAUNCHER-RELEASE=<version>;
//
// so that a launcher can tell the release of another launcher's program file without running
// it. Promotion uses it to never replace the root launcher with one of an older release: after a
// revocation rolled the install back, the older version's launcher may not know what the newer
// one checks (seals, expiry, key rotation).
#pragma once

#include <optional>
#include <string_view>

#include "base/app_version.h"

namespace varnel2::launcher {

// This launcher's release, read back from the line it carries.
const AppVersion& thisLauncherRelease();

// The release a program file's bytes carry; none when there is no line, when a line is cut or
// malformed, or when two lines disagree.
[[nodiscard]] std::optional<AppVersion> findLauncherRelease(std::string_view bytes);

// Whether the launcher `candidate` may replace the launcher `root`. Releases are compared as
// versions (major.minor.patch, numerically). A root whose release is known is never replaced by
// an older release, nor by a launcher that carries no release (one that predates the line); a
// root that carries none is replaced as before.
[[nodiscard]] bool mayReplaceLauncher(std::string_view candidate, std::string_view root);

}  // namespace varnel2::launcher
