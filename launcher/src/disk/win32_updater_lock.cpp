#include <windows.h>

#include <thread>

#include "disk/updater_lock.h"
#include "win32_text.h"

namespace varnel2::launcher {

namespace {

class Win32HeldLock final : public HeldLock {
 public:
  explicit Win32HeldLock(HANDLE file) : file_(file) {}
  ~Win32HeldLock() override { close(); }
  HANDLE file() const { return file_; }
  void unlockAndClose() {
    OVERLAPPED whole{};
    UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    close();
  }

 private:
  void close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  HANDLE file_;
};

std::unique_ptr<HeldLock> tryOnce(const std::wstring& path) {
  // The content is never read or written, yet Windows' LockFileEx refuses a handle without read or
  // write data access (Wine locks any handle, so a test reads the granted access back). No delete
  // sharing: while the lock is held nobody can delete or rename the file and let a third launcher
  // lock a fresh one beside a holder that still writes.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<Win32HeldLock>(file);
}

}  // namespace

std::unique_ptr<HeldLock> RealLock::tryAcquire(const std::string& path,
                                               std::chrono::milliseconds timeout) {
  const std::wstring wide = win32::widenStrict(path);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (auto held = tryOnce(wide)) return held;
    std::this_thread::sleep_for(retryPause_);
  }
  return nullptr;
}

void* heldLockFile(const HeldLock& held) {
  const auto* lock = dynamic_cast<const Win32HeldLock*>(&held);
  return lock ? lock->file() : nullptr;
}

void RealLock::release(std::unique_ptr<HeldLock> handle) {
  if (auto* held = dynamic_cast<Win32HeldLock*>(handle.get())) held->unlockAndClose();
}

}  // namespace varnel2::launcher
