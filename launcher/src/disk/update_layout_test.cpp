/*
 * Tests the layout paths, root resolution from executable paths, and the version-directory checks
 * and scans against an in-memory file system. The VersionDirs fixture builds version directories
 * from an app host and a version.json, so each test can make a directory complete, incomplete or
 * odd. The scan tests cover numeric ordering, filtering, lazy re-checking, failing listings and
 * the 4096-entry bound.
 */
#include "disk/update_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Op = MemoryUpdaterFs::Op;

TEST(UpdateLayout, EveryPathHangsBelowTheRoot) {
  // The root's trailing backslash is not doubled in the joined paths.
  const UpdateLayout l{"C:\\Suite\\"};
  EXPECT_EQ(l.appDir(), "C:\\Suite\\app");
  EXPECT_EQ(l.versionDir("1.4.2"), "C:\\Suite\\app\\1.4.2");
  EXPECT_EQ(l.versionJsonPath("1.4.2"), "C:\\Suite\\app\\1.4.2\\version.json");
  EXPECT_EQ(l.appExePath("1.4.2"), "C:\\Suite\\app\\1.4.2\\varnel2.exe");
  EXPECT_EQ(l.launcherExePath(), "C:\\Suite\\varnel2-launcher.exe");
  EXPECT_EQ(l.flatAppExePath(), "C:\\Suite\\varnel2.exe");
  EXPECT_EQ(l.updaterDir(), "C:\\Suite\\updater");
  EXPECT_EQ(l.statePath(), "C:\\Suite\\updater\\state.json");
  EXPECT_EQ(l.statePathTmp(), "C:\\Suite\\updater\\state.json.tmp");
  EXPECT_EQ(l.pointerPath(), "C:\\Suite\\updater\\current.json");
  EXPECT_EQ(l.lockPath(), "C:\\Suite\\updater\\.lock");
  EXPECT_EQ(l.holdPath(), "C:\\Suite\\updater\\.update_hold");
  EXPECT_EQ(l.installIdPath(), "C:\\Suite\\updater\\install-id");
  EXPECT_EQ(l.logPath(), "C:\\Suite\\updater\\update.log");
  EXPECT_EQ(l.stagingDir(), "C:\\Suite\\updater\\staging");
  EXPECT_EQ(l.stagingVersionDir("1.4.2"), "C:\\Suite\\updater\\staging\\1.4.2");
  // A drive root keeps a single backslash before app.
  EXPECT_EQ(UpdateLayout{"C:\\"}.appDir(), "C:\\app");
}

struct ContextCase {
  const char* exe;
  const char* root;
  bool fromVersionDir;
};

TEST(ResolveLauncherContext, FindsTheRootFromTheExecutablePath) {
  // Cases cover mixed case for app, a non-canonical version name that falls back to the
  // executable's own folder, forward and doubled slashes, a UNC path, relative paths and an empty
  // one.
  const ContextCase cases[] = {
      {"C:\\Programs\\Suite\\varnel2-launcher.exe", "C:\\Programs\\Suite", false},
      {"C:\\Programs\\Suite\\app\\1.4.2\\varnel2-launcher.exe", "C:\\Programs\\Suite", true},
      {"C:\\Programs\\Suite\\APP\\1.4.2\\x.exe", "C:\\Programs\\Suite", true},
      {"C:\\Programs\\Suite\\app\\1.04.2\\varnel2-launcher.exe", "C:\\Programs\\Suite\\app\\1.04.2",
       false},
      {"C:\\varnel2-launcher.exe", "C:\\", false},
      {"C:/Programs//Suite/varnel2-launcher.exe", "C:\\Programs\\Suite", false},
      {"\\\\server\\share\\Suite\\varnel2-launcher.exe", "server\\share\\Suite", false},
      {"app\\1.0.0\\varnel2-launcher.exe", "", true},
      {"C:\\app\\1.0.0\\varnel2-launcher.exe", "C:\\", true},
      {"varnel2-launcher.exe", "", false},
      {"", "", false},
  };
  for (const ContextCase& c : cases) {
    EXPECT_EQ(resolveLauncherContext(c.exe), (LauncherContext{c.root, c.fromVersionDir})) << c.exe;
  }
  // Three segments join by single backslashes, with none trailing.
  EXPECT_EQ(_renderInstallRoot({"C:", "a", "b"}), "C:\\a\\b");
}

