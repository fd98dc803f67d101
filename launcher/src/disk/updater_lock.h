// The updater lock: an operating-system lock on one file that serialises the writes of several
// launcher processes of one install. It is tried for a bounded time and never broken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnel2::launcher {

// Holding this object is holding the lock.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

class UpdaterLock {
 public:
  virtual ~UpdaterLock() = default;
  // The lock on `path` (created if missing), or null when it stays busy for `timeout`.
  virtual std::unique_ptr<HeldLock> tryAcquire(const std::string& path,
                                               std::chrono::milliseconds timeout) = 0;
  // Gives the lock up; errors are ignored.
  virtual void release(std::unique_ptr<HeldLock> handle) = 0;
};

// The lock file's descriptor in a machine-wide install, whose system task maintains it: full
// access for SYSTEM and Administrators, nothing inherited, nothing for anyone else. Users read that
// install; LockFileEx needs only read access, so a lock file they could open would let any user's
// program hold the lock and stop every update of the task.
inline constexpr const char* kMachineLockSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

#ifdef _WIN32
// Who may open the lock file RealLock makes or finds.
struct LockFileSecurity {
  // The descriptor (SDDL) the file is made with, and set on a file that already exists; unset: the
  // descriptor the folder hands down, as for any file.
  std::optional<std::string> sddl;
  // CreateFileW with this security attributes argument (a SECURITY_ATTRIBUTES*, null when unset)
  // and SetSecurityInfo of a descriptor's DACL on an open file, for tests: Wine neither keeps nor
  // enforces a file's DACL, so only doubles show what Windows is asked. Unset: the real calls.
  std::function<void*(const std::wstring& path, void* securityAttributes)> createFile;
  std::function<bool(void* file, void* descriptor)> applyDescriptor;
};

// The lock file's security for this process: kMachineLockSddl when it runs as SYSTEM (only the
// machine-wide install's task does), else the folder's.
[[nodiscard]] LockFileSecurity lockFileSecurityForThisProcess();

// LockFileEx on the whole file, exclusive and without waiting, retried after a blocking pause.
// The lock disappears with the process that holds it.
class RealLock final : public UpdaterLock {
 public:
  explicit RealLock(std::chrono::milliseconds retryPause = std::chrono::milliseconds(100),
                    LockFileSecurity security = {});
  // The security is asked for at the first acquisition: finding out who this process runs as
  // binds advapi32, which a start leaves to the maintenance phase.
  RealLock(std::chrono::milliseconds retryPause, std::function<LockFileSecurity()> security);
  std::unique_ptr<HeldLock> tryAcquire(const std::string& path,
                                       std::chrono::milliseconds timeout) override;
  void release(std::unique_ptr<HeldLock> handle) override;

 private:
  void useSecurity(LockFileSecurity security);

  std::chrono::milliseconds retryPause_;
  LockFileSecurity security_;
  std::function<LockFileSecurity()> pendingSecurity_;
};

// The open file (a HANDLE) of a lock RealLock holds, for tests of its access and share mode; null
// for any other lock.
void* heldLockFile(const HeldLock& held);
#endif

}  // namespace varnel2::launcher
