#include <windows.h>

#include <gtest/gtest.h>

#include "command_line.h"
#include "launcher_process.h"
#include "updater_lock.h"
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