class VersionDirs : public ::testing::Test {
 protected:
  // A complete version has an app host file and a version.json whose version member equals its
  // name.
  void addComplete(const std::string& name) { addVersion(name, "{\"version\":\"" + name + "\"}"); }
  void addVersion(const std::string& name, const std::string& versionJson) {
    fs_.addFile(layout_.appExePath(name), "MZ");
    fs_.addFile(layout_.versionJsonPath(name), versionJson);
  }
  bool complete(const std::string& name) { return isCompleteVersionDir(fs_, layout_, name); }

  MemoryUpdaterFs fs_;
  UpdateLayout layout_{"C:\\Suite"};
};

TEST_F(VersionDirs, CompletenessNeedsTheAppHostAndAMatchingVersionJson) {
  struct Case {
    const char* name;
    std::string json;
    bool complete;
  };
  // padded is 19 bytes, so the two padded cases come to exactly 4096 and 4097 bytes.
  const std::string padded = "{\"version\":\"1.0.0\"}";
  const Case cases[] = {
      {"1.0.0", "{\"version\":\"1.0.0\",\"extra\":[1,2]}", true},
      {"1.0.0", "{\"version\":\"1.0.1\"}", false},
      {"1.0.0", "{\"version\":\"1.0.0 \"}", false},
      {"1.0.0", "{\"version\":100}", false},
      {"1.0.0", "{\"Version\":\"1.0.0\"}", false},
      {"1.0.0", "[\"1.0.0\"]", false},
      {"1.0.0", "{\"version\":\"1.0.0\"", false},
      {"1.0.0", "{\"version\":\"1.0.0\",\"n\":\"\xFF\"}", false},
      {"1.0.0", "\xEF\xBB\xBF{\"version\":\"1.0.0\"}", false},
      {"1.0.0", padded + std::string(4096 - padded.size(), ' '), true},
      {"1.0.0", padded + std::string(4097 - padded.size(), ' '), false},
      {"01.0.0", "{\"version\":\"01.0.0\"}", false},
  };
  for (const Case& c : cases) {
    // Assigning a fresh file system clears all files between cases while layout_ stays.
    MemoryUpdaterFs fresh;
    fs_ = fresh;
    addVersion(c.name, c.json);
    EXPECT_EQ(complete(c.name), c.complete) << c.json.substr(0, 60);
  }
}

TEST_F(VersionDirs, AnAppHostThatIsNoRegularFileIsNeitherLaunchableNorComplete) {
  fs_.addFile(layout_.versionJsonPath("1.0.0"), "{\"version\":\"1.0.0\"}");
  EXPECT_FALSE(isLaunchable(fs_, layout_, "1.0.0"));
  EXPECT_FALSE(complete("1.0.0"));
  fs_.addDirectory(layout_.appExePath("1.0.0"));
  EXPECT_FALSE(isLaunchable(fs_, layout_, "1.0.0"));
  fs_.deleteEntity(layout_.appExePath("1.0.0"));
  fs_.addOther(layout_.appExePath("1.0.0"));
  EXPECT_FALSE(isLaunchable(fs_, layout_, "1.0.0"));
  fs_.deleteEntity(layout_.appExePath("1.0.0"));
  fs_.addFile(layout_.appExePath("1.0.0"), "MZ");
  EXPECT_TRUE(isLaunchable(fs_, layout_, "1.0.0"));
  EXPECT_TRUE(complete("1.0.0"));

  // A failing version.json read makes the directory incomplete even though the app host is still a
  // file.
  fs_.failOn(Op::readCapped, layout_.versionJsonPath("1.0.0"));
  EXPECT_FALSE(complete("1.0.0"));
  // A failing lookup of the app host reads as not launchable rather than escaping as an exception.
  fs_.failOn(Op::kindOf, layout_.appExePath("1.0.0"));
  EXPECT_FALSE(isLaunchable(fs_, layout_, "1.0.0"));
}

