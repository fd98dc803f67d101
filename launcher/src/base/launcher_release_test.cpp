/*
 * Checks reading the release line out of program-file bytes and the rule for replacing the root
 * launcher, using fake images that bury the line among other bytes.
 */
#include "base/launcher_release.h"

#include <gtest/gtest.h>

#include <string>

#include "varnel2_build_config.h"

namespace varnel2::launcher {
namespace {

// Wraps `lines` in filler at both ends, so a line is found in the middle of the buffer rather than
// only at its start or end.
std::string image(std::string_view lines) { return "MZ prologue " + std::string(lines) + " end"; }

// The release built into this binary must equal the build configuration's version.
TEST(LauncherRelease, ThisLauncherKnowsItsRelease) {
  EXPECT_EQ(thisLauncherRelease(), *AppVersion::parse(VARNEL2_LAUNCHER_RELEASE_VERSION));
}

// Duplicate lines that agree are accepted. Lines that disagree, a line with no closing ';', a
// leading zero, a non-version and 40 digits (past the length limit) all give none.
TEST(LauncherRelease, TheReleaseIsReadFromOneLineOrNotAtAll) {
  const std::optional<AppVersion> none;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<AppVersion> release;
  } cases[] = {
      {"one line", image("VARNEL2-LAUNCHER-RELEASE=1.0.80;"), AppVersion::parse("1.0.80")},
      {"two that agree",
       image("VARNEL2-LAUNCHER-RELEASE=1.0.80; x VARNEL2-LAUNCHER-RELEASE=1.0.80;"),
       AppVersion::parse("1.0.80")},
      {"two that disagree",
       image("VARNEL2-LAUNCHER-RELEASE=1.0.80; x VARNEL2-LAUNCHER-RELEASE=1.0.99;"), none},
      {"no line", image("launcher"), none},
      {"cut", image("VARNEL2-LAUNCHER-RELEASE=1.0.8"), none},
      {"not canonical", image("VARNEL2-LAUNCHER-RELEASE=01.0.80;"), none},
      {"not a version", image("VARNEL2-LAUNCHER-RELEASE=latest;"), none},
      {"too long", image("VARNEL2-LAUNCHER-RELEASE=" + std::string(40, '1') + ";"), none},
  };
  for (const Case& c : cases) EXPECT_EQ(findLauncherRelease(c.bytes), c.release) << c.name;
}

// Releases compare numerically: 1.0.100 beats 1.0.80 although it sorts first as text. An equal
// release may replace, an unmarked candidate never replaces a marked root, and an unmarked root
// accepts anything.
TEST(LauncherRelease, NoOlderReleaseReplacesTheRootLauncher) {
  const std::string of79 = image("VARNEL2-LAUNCHER-RELEASE=1.0.79;");
  const std::string of80 = image("VARNEL2-LAUNCHER-RELEASE=1.0.80;");
  const std::string of100 = image("VARNEL2-LAUNCHER-RELEASE=1.0.100;");
  const std::string unmarked = image("launcher");
  struct Case {
    const char* name;
    const std::string& candidate;
    const std::string& root;
    bool replaces;
  } cases[] = {
      {"newer over older", of80, of79, true},
      {"numerically newer, not by text", of100, of80, true},
      {"same release, another build", of80, of80, true},
      {"older over newer (a roll-back)", of79, of80, false},
      {"unmarked over marked (older than the line)", unmarked, of79, false},
      {"anything over unmarked", of79, unmarked, true},
      {"unmarked over unmarked", unmarked, unmarked, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mayReplaceLauncher(c.candidate, c.root), c.replaces) << c.name;
}

}  // namespace
}  // namespace varnel2::launcher
