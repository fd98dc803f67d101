#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

// A security descriptor made from SDDL, freed with LocalFree.
class Descriptor {
 public:
  explicit Descriptor(const std::optional<std::string>& sddl) {
    if (!sddl) return;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            win32::widenStrict(*sddl).c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
      descriptor_ = nullptr;
  }
  ~Descriptor() {
    if (descriptor_) LocalFree(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

std::unique_ptr<HeldLock> tryOnce(const std::wstring& path, const LockFileSecurity& security) {
  // The content is never read or written, yet Windows' LockFileEx refuses a handle without read or
  // write data access (Wine locks any handle, so a test reads the granted access back). No delete
  // sharing: while the lock is held nobody can delete or rename the file and let a third launcher
  // lock a fresh one beside a holder that still writes.
  const Descriptor descriptor(security.sddl);
  // A descriptor that cannot be made is never replaced by the folder's: no lock then.
  if (security.sddl && !descriptor.get()) return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  HANDLE file =
      static_cast<HANDLE>(security.createFile(path, descriptor.get() ? &attributes : nullptr));
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // A file made before (by an older launcher, or an administrator's) has the folder's descriptor.
  // Set on every acquisition, which also mends a descriptor someone changed.
  if (descriptor.get() && !security.applyDescriptor(file, descriptor.get())) {
    CloseHandle(file);
    return nullptr;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<Win32HeldLock>(file);
}

bool runsAsLocalSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != FALSE;
  CloseHandle(token);
  return read && IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid,
                                WinLocalSystemSid) != FALSE;
}

}  // namespace

LockFileSecurity lockFileSecurityForThisProcess() {
  LockFileSecurity security;
  if (runsAsLocalSystem()) security.sddl = kMachineLockSddl;
  return security;
}

RealLock::RealLock(std::chrono::milliseconds retryPause, LockFileSecurity security)
    : retryPause_(retryPause) {
  useSecurity(std::move(security));
}

RealLock::RealLock(std::chrono::milliseconds retryPause, std::function<LockFileSecurity()> security)
    : retryPause_(retryPause), pendingSecurity_(std::move(security)) {}

void RealLock::useSecurity(LockFileSecurity security) {
  security_ = std::move(security);
  if (!security_.createFile)
    security_.createFile = [](const std::wstring& path, void* attributes) -> void* {
      // WRITE_DAC only where a descriptor is set on the file (see applyDescriptor).
      const DWORD access = GENERIC_READ | GENERIC_WRITE | (attributes ? WRITE_DAC : 0);
      return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         static_cast<SECURITY_ATTRIBUTES*>(attributes), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    };
  if (!security_.applyDescriptor)
    security_.applyDescriptor = [](void* file, void* descriptor) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present)
        return false;
      return SetSecurityInfo(file, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    };
}

std::unique_ptr<HeldLock> RealLock::tryAcquire(const std::string& path,
                                               std::chrono::milliseconds timeout) {
  if (pendingSecurity_) {
    useSecurity(pendingSecurity_());
    pendingSecurity_ = nullptr;
  }
  const std::wstring wide = win32::widenStrict(path);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (auto held = tryOnce(wide, security_)) return held;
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