TEST_F(VersionDirs, ScanYieldsCompleteVersionsInNumericOrder) {
  for (const char* name : {"1.2.0", "1.10.0", "1.9.9"}) addComplete(name);
  fs_.addDirectory(layout_.versionDir("notes"));
  fs_.addDirectory(layout_.versionDir("1.2"));
  // Its version.json names 2.0.1, yet 2.0.0 still counts as a canonical name seen.
  addVersion("2.0.0", "{\"version\":\"2.0.1\"}");  // incomplete: never a candidate

  // 1.2 and notes are not canonical, so neither counts as a name seen nor as a candidate.
  const CandidateScan scan = boundedCandidateScan(fs_, layout_, {});
  EXPECT_FALSE(scan.truncated());
  EXPECT_EQ(scan.versionNamesSeen(), Observation::yes);
  // The order is numeric: 1.10.0 precedes 1.9.9, which a text sort would reverse.
  EXPECT_THAT(scan.allCandidates(), ElementsAre("1.10.0", "1.9.9", "1.2.0"));

  CandidateScan::Cursor cursor =
      boundedCandidateScan(fs_, layout_, {AppVersion{1, 9, 9}}, "1.10.0").candidates();
  EXPECT_EQ(cursor.next(), "1.2.0");
  EXPECT_EQ(cursor.next(), std::nullopt);
}

TEST_F(VersionDirs, CompletenessIsCheckedOnlyAsCandidatesAreDrawnAndOnEveryPass) {
  for (const char* name : {"1.0.0", "2.0.0", "3.0.0"}) addComplete(name);
  const CandidateScan scan = boundedCandidateScan(fs_, layout_, {});
  // Making the scan reads no version.json; listing touches names only.
  EXPECT_THAT(fs_.reads(), IsEmpty());
  EXPECT_EQ(scan.candidates().next(), "3.0.0");
  // Drawing one candidate reads only the highest version's file.
  EXPECT_THAT(fs_.reads(), ElementsAre(layout_.versionJsonPath("3.0.0")));

  // The directory changed after the scan: the next pass sees it.
  fs_.deleteEntity(layout_.appExePath("3.0.0"));
  // With 3.0.0's app host gone, the pass moves on to 2.0.0.
  EXPECT_EQ(scan.candidates().next(), "2.0.0");
}

TEST_F(VersionDirs, NamesAreSeenBeforeAnyFiltering) {
  addComplete("1.0.0");
  addVersion("2.0.0", "{}");
  fs_.addDirectory(layout_.versionDir("3.0.0"));
  // Every candidate is filtered out or incomplete, yet names were seen.
  const CandidateScan scan = boundedCandidateScan(fs_, layout_, {AppVersion{1, 0, 0}}, "3.0.0");
  EXPECT_THAT(scan.allCandidates(), IsEmpty());
  EXPECT_EQ(scan.versionNamesSeen(), Observation::yes);
}

