/*
 * Exercises RealUpdaterFs against the real Win32 file system. The shared UpdaterFsContract suite
 * runs through RealWorld, which gives each case a scratch root and real handles that keep files
 * open with chosen share modes. The tests that follow cover what only this platform shows: paths
 * past the classic length limit, reads blocked by an exclusive handle, directory reparse points,
 * the access of the log's append handle, path text that cannot be widened, read-only files, and a
 * very deep tree removed on a small stack.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "disk/win32_updater_fs.h"
#include "updater_fs_contract.h"
#include "win32_handle_access.h"
#include "win32_test_support.h"

namespace varnel2::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Roots every contract case in a ScratchDir that it owns, so each world made by the maker below
// gets its own directory.
class RealWorld final : public FsWorld {
 public:
  // The file system keeps no state, so all worlds share the one instance and differ only in
  // root().
  UpdaterFs& fs() override { return RealUpdaterFs::instance(); }
  const std::string& root() const override { return scratch_.path(); }
  // An open handle that does not share deletion makes the platform refuse to replace the file.
  std::shared_ptr<void> blockReplace(const std::string& path) override {
    // EXPECT_NE rather than ASSERT_NE, since a fatal assertion cannot return from a function with
    // a value. The block lasts until the caller drops the returned pointer, whose deleter closes
    // the handle.
    HANDLE h = CreateFileW(win32LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::shared_ptr<void>(h, [](void* handle) { CloseHandle(handle); });
  }
  // Shares read and write but not delete, so others can still open the file for data while it is
  // held.
  std::shared_ptr<void> holdOpen(const std::string& path) override {
    HANDLE h =
        CreateFileW(win32LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::shared_ptr<void>(h, [](void* handle) { CloseHandle(handle); });
  }

 private:
  test_support::ScratchDir scratch_;
};

// Drains the cursor until next() yields an empty optional, keeping the cursor's order.
std::vector<std::string> drawAll(NameCursor& cursor) {
  std::vector<std::string> out;
  while (auto name = cursor.next()) out.push_back(*name);
  return out;
}

}  // namespace

// One instantiation with a maker named "Win32". fsWorldName turns it into the test-name suffix,
// and each case gets a fresh RealWorld from the lambda.
INSTANTIATE_TEST_SUITE_P(Win32, UpdaterFsContract,
                         ::testing::Values(FsWorldMaker{
                             "Win32", [] { return std::make_unique<RealWorld>(); }}),
                         fsWorldName);

TEST(RealUpdaterFs, PathsBeyondTheClassicLengthLimitWork) {
  test_support::ScratchDir scratch;
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  std::string dir = scratch.path();
  // Each segment adds 20 characters for i below 10 and 21 above, so 10*20 + 6*21 = 326 characters
  // on top of the scratch path, past the 260-character classic limit whatever the root is.
  for (int i = 0; i < 16; ++i) dir += "\\segment-of-twenty-" + std::to_string(i);
  ASSERT_GT(dir.size(), 300u);
  // Called once for all 16 levels, none of which exist yet, so it has to create the whole chain.
  fs.createDirectoryIfAbsent(dir);
  fs.writeAtomic(dir + "\\state.json", Bytes("{}"));
  EXPECT_EQ(fs.readCapped(dir + "\\state.json", 10), Bytes("{}"));
  auto cursor = fs.childNames(dir);
  EXPECT_THAT(drawAll(*cursor), ElementsAre("state.json"));
  // Removing the first segment recursively takes the whole chain with it, so the deepest path then
  // reads as absent.
  fs.deleteEntity(scratch.path() + "\\segment-of-twenty-0", true);
  EXPECT_EQ(fs.kindOf(dir), FsEntryKind::absent);
}

TEST(RealUpdaterFs, AFileThatExistsButCannotBeOpenedRaisesInsteadOfReadingAsAbsent) {
  test_support::ScratchDir scratch;
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  const std::string path = scratch.path() + "\\current.json";
  fs.writeAtomic(path, Bytes("{}"));
  // Share mode 0 makes every other open fail. Reads must then raise rather than report the file
  // absent, which would treat an existing state file as missing.
  HANDLE exclusive = CreateFileW(win32LongPath(path).c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_THROW(fs.readCapped(path, 4096), UpdaterFsError);
  EXPECT_THROW(fs.readTail(path, 4096), UpdaterFsError);
  // Once the handle is closed the same read succeeds, so the throws came from the sharing conflict
  // alone.
  CloseHandle(exclusive);
  EXPECT_EQ(fs.readCapped(path, 4096), Bytes("{}"));
}

TEST(RealUpdaterFs, ADirectoryLinkMadeOnTheLinuxSideReadsAsAReparsePointToADirectory) {
  // An empty path means the fixture did not run, and the test fails instead of passing with
  // nothing checked.
  const std::string tree = test_support::reparseFixture();
  ASSERT_FALSE(tree.empty()) << "VARNEL2_REPARSE_FIXTURE is set by the ctest fixture";
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  const std::string link = tree + "\\link";
  // Raw attributes confirm the entry really is a reparse point, so kindOf and childNames below are
  // tested on the link and not on a plain directory.
  const DWORD attrs = GetFileAttributesW(win32LongPath(link).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(fs.kindOf(link), FsEntryKind::directory);
  auto cursor = fs.childNames(link);
  // The non-ASCII name checks that names listed through the wide calls come back as UTF-8.
  EXPECT_THAT(drawAll(*cursor), UnorderedElementsAre("file.txt", "inner", "\xC3\x84rzte"));
  EXPECT_EQ(fs.readCapped(link + "\\file.txt", 100), Bytes("data\n"));
}

// FlushFileBuffers is documented to need GENERIC_WRITE, and the log is flushed after each line;
// Wine also flushes a handle opened for appending only, so the access is read back.
TEST(RealUpdaterFs, TheLogIsAppendedThroughAHandleWithWriteDataAccess) {
  test_support::ScratchDir dir;
  // Opened as appendString opens it, creating the file if absent.
  win32::KernelHandle handle = win32OpenForAppend(dir.path() + "\\update.log");
  ASSERT_TRUE(handle);
  // grantedAccess reads the mask back from the handle; on failure it is printed in hex.
  const std::optional<ACCESS_MASK> access = test_support::grantedAccess(handle.get());
  ASSERT_TRUE(access);
  EXPECT_EQ(*access & FILE_WRITE_DATA, static_cast<ACCESS_MASK>(FILE_WRITE_DATA))
      << std::hex << *access;
}

TEST(RealUpdaterFs, PathTextsThatAreNotUtf8AreRefused) {
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  // kindOf answers other instead of throwing on text it cannot widen, while readCapped throws.
  EXPECT_EQ(fs.kindOf("C:\\bad\xFFname"), FsEntryKind::other);
  EXPECT_THROW(fs.readCapped("C:\\bad\xFFname", 10), UpdaterFsError);
  // An empty path cannot be made absolute, so it too reads as other.
  EXPECT_EQ(fs.kindOf(""), FsEntryKind::other);
  // The explicit length 18 keeps the embedded NUL: 10 characters, the NUL, then 7. Widened, the
  // NUL would end the string early and name C:\windows instead, so such text is refused.
  const std::string withNul("C:\\windows\0ignored", 18);
  EXPECT_EQ(fs.kindOf(withNul), FsEntryKind::other);
  EXPECT_THROW(fs.readCapped(withNul, 10), UpdaterFsError);
}

}  // namespace varnel2::launcher

namespace varnel2::launcher {

// A read-only attribute makes a plain DeleteFileW fail, yet the recursive delete must still remove
// the file.
TEST(RealUpdaterFs, RecursiveDeleteRemovesReadOnlyFiles) {
  test_support::ScratchDir scratch;
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  const std::string dir = scratch.path() + "\\staging\\1.2.3";
  fs.createDirectoryIfAbsent(dir);
  // createDirectoryIfAbsent above made both staging and 1.2.3, so the file's parent exists.
  fs.writeAtomic(dir + "\\locked.bin", "x");
  ASSERT_TRUE(
      SetFileAttributesW(win32LongPath(dir + "\\locked.bin").c_str(), FILE_ATTRIBUTE_READONLY));
  fs.deleteEntity(scratch.path() + "\\staging", true);
  EXPECT_EQ(fs.kindOf(scratch.path() + "\\staging"), FsEntryKind::absent);
}

// A staging tree is as deep as whatever was extracted into it. Its removal runs here on a thread
// with a 1 MiB stack (the least Wine gives a thread). Each level of a path under Wine costs time
// in proportion to its depth, so the tree is kept to a few hundred levels.
TEST(RealUpdaterFs, RecursiveDeleteRemovesADeepTreeOnASmallStack) {
  test_support::ScratchDir scratch;
  const std::string top = scratch.path() + "\\staging";
  // The tree is built with raw wide calls, so only the removal goes through RealUpdaterFs.
  std::wstring path = win32LongPath(top);
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  int depth = 0;
  // The loop stops at the first failed create, and ASSERT_EQ then reports how deep it got.
  while (depth < 400 && CreateDirectoryW((path + L"\\d").c_str(), nullptr)) {
    path += L"\\d";
    ++depth;
  }
  ASSERT_EQ(depth, 400);
  // One file at the deepest level, so the removal must empty each directory before deleting it.
  HANDLE file = CreateFileW((path + L"\\payload.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  // Carries the input and the outcome across the thread. An exception cannot leave the thread
  // routine, so it is caught and its text kept in error.
  struct Removal {
    std::string top;
    bool done = false;
    std::string error;
  } removal{top};
  // 1 << 20 is 1,048,576 bytes. With STACK_SIZE_PARAM_IS_A_RESERVATION this is the reserved stack,
  // not only the committed part.
  HANDLE thread = CreateThread(
      nullptr, 1 << 20,
      [](void* arg) -> DWORD {
        auto* r = static_cast<Removal*>(arg);
        try {
          RealUpdaterFs::instance().deleteEntity(r->top, true);
          r->done = true;
        } catch (const std::exception& e) {
          r->error = e.what();
        }
        return 0;
      },
      &removal, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  // 120000 ms is two minutes, which turns a hang into a failure.
  ASSERT_EQ(WaitForSingleObject(thread, 120000), WAIT_OBJECT_0);
  CloseHandle(thread);
  // On failure, the caught exception's text is shown.
  EXPECT_TRUE(removal.done) << removal.error;
  EXPECT_EQ(RealUpdaterFs::instance().kindOf(top), FsEntryKind::absent);
}

}  // namespace varnel2::launcher
