// The launcher's fixed settings and the small pieces of its entry: the command-line split, the exit
// codes, the process-unique names and when the updates-disabled notice is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/secure_random.h"
#include "runner/launcher_dialog.h"
#include "runner/promotion_handoff.h"

namespace varnel2::launcher {

// Process exit codes.
// app host started, prefetch found a version, self-check passed, a promotion-only run ran
inline constexpr int kExitOk = 0;
inline constexpr int kExitSelfCheckFailed = 1;  // the install is not startable (--selfcheck only)
// nothing could be started, an unexpected error, or a promotion-only run that cannot run here
inline constexpr int kExitTerminal = 2;

inline constexpr std::string_view kPrefetchSwitch = "--prefetch";
inline constexpr std::string_view kSelfCheckSwitch = "--selfcheck";

// Read cap of each launcher file compared or copied by promotion (128 MiB).
inline constexpr std::uint64_t kLauncherReadCap = 134217728;

// Waits of one launcher run. Only a test build of the launcher shortens them.
struct LauncherTimings {
  std::chrono::milliseconds lockTimeout{2000};
  std::chrono::milliseconds lockRetryPause{100};
  std::chrono::milliseconds selfCheckTimeout{60000};
  // The app host verifies its parent is the launcher, so the launcher outlives its start by this.
  std::chrono::milliseconds hostKeepAlive{30000};
};

struct LauncherArgs {
  std::vector<std::string> forwarded;  // everything but the switches, in order, unchanged
  bool prefetch = false;
  bool selfcheck = false;
  bool promote = false;                         // an argument began with kPromoteSwitch
  std::optional<ProcessIdentity> promoteAfter;  // what the last such argument named, if valid
};

// Takes out the exact, case-sensitive switches "--prefetch" and "--selfcheck" (any number of
// times) and every argument that begins with the promotion-only switch; every other argument is
// forwarded to the app host as it is.
LauncherArgs splitLauncherArgs(const std::vector<std::string>& arguments);

// The notice is shown at most once, never after a terminal dialog, and only while the updater
// directory is still reached through a link; `stillLinked` is asked only then.
bool shouldShowUpdatesDisabledNotice(bool updatesDisabled, const std::function<bool()>& stillLinked,
                                     std::optional<DialogRow> dialogRow);

// Names distinct within the process and unpredictable across processes: "<counter>-<hex random>".
class UniqueNames {
 public:
  explicit UniqueNames(SecureRandom& random) : random_(random) {}
  std::string next();

 private:
  SecureRandom& random_;
  std::uint64_t counter_ = 0;
};

// A fresh install id: 16 bytes from the secure random source as 32 lower-case hex digits.
std::string newInstallId(SecureRandom& random);

}  // namespace varnel2::launcher