TEST_F(VersionDirs, MissingUnlistableAndFailingAppDirectories) {
  const CandidateScan missing = boundedCandidateScan(fs_, layout_, {});
  EXPECT_FALSE(missing.truncated());
  // A missing app directory lists nothing without failing, so no is a firm answer.
  EXPECT_EQ(missing.versionNamesSeen(), Observation::no);
  EXPECT_THAT(missing.allCandidates(), IsEmpty());

  fs_.addFile(layout_.appDir(), "not a directory");
  // A file in place of the directory makes the listing fail, so the answer is unknown.
  EXPECT_EQ(boundedCandidateScan(fs_, layout_, {}).versionNamesSeen(), Observation::unknown);

  // A listing that breaks part way keeps what it collected.
  fs_.deleteEntity(layout_.appDir());
  for (const char* name : {"1.0.0", "2.0.0", "3.0.0"}) addComplete(name);
  // The listing breaks after two names, so 3.0.0 is not among those collected and the observation
  // becomes unknown.
  fs_.failListingAfter(layout_.appDir(), 2);
  const CandidateScan partial = boundedCandidateScan(fs_, layout_, {});
  EXPECT_EQ(partial.versionNamesSeen(), Observation::unknown);
  EXPECT_THAT(partial.allCandidates(), ElementsAre("2.0.0", "1.0.0"));
}

TEST_F(VersionDirs, TheScanStopsAfter4096Entries) {
  char name[16];
  for (int i = 0; i < 5000; ++i) {
    // The x names are not canonical, so 5000 of them only push the scan past its bound.
    std::snprintf(name, sizeof name, "x%04d", i);
    fs_.addDirectory(layout_.versionDir(name));
  }
  const CandidateScan none = boundedCandidateScan(fs_, layout_, {});
  EXPECT_TRUE(none.truncated());
  // Truncated with no name seen gives unknown, since a version may lie past the bound.
  EXPECT_EQ(none.versionNamesSeen(), Observation::unknown);
  EXPECT_THAT(none.allCandidates(), IsEmpty());

  addComplete("9.0.0");  // lists before the "x" names
  const CandidateScan one = boundedCandidateScan(fs_, layout_, {});
  EXPECT_TRUE(one.truncated());
  // A name seen within the bound gives yes even though the scan was truncated.
  EXPECT_EQ(one.versionNamesSeen(), Observation::yes);
  EXPECT_THAT(one.allCandidates(), ElementsAre("9.0.0"));
}

TEST_F(VersionDirs, ExactlyTheBoundIsNotTruncated) {
  char name[16];
  for (int i = 0; i < 4096; ++i) {
    std::snprintf(name, sizeof name, "x%04d", i);
    fs_.addDirectory(layout_.versionDir(name));
  }
  // Exactly 4096 entries are all examined with none beyond, so there is no truncation and a firm
  // no.
  EXPECT_FALSE(boundedCandidateScan(fs_, layout_, {}).truncated());
  EXPECT_EQ(boundedCandidateScan(fs_, layout_, {}).versionNamesSeen(), Observation::no);
  fs_.addDirectory(layout_.versionDir("y"));
  // One more entry makes the 4097th the one that reveals the bound.
  EXPECT_TRUE(boundedCandidateScan(fs_, layout_, {}).truncated());
}

TEST(ObserveFlatLegacyExe, TellsFileAbsenceAndDoubt) {
  const UpdateLayout layout{"C:\\Suite"};
  MemoryUpdaterFs fs;
  EXPECT_EQ(observeFlatLegacyExe(fs, layout), Observation::no);
  fs.addFile(layout.flatAppExePath(), "MZ");
  EXPECT_EQ(observeFlatLegacyExe(fs, layout), Observation::yes);
  // A failing lookup reads as unknown, not as absence.
  fs.failOn(Op::kindOf);
  EXPECT_EQ(observeFlatLegacyExe(fs, layout), Observation::unknown);
  fs.clearFailures();
  fs.deleteEntity(layout.flatAppExePath());
  fs.addDirectory(layout.flatAppExePath());
  // A directory at the app host path is doubt, not absence.
  EXPECT_EQ(observeFlatLegacyExe(fs, layout), Observation::unknown);
  fs.deleteEntity(layout.flatAppExePath());
  fs.addOther(layout.flatAppExePath());
  EXPECT_EQ(observeFlatLegacyExe(fs, layout), Observation::unknown);
}

}  // namespace
}  // namespace varnel2::launcher
