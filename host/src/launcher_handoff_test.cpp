/*
 * Table-driven tests that pin down the path-text and hand-off rules of launcher_handoff as pure
 * functions of their arguments, with no file system or process involved. Each test walks an array
 * of cases and prints the input on failure, so a single broken case names itself. Together they
 * cover the version-name pattern, splitting a path into parent and last component, joining,
 * locating the launcher directory, building the launcher command line and choosing the hand-off
 * action.
 */
#include "launcher_handoff.h"

#include <gtest/gtest.h>

namespace varnel2::host {
namespace {

// regex_match must cover the whole name and [0-9] is ASCII only, so each part is 1 to 6 digits:
// 999999 passes but 1000000 fails. Leading zeros, two or four parts, suffixes, surrounding
// whitespace, a trailing newline and a full-width digit are all rejected.
TEST(VersionDirectoryName, AcceptsOnlyThreeCanonicalNumbers) {
  struct Case {
    const wchar_t* name;
    bool ok;
  };
  const Case cases[] = {
      {L"1.0.79", true},
      {L"0.0.0", true},
      {L"999999.999999.999999", true},
      {L"01.0.79", false},
      {L"1.0.079", false},
      {L"1.0", false},
      {L"1.0.79.1", false},
      {L"1.0.79-beta", false},
      {L"v1.0.79", false},
      {L"1000000.0.0", false},
      {L"", false},
      {L"current", false},
      {L"1..79", false},
      {L" 1.0.79", false},
      {L"1.0.79\n", false},
      {L"\uff11.0.79", false},  // a full-width digit is no digit here
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsVersionDirectoryName(c.name), c.ok)
        << "name: " << testing::PrintToString(std::wstring(c.name));
}

// Only separators next to the last component are dropped: in "C:/P/app//1.0.79//varnel2.exe" the
// inner "//" stays in the parent. A root keeps its trailing separator ("C:\\",
// "\\\\server\\share\\"), and a bare root returns itself with an empty last component.
TEST(WindowsPathText, ParentAndLastComponent) {
  struct Case {
    const wchar_t* path;
    const wchar_t* parent;
    const wchar_t* last;
  };
  // "x.exe" has a root length of 0, so its parent is the empty prefix.
  const Case cases[] = {
      {L"C:\\P\\app\\1.0.79\\varnel2.exe", L"C:\\P\\app\\1.0.79", L"varnel2.exe"},
      {L"C:/P/app//1.0.79//varnel2.exe", L"C:/P/app//1.0.79", L"varnel2.exe"},
      {L"C:\\P\\app\\", L"C:\\P", L"app"},
      {L"C:\\varnel2.exe", L"C:\\", L"varnel2.exe"},
      {L"C:\\", L"C:\\", L""},
      {L"C:", L"C:", L""},
      {L"C:x", L"C:", L"x"},
      {L"\\\\server\\share\\app\\x.exe", L"\\\\server\\share\\app", L"x.exe"},
      {L"\\\\server\\share\\x.exe", L"\\\\server\\share\\", L"x.exe"},
      {L"\\\\server\\share", L"\\\\server\\share", L""},
      {L"\\\\?\\C:\\P\\x.exe", L"\\\\?\\C:\\P", L"x.exe"},
      {L"\\\\?\\C:\\", L"\\\\?\\C:\\", L""},
      {L"\\\\?\\UNC\\server\\share\\x.exe", L"\\\\?\\UNC\\server\\share\\", L"x.exe"},
      {L"\\x.exe", L"\\", L"x.exe"},
      {L"x.exe", L"", L"x.exe"},
      {L"", L"", L""},
  };
  // Both functions return views into c.path, which lives for the whole iteration.
  for (const Case& c : cases) {
    EXPECT_EQ(ParentDirectory(c.path), c.parent) << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(LastComponent(c.path), c.last) << testing::PrintToString(std::wstring(c.path));
  }
}

// A separator is added only when the directory is non-empty, does not already end in one and is
// not a bare drive, so "C:" joined with "a.exe" gives the drive-relative "C:a.exe".
TEST(WindowsPathText, JoinAddsOneSeparator) {
  EXPECT_EQ(JoinPath(L"C:\\P", L"a.exe"), L"C:\\P\\a.exe");
  EXPECT_EQ(JoinPath(L"C:\\", L"a.exe"), L"C:\\a.exe");
  EXPECT_EQ(JoinPath(L"C:/P/", L"a.exe"), L"C:/P/a.exe");
  EXPECT_EQ(JoinPath(L"C:", L"a.exe"), L"C:a.exe");
  EXPECT_EQ(JoinPath(L"", L"a.exe"), L"a.exe");
}

// The "app" match ignores case and accepts mixed separators. A leading-zero version, "current",
// "apps" or a version directory without an "app" parent falls back to the host's own directory.
// "C:\\app\\0.0.1" climbs to the root "C:\\".
TEST(ResolveLauncherDir, InstallRootAboveVersionDirectoryElseHostDirectory) {
  struct Case {
    const wchar_t* host;
    const wchar_t* dir;
  };
  const Case cases[] = {
      {L"C:\\P\\app\\1.0.79\\varnel2.exe", L"C:\\P"},
      {L"C:\\P\\App\\1.0.79\\varnel2.exe", L"C:\\P"},
      {L"C:\\P\\APP\\1.0.79\\varnel2.exe", L"C:\\P"},
      {L"C:\\app\\0.0.1\\varnel2.exe", L"C:\\"},
      {L"C:\\P/app/1.0.79/varnel2.exe", L"C:\\P"},
      {L"\\\\srv\\share\\app\\1.0.79\\varnel2.exe", L"\\\\srv\\share\\"},
      {L"C:\\P\\app\\1.0.079\\varnel2.exe", L"C:\\P\\app\\1.0.079"},
      {L"C:\\P\\app\\current\\varnel2.exe", L"C:\\P\\app\\current"},
      {L"C:\\P\\apps\\1.0.79\\varnel2.exe", L"C:\\P\\apps\\1.0.79"},
      {L"C:\\P\\1.0.79\\varnel2.exe", L"C:\\P\\1.0.79"},
      {L"C:\\P\\varnel2.exe", L"C:\\P"},
      {L"C:\\1.0.79\\varnel2.exe", L"C:\\1.0.79"},
      {L"C:\\varnel2.exe", L"C:\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveLauncherDir(c.host), c.dir) << testing::PrintToString(std::wstring(c.host));
}

// The quotes keep a launcher path containing spaces as a single argument.
TEST(LauncherCommandLine, QuotedPathThenFlag) {
  EXPECT_EQ(LauncherCommandLine(L"C:\\P\\varnel2-launcher.exe"),
            L"\"C:\\P\\varnel2-launcher.exe\" --varnel-launcher-handoff");
}

// Checks run in a fixed order: an empty host path wins over everything, and the flag test comes
// before the file test. That is why the flag case with launcherIsFile false still yields
// kShowCannotVerify rather than kShowLauncherMissing.
TEST(DecideHandoff, RefusesStartsOrReportsMissingLauncher) {
  struct Case {
    const wchar_t* host;
    const wchar_t* cmd;
    bool launcherIsFile;
    HandoffAction want;
  };
  const Case cases[] = {
      {L"C:\\P\\app\\1.0.79\\varnel2.exe", L"\"C:\\P\\app\\1.0.79\\varnel2.exe\"", true,
       HandoffAction::kStartLauncher},
      {L"C:\\P\\app\\1.0.79\\varnel2.exe", L"varnel2.exe", false,
       HandoffAction::kShowLauncherMissing},
      {L"", L"varnel2.exe", true, HandoffAction::kShowCannotVerify},
      {L"C:\\P\\varnel2.exe", L"varnel2.exe --varnel-launcher-handoff", true,
       HandoffAction::kShowCannotVerify},
      {L"C:\\P\\varnel2.exe", L"varnel2.exe --varnel-launcher-handoff", false,
       HandoffAction::kShowCannotVerify},
      {L"C:\\P\\varnel2.exe", L"varnel2.exe \"x--varnel-launcher-handoffy\"", true,
       HandoffAction::kShowCannotVerify},
      // The test is case-sensitive: another spelling is an ordinary argument.
      {L"C:\\P\\varnel2.exe", L"varnel2.exe --VARNEL-LAUNCHER-HANDOFF", true,
       HandoffAction::kStartLauncher},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideHandoff({c.host, c.cmd, c.launcherIsFile}), c.want)
        << testing::PrintToString(std::wstring(c.cmd));
  }
}

}  // namespace
}  // namespace varnel2::host
