#include <windows.h>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "disk/updater_lock.h"
#include "runner/launcher_process.h"
#include "win32_handle_access.h"
#include "win32_test_paths.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

using test_support::freshTempDir;
using test_support::winPath;
using namespace std::chrono_literals;

const std::string kHelper = winPath(VARNEL2_PROCESS_HELPER);

TEST(RealLockTest, ExclusiveAcrossProcessesAndFileCreated) {
  const std::string path = freshTempDir("lock") + "\\.lock";
  RealLock lock;
  auto held = lock.tryAcquire(path, 2000ms);
  ASSERT_TRUE(held);
  EXPECT_NE(GetFileAttributesW(win32::widenStrict(path).c_str()), INVALID_FILE_ATTRIBUTES);
  // Another process gives up after its 2-second limit.
  EXPECT_EQ(runChildWithLimit(kHelper, {"hold-lock", path, "0"}, 20s), 2);
  lock.release(std::move(held));
  EXPECT_EQ(runChildWithLimit(kHelper, {"hold-lock", path, "0"}, 20s), 0);
}

// Windows' LockFileEx needs read or write data access on the handle; Wine locks any handle, so the
// access is read back from the held handle. Share modes, unlike that, are enforced by Wine as by
// Windows: without delete sharing the held file can be neither deleted nor renamed, while another
// launcher can still open it to try the lock.
TEST(RealLockTest, HeldHandleHasDataAccessAndSharesNoDelete) {
  const std::string path = freshTempDir("access") + "\\.lock";
  const std::wstring wide = win32::widenStrict(path);
  RealLock lock;
  auto held = lock.tryAcquire(path, 2000ms);
  ASSERT_TRUE(held);

  const std::optional<ACCESS_MASK> access = test_support::grantedAccess(heldLockFile(*held));
  ASSERT_TRUE(access);
  EXPECT_EQ(*access & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA | FILE_WRITE_DATA)
      << std::hex << *access;

  HANDLE forDelete =
      CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD openError = GetLastError();
  EXPECT_EQ(forDelete, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (forDelete != INVALID_HANDLE_VALUE) CloseHandle(forDelete);
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  EXPECT_FALSE(MoveFileExW(wide.c_str(), (wide + L".moved").c_str(), 0));

  HANDLE another =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(another, INVALID_HANDLE_VALUE)
      << "a second launcher must be able to open the file and try";
  if (another != INVALID_HANDLE_VALUE) CloseHandle(another);
  lock.release(std::move(held));
}

TEST(RealLockTest, LockOfAKilledHolderIsFree) {
  const std::string path = freshTempDir("killed") + "\\.lock";
  std::wstring line =
      win32::widenStrict(buildWindowsCommandLine(kHelper, {"hold-lock", path, "60000"}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(win32::widenStrict(kHelper).c_str(), line.data(), nullptr, nullptr,
                             FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  RealLock lock(10ms);
  bool helperHolds = false;
  for (int i = 0; i < 100 && !helperHolds; ++i) {
    auto probe = lock.tryAcquire(path, 30ms);
    helperHolds = !probe;
    if (probe) lock.release(std::move(probe));
    if (!helperHolds) Sleep(50);
  }
  ASSERT_TRUE(helperHolds);
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  auto held = lock.tryAcquire(path, 2000ms);
  EXPECT_TRUE(held) << "the lock must disappear with its holder";
  lock.release(std::move(held));
}

}  // namespace
}  // namespace varnel2::launcher
