#include "base/launcher_release.h"

#include <string>

#include "base/program_line.h"

#include "varnel2_build_config.h"

namespace varnel2::launcher {

namespace {

// External linkage and the use below keep the line whole in every program that links this file.
extern const char kLauncherReleaseLine[];
const char kLauncherReleaseLine[] =
    "VARNEL2-LAUNCHER-RELEASE=" VARNEL2_LAUNCHER_RELEASE_VERSION ";";

// Put together at run time: a literal of the opening words would be a second, cut line in the
// program file.
const std::string& opening() {
  static const std::string text = std::string("VARNEL2-LAUNCHER-") + "RELEASE=";
  return text;
}

// Versions are short: a longer run of characters before ";" is not a line.
constexpr std::size_t kMaxReleaseText = 32;

}  // namespace

const AppVersion& thisLauncherRelease() {
  static const AppVersion release = *findLauncherRelease(kLauncherReleaseLine);
  return release;
}

std::optional<AppVersion> findLauncherRelease(std::string_view bytes) {
  return findProgramLine(bytes, opening(), [](std::string_view rest) -> std::optional<AppVersion> {
    const auto end = rest.substr(0, kMaxReleaseText + 1).find(';');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest.substr(0, end);
    if (!AppVersion::isCanonical(text)) return std::nullopt;
    return AppVersion::parse(text);
  });
}

bool mayReplaceLauncher(std::string_view candidate, std::string_view root) {
  const std::optional<AppVersion> rootRelease = findLauncherRelease(root);
  if (!rootRelease) return true;
  const std::optional<AppVersion> candidateRelease = findLauncherRelease(candidate);
  return candidateRelease && !(*candidateRelease < *rootRelease);
}

}  // namespace varnel2::launcher
