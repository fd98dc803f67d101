#include <windows.h>

#include <thread>

#include "updater_lock.h"
#include "win32_text.h"

namespace varnel2::launcher {

namespace {

class Win32HeldLock final : public HeldLock {
 public:
  explicit Win32HeldLock(HANDLE file) : file_(file) {}
  ~Win32HeldLock() override { close(); }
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
  // Opened for appending: the content is never read or written, but creating the file must work.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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

void RealLock::release(std::unique_ptr<HeldLock> handle) {
  if (auto* held = dynamic_cast<Win32HeldLock*>(handle.get())) held->unlockAndClose();
}

}  // namespace varnel2::launcher
