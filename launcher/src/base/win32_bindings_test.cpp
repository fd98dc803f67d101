// The real attribute query and the reparse-point guards against real Unix directory links,
// which Wine reports as reparse points (0x410); the links are made before the tests run.
#include "base/win32_bindings.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

// The fixture folder (a Windows path), or empty when it was not made.
std::string fixtureDir() {
  const char* dir = std::getenv("VARNEL2_REPARSE_FIXTURE");
  return dir == nullptr ? std::string() : normalizeWindowsPath(dir);
}

class RealLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtureDir();
    // Without the fixture folder every RealLinks test is skipped rather than failed.
    if (dir_.empty()) GTEST_SKIP() << "VARNEL2_REPARSE_FIXTURE is not set";
  }
  std::string at(const char* relative) const { return joinWindowsPath(dir_, relative); }

  RealWin32Facade win32_;
  std::string dir_;
};

TEST_F(RealLinks, AttributeQueryReportsLinkedDirectoriesOnly) {
  const std::uint32_t link = win32_.getFileAttributes(_queryForm(at("link")));
  // 0x410 is the reparse-point bit 0x400 plus the directory bit 0x10; a real folder and a link to
  // a file carry no reparse bit, and a missing name answers kInvalidFileAttributes.
  EXPECT_EQ(link & 0x410u, 0x410u) << std::hex << link;
  EXPECT_EQ(win32_.getFileAttributes(_queryForm(at("real"))) & Win32Facade::kReparsePointAttribute,
            0u);
  EXPECT_EQ(
      win32_.getFileAttributes(_queryForm(at("filelink"))) & Win32Facade::kReparsePointAttribute,
      0u);
  EXPECT_EQ(win32_.getFileAttributes(_queryForm(at("missing"))),
            Win32Facade::kInvalidFileAttributes);
}

// pathIsReparsePoint judges only the path itself and hasReparsePointAncestor the folders above it;
// forward slashes and a trailing separator still find the link, and a missing path counts as no
// link.
TEST_F(RealLinks, GuardsFindTheLinkOnThePath) {
  EXPECT_TRUE(pathIsReparsePoint(at("link"), win32_));
  EXPECT_FALSE(pathIsReparsePoint(at("link\\inner"), win32_));
  EXPECT_TRUE(hasReparsePointAncestor(at("link\\inner"), win32_));
  EXPECT_TRUE(hasReparsePointAncestor(at("link/inner/"), win32_));
  EXPECT_FALSE(hasReparsePointAncestor(at("real\\inner"), win32_));
  EXPECT_FALSE(pathIsReparsePoint(at("missing\\x"), win32_));
  EXPECT_TRUE(pathIsReparsePoint(at("\xC3\x84rzte-link"), win32_));  // names reach Win32 as UTF-16
  EXPECT_FALSE(hasReparsePointAncestor(at("missing\\x"), win32_));
}

// isDeletionAllowed approves the staging target by its path alone, yet the ancestor check finds
// the link on the way to it, while state.json.tmp beside it has none.
TEST_F(RealLinks, StagingLinkStopsADeleteTheDeletionGuardAllows) {
  const std::string root = at("root");
  const std::string target = joinWindowsPath(root, "updater\\staging\\1.2.3");
  EXPECT_TRUE(isDeletionAllowed(root, target));
  EXPECT_TRUE(hasReparsePointAncestor(target, win32_));
  EXPECT_FALSE(hasReparsePointAncestor(joinWindowsPath(root, "updater\\state.json.tmp"), win32_));
}

TEST(RealWin32Facade, RefusesPathsWin32WouldAlter) {
  RealWin32Facade win32;
  EXPECT_EQ(win32.getFileAttributes("\\\\?\\C:\\no-such-folder-varnel2\\x"),
            Win32Facade::kInvalidFileAttributes);
  EXPECT_NE(win32.getFileAttributes("\\\\?\\C:\\") & 0x10u, 0u);
  EXPECT_THROW(win32.getFileAttributes(std::string("C:\\\0x", 5)), std::invalid_argument);
  EXPECT_THROW(win32.getFileAttributes("C:\\\xFF"), std::invalid_argument);
}

}  // namespace
}  // namespace varnel2::launcher
