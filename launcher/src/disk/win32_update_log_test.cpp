/*
 * Checks update log rotation on a real disk: a log over its bound is cut back to start at a line,
 * and when the final rename is refused the log keeps its exact bytes. Whether the rotation file is
 * then deleted or left depends on whether the updater directory is reached through a link.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/update_paths.h"
#include "disk/update_log.h"
#include "win32_test_support.h"

namespace varnel2::launcher {
namespace {

using ::testing::ElementsAre;

// Sorted so the comparisons do not depend on listing order.
std::vector<std::string> namesIn(UpdaterFs& fs, const std::string& dir) {
  std::vector<std::string> out;
  auto cursor = fs.childNames(dir);
  while (auto name = cursor->next()) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds a file open without sharing deletion, so that nothing can be renamed onto it.
class OpenWithoutDeleteSharing {
 public:
  // Without FILE_SHARE_DELETE in the share mode, renaming onto this file is refused for as long as
  // the handle stays open.
  explicit OpenWithoutDeleteSharing(const std::string& path)
      : h_(CreateFileW(win32LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenWithoutDeleteSharing() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

class RealLogRotation : public ::testing::Test {
 protected:
  void useRoot(const std::string& root) {
    layout_ = UpdateLayout{root};
    fs_.createDirectoryIfAbsent(layout_.updaterDir());
  }
  // Rotation file names come from the process id and the names_ counter, so the first log of a
  // test uses suffix 0.
  UpdateLog makeLog() {
    return UpdateLog(
        layout_, fs_, win32_, [] { return std::chrono::system_clock::now(); },
        [this] { return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(names_++); });
  }

  // A log over its bound, rotated while held open so that the final rename fails: the log must
  // come out unchanged.
  void rotateWhileTheLogCannotBeReplaced() {
    // 65540 bytes, just over the 65536 that the first case below keeps whole.
    const std::string log = "old\n" + std::string(65536, 'a');
    fs_.writeAtomic(layout_.logPath(), log);
    {
      OpenWithoutDeleteSharing hold(layout_.logPath());
      ASSERT_TRUE(hold.ok());
      makeLog().rotate();
    }
    EXPECT_EQ(fs_.readCapped(layout_.logPath(), 1 << 20), log);
  }

  test_support::ScratchDir scratch_;
  RealUpdaterFs& fs_ = RealUpdaterFs::instance();
  RealWin32Facade win32_;
  UpdateLayout layout_;
  int names_ = 0;
};

TEST_F(RealLogRotation, CutsTheRealLogBackAtALineStart) {
  useRoot(scratch_.path());
  struct Case {
    std::string log;
    std::string expected;
  };
  // 65536 bytes survive unchanged; "dropped line\n" is 13 bytes, so with 65524 more the log is
  // 65537 bytes and loses that first line; 1 MiB with no newline leaves no line start to keep, so
  // the log ends empty.
  const std::vector<Case> cases = {
      {std::string(65536, 'a'), std::string(65536, 'a')},
      {"dropped line\n" + std::string(65524, 'b'), std::string(65524, 'b')},
      {std::string(1 << 20, 'z'), ""},
  };
  for (const Case& c : cases) {
    fs_.writeAtomic(layout_.logPath(), c.log);
    makeLog().rotate();
    EXPECT_EQ(fs_.readCapped(layout_.logPath(), 1 << 21), c.expected);
  }
  // Successful rotations leave no rotation file behind.
  EXPECT_THAT(namesIn(fs_, layout_.updaterDir()), ElementsAre("update.log"));

  makeLog().write(UpdateCode::launcherPromoted, {.local = "1.4.2"});
  const std::string text = *fs_.readCapped(layout_.logPath(), 4096);
  EXPECT_THAT(text, ::testing::EndsWith("Z LAUNCHER_PROMOTED local=1.4.2\n"));
}

TEST_F(RealLogRotation, FailedRenameKeepsTheLogAndDeletesTheRotationFile) {
  useRoot(scratch_.path());
  rotateWhileTheLogCannotBeReplaced();
  // In a plain directory the failed rotation file is deleted again.
  EXPECT_THAT(namesIn(fs_, layout_.updaterDir()), ElementsAre("update.log"));
}

TEST_F(RealLogRotation, LeavesTheRotationFileWhenTheUpdaterDirectoryIsALink) {
  const std::string fixture = test_support::reparseFixture();
  ASSERT_FALSE(fixture.empty()) << "VARNEL2_REPARSE_FIXTURE is set by the ctest fixture";
  useRoot(fixture + "\\suite-linked");
  rotateWhileTheLogCannotBeReplaced();
  // Behind a link the rotation file stays, named with counter 0 from makeLog.
  const std::string left = "update.log.rot-" + std::to_string(GetCurrentProcessId()) + "-0";
  EXPECT_THAT(namesIn(fs_, layout_.updaterDir()), ::testing::Contains(left));
}

}  // namespace
}  // namespace varnel2::launcher
