// The updater lock: an operating-system lock on one file that serialises the writes of several
// launcher processes of one install. It is tried for a bounded time and never broken.
#pragma once

#include <chrono>
#include <memory>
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

#ifdef _WIN32
// LockFileEx on the whole file, exclusive and without waiting, retried after a blocking pause.
// The lock disappears with the process that holds it.
class RealLock final : public UpdaterLock {
 public:
  explicit RealLock(std::chrono::milliseconds retryPause = std::chrono::milliseconds(100))
      : retryPause_(retryPause) {}
  std::unique_ptr<HeldLock> tryAcquire(const std::string& path,
                                       std::chrono::milliseconds timeout) override;
  void release(std::unique_ptr<HeldLock> handle) override;

 private:
  std::chrono::milliseconds retryPause_;
};

// The open file (a HANDLE) of a lock RealLock holds, for tests of its access and share mode; null
// for any other lock.
void* heldLockFile(const HeldLock& held);
#endif

}  // namespace varnel2::launcher
