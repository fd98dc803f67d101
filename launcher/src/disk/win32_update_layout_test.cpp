/*
 * Runs the update layout's scans against a real Windows file system: each test builds version
 * folders in a scratch directory through the real updater file system, then checks what the
 * candidate scan, the launch check, the flat legacy observation and the launcher context report.
 * Tests that need a prepared tree read the fixture path and fail at once when it is unset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "disk/update_layout.h"
#include "win32_test_support.h"

namespace varnel2::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RealVersionDirs : public ::testing::Test {
 protected:
  // The executable is just the two bytes "MZ", and the declared version may differ from the folder
  // name, so a mismatch can be built.
  void addVersion(const std::string& name, const std::string& declared) {
    fs_.createDirectoryIfAbsent(layout_.versionDir(name));
    fs_.writeAtomic(layout_.appExePath(name), "MZ");
    fs_.writeAtomic(layout_.versionJsonPath(name), "{\"version\":\"" + declared + "\"}");
  }

  test_support::ScratchDir scratch_;
  RealUpdaterFs& fs_ = RealUpdaterFs::instance();
  UpdateLayout layout_{scratch_.path()};
};

TEST_F(RealVersionDirs, ScansARealTreeInNumericOrder) {
  for (const char* name : {"1.2.0", "1.10.0", "1.9.9"}) addVersion(name, name);
  // Declaring 2.0.1 inside folder 2.0.0 keeps that folder out of the candidates below.
  addVersion("2.0.0", "2.0.1");
  fs_.createDirectoryIfAbsent(layout_.versionDir("notes"));
  fs_.createDirectoryIfAbsent(layout_.versionDir("1.2"));
  fs_.createDirectoryIfAbsent(layout_.appExePath("3.0.0"));  // a directory named varnel2.exe
  fs_.writeAtomic(layout_.versionJsonPath("3.0.0"), "{\"version\":\"3.0.0\"}");

  const CandidateScan scan = boundedCandidateScan(fs_, layout_, {});
  EXPECT_FALSE(scan.truncated());
  EXPECT_EQ(scan.versionNamesSeen(), Observation::yes);
  // Ordered numerically and newest first, so 1.10.0 comes before 1.9.9; the mismatched 2.0.0, the
  // non-version names and 3.0.0, whose executable path is a directory, are all absent.
  EXPECT_THAT(scan.allCandidates(), ElementsAre("1.10.0", "1.9.9", "1.2.0"));
  EXPECT_FALSE(isLaunchable(fs_, layout_, "3.0.0"));
}

TEST_F(RealVersionDirs, MissingAndUnlistableAppDirectories) {
  const CandidateScan missing = boundedCandidateScan(fs_, layout_, {});
  // With no app directory the scan answers a plain no; a file in its place makes the answer
  // unknown.
  EXPECT_EQ(missing.versionNamesSeen(), Observation::no);
  EXPECT_FALSE(missing.truncated());
  EXPECT_THAT(missing.allCandidates(), IsEmpty());

  fs_.writeAtomic(layout_.appDir(), "a file where the app directory belongs");
  EXPECT_EQ(boundedCandidateScan(fs_, layout_, {}).versionNamesSeen(), Observation::unknown);
}

TEST(RealAppDirectory, AFullDirectoryOf5000EntriesIsCutAt4096) {
  const std::string fixture = test_support::reparseFixture();
  ASSERT_FALSE(fixture.empty()) << "VARNEL2_REPARSE_FIXTURE is set by the ctest fixture";
  const CandidateScan scan =
      boundedCandidateScan(RealUpdaterFs::instance(), UpdateLayout{fixture + "\\suite-5000"}, {});
  // Once the listing is cut off, nothing is offered as a candidate and whether versions exist
  // stays unknown.
  EXPECT_TRUE(scan.truncated());
  EXPECT_EQ(scan.versionNamesSeen(), Observation::unknown);
  EXPECT_THAT(scan.allCandidates(), IsEmpty());
}

TEST_F(RealVersionDirs, FlatLegacyObservation) {
  EXPECT_EQ(observeFlatLegacyExe(fs_, layout_), Observation::no);
  fs_.createDirectoryIfAbsent(layout_.flatAppExePath());
  // A directory at the flat executable path is unknown, not yes; only a file there counts.
  EXPECT_EQ(observeFlatLegacyExe(fs_, layout_), Observation::unknown);
  fs_.deleteEntity(layout_.flatAppExePath());
  fs_.writeAtomic(layout_.flatAppExePath(), "MZ");
  EXPECT_EQ(observeFlatLegacyExe(fs_, layout_), Observation::yes);
}

TEST(RealLauncherContext, ResolvesTheRunningTestProgramsFolder) {
  // 32768 wide characters hold the longest extended-length path Windows allows.
  wchar_t exe[32768];
  const DWORD n = GetModuleFileNameW(nullptr, exe, 32768);
  const LauncherContext context =
      resolveLauncherContext(test_support::toUtf8(std::wstring(exe, n)));
  EXPECT_FALSE(context.runsFromVersionDir);
  EXPECT_EQ(RealUpdaterFs::instance().kindOf(context.installRoot), FsEntryKind::directory);
}

}  // namespace
}  // namespace varnel2::launcher
