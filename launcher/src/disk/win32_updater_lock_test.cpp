#include <windows.h>
#include <sddl.h>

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

// A descriptor as SDDL (its DACL alone), or none when it cannot be converted.
std::optional<std::string> daclSddl(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!descriptor || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                         descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return std::nullopt;
  std::string out = win32::narrow(text);
  LocalFree(text);
  return out;
}

// Whether the DACL of `sddl` grants anything to the well-known SID `type`.
bool grantsTo(const std::string& sddl, WELL_KNOWN_SID_TYPE type) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::widenStrict(sddl).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return true;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool grants =
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl;
  for (DWORD i = 0; !grants && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        IsWellKnownSid(reinterpret_cast<PSID>(&allowed->SidStart), type))
      grants = true;
  }
  LocalFree(descriptor);
  return grants;
}

// The lock file of a machine-wide install: users read that install, and LockFileEx needs no more
// than read access, so its descriptor must shut them out. Wine neither keeps nor enforces a file's
// DACL (it reads back as one made from the Unix mode bits), so doubles of CreateFileW and
// SetSecurityInfo show the descriptor Windows is given, as SDDL, and pass the calls on.
TEST(RealLockTest, MachineLockFileShutsUsersOutWithCallDoubles) {
  ASSERT_FALSE(grantsTo(kMachineLockSddl, WinBuiltinUsersSid));
  ASSERT_FALSE(grantsTo(kMachineLockSddl, WinAuthenticatedUserSid));
  ASSERT_FALSE(grantsTo(kMachineLockSddl, WinWorldSid));
  ASSERT_FALSE(grantsTo(kMachineLockSddl, WinInteractiveSid));
  ASSERT_FALSE(grantsTo(kMachineLockSddl, WinCreatorOwnerSid));
  ASSERT_TRUE(grantsTo(kMachineLockSddl, WinLocalSystemSid));
  ASSERT_TRUE(grantsTo(kMachineLockSddl, WinBuiltinAdministratorsSid));

  struct Calls {
    std::vector<std::optional<std::string>> created;  // the descriptor made with, per open
    std::vector<std::optional<std::string>> applied;  // the descriptor set on the open file
  };
  auto recording = [](Calls& calls, std::optional<std::string> sddl) {
    LockFileSecurity security;
    security.sddl = std::move(sddl);
    security.createFile = [&calls](const std::wstring& path, void* attributes) -> void* {
      auto* sa = static_cast<SECURITY_ATTRIBUTES*>(attributes);
      calls.created.push_back(sa ? daclSddl(sa->lpSecurityDescriptor) : std::nullopt);
      if (sa && sa->bInheritHandle) ADD_FAILURE() << "the lock handle must not be inherited";
      return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | (sa ? WRITE_DAC : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    };
    security.applyDescriptor = [&calls](void*, void* descriptor) {
      calls.applied.push_back(daclSddl(descriptor));
      return true;
    };
    return security;
  };

  const std::string path = freshTempDir("machine") + "\\.lock";
  {
    // Made and then found again: made with the descriptor, and the descriptor set each time, so a
    // file an older launcher made with the folder's descriptor is mended.
    Calls calls;
    RealLock lock(10ms, recording(calls, kMachineLockSddl));
    for (int i = 0; i < 2; ++i) {
      auto held = lock.tryAcquire(path, 2000ms);
      ASSERT_TRUE(held);
      const std::optional<ACCESS_MASK> access = test_support::grantedAccess(heldLockFile(*held));
      ASSERT_TRUE(access);
      EXPECT_EQ(*access & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA | FILE_WRITE_DATA);
      lock.release(std::move(held));
    }
    const std::optional<std::string> expected = std::string(kMachineLockSddl);
    EXPECT_EQ(calls.created, (std::vector<std::optional<std::string>>{expected, expected}));
    EXPECT_EQ(calls.applied, (std::vector<std::optional<std::string>>{expected, expected}));
  }
  {
    // A per-user install: the folder's descriptor, as always.
    Calls calls;
    RealLock lock(10ms, recording(calls, std::nullopt));
    auto held = lock.tryAcquire(freshTempDir("user") + "\\.lock", 2000ms);
    ASSERT_TRUE(held);
    lock.release(std::move(held));
    EXPECT_EQ(calls.created, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(calls.applied.empty());
  }
  {
    // The real calls: Windows is handed the descriptor on creation and in SetSecurityInfo; Wine
    // takes both without keeping them, and the lock works.
    RealLock lock(10ms, LockFileSecurity{.sddl = kMachineLockSddl});
    const std::string real = freshTempDir("real") + "\\.lock";
    for (int i = 0; i < 2; ++i) {
      auto held = lock.tryAcquire(real, 2000ms);
      ASSERT_TRUE(held) << "attempt " << i;
      lock.release(std::move(held));
    }
  }
  {
    // Decided at the first acquisition, not when the lock is made.
    int asked = 0;
    RealLock lock(10ms, std::function<LockFileSecurity()>([&] {
                    ++asked;
                    return LockFileSecurity{.sddl = kMachineLockSddl};
                  }));
    EXPECT_EQ(asked, 0);
    const std::string lazy = freshTempDir("lazy") + "\\.lock";
    for (int i = 0; i < 2; ++i) {
      auto held = lock.tryAcquire(lazy, 2000ms);
      ASSERT_TRUE(held);
      lock.release(std::move(held));
    }
    EXPECT_EQ(asked, 1);
  }
  // Only the machine-wide install's task runs as SYSTEM; these tests do not.
  EXPECT_FALSE(lockFileSecurityForThisProcess().sddl);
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
