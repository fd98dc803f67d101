// One launcher run: choose and start the app host without any lock (phase A), then maintain the
// install under the updater lock (phase C), or end in a terminal message when nothing starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_version.h"
#include "base/update_code.h"
#include "base/win32_bindings.h"
#include "disk/install_access.h"
#include "disk/update_layout.h"
#include "disk/update_log.h"
#include "disk/updater_fs.h"
#include "disk/updater_lock.h"
#include "runner/launcher_dialog.h"
#include "runner/launcher_promotion.h"
#include "runner/update_config.h"
#include "transaction/update_step.h"
#include "trust/update_decision.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

enum class PendingPointerKind { none, adopt, rollbackFlip };

// Work phase A decided on and phase C applies under the lock.
struct PendingWork {
  std::vector<AppVersion> quarantine;
  PendingPointerKind kind = PendingPointerKind::none;
  std::optional<CurrentPointer> pointer;
  std::optional<std::string> failedVersion;
  std::optional<AppVersion> previous;

  bool isEmpty() const { return quarantine.empty() && kind == PendingPointerKind::none; }
  PendingWork withQuarantine(const AppVersion& v) const {
    PendingWork copy = *this;
    copy.quarantine.push_back(v);
    return copy;
  }
};

struct Selection {
  std::optional<std::string> version;  // none only for the flat legacy executable
  std::optional<std::string> exePath;  // set only for the flat legacy executable
  bool degraded = false;
  bool scanTruncated = false;
  PendingWork pendingWork;
  std::optional<AppVersion> previous;
};

struct RunOutcome {
  int exitCode = kExitTerminal;
  bool updatesDisabled = false;
  std::optional<DialogRow> dialogRow;
};

struct StartFailure {
  std::string error;    // the error's text
  std::string version;  // the version, or the executable path for the flat legacy executable
};

class UpdateRunner {
 public:
  using StartProcess =
      std::function<void(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory)>;
  using SelfCheck = LauncherPromotion::SelfCheck;
  using HandOff = LauncherPromotion::HandOff;

  UpdateRunner(std::vector<std::string> forwardedArgs, UpdateLayout layout, UpdaterLock& lock,
               UpdateLog& log, bool prefetch, bool runsFromVersionDir, UpdateStore& store,
               UpdateTransaction& transaction, Win32Facade& win32, UpdaterFs& fs,
               StartProcess startProcess, SelfCheck selfCheck, LauncherTimings timings = {},
               HandOff handOff = {});

  [[nodiscard]] RunOutcome run();

  // A promotion-only run, started by the root launcher once that one has ended: the promotion of
  // a launcher that runs from its version folder, under the lock, and nothing else. Exit code 0
  // when it ran (whatever it logged), 2 when this launcher does not run from a version folder.
  [[nodiscard]] RunOutcome runPromotionOnly();

  // What the run collected, for the entry and for tests.
  const std::vector<UpdateCode>& diagnostics() const { return diagnostics_; }
  int startAttempts() const { return startAttempts_; }

  // Exposed for tests of the selection rules.
  [[nodiscard]] std::optional<Selection> _select(const PointerSnapshot& snapshot,
                                                 const std::vector<AppVersion>& failed);
  [[nodiscard]] std::optional<std::string> _chooseFallback(const std::string& exclude,
                                                           const std::vector<AppVersion>& failed,
                                                           const std::optional<AppVersion>& hint);
  [[nodiscard]] std::optional<std::string> _rederiveSelection(const PendingWork& work,
                                                              const UpdaterState& state);
  static std::string _pointerKey(const CurrentPointer& pointer);
  static std::string _parentOf(const std::string& path);
  static bool _bytesEqual(const Bytes& a, const Bytes& b);

 private:
  [[nodiscard]] std::optional<std::string> _launchWithFallback(
      const Selection& selection, const std::vector<AppVersion>& failed);
  bool _tryStart(const std::string& executable, const std::optional<std::string>& version);
  void _phaseC(const Selection& selection, const PendingWork& work);
  void _applyPending(const Selection& selection, const PendingWork& work,
                     const PointerSnapshot& snapshot);
  void _writeRunLine(const Selection& selection);
  void _logUnreadableHold();
  void _promoteLauncher();
  void _handOffPromotion();
  bool _updatesDisabled();
  // Whether the maintenance phase (or the terminal path's bookkeeping) may run at all.
  [[nodiscard]] Maintenance _maintenance(bool updatesDisabled);
  [[nodiscard]] RunOutcome _terminal(bool updatesDisabled,
                                     const std::optional<PendingWork>& pending);
  std::unique_ptr<HeldLock> _acquireLockSafely();
  void _releaseLockSafely(std::unique_ptr<HeldLock> handle);
  void _recordAndLog(UpdateCode code, const std::string& local, std::optional<std::string> detail);
  bool _has(UpdateCode code) const;
  bool _isRegularFile(const std::string& path);

  const std::vector<std::string> forwardedArgs_;
  const UpdateLayout layout_;
  UpdaterLock& lock_;
  UpdateLog& log_;
  const bool prefetch_;
  const bool runsFromVersionDir_;
  UpdateStore& store_;
  UpdateTransaction& transaction_;
  Win32Facade& win32_;
  UpdaterFs& fs_;
  const StartProcess startProcess_;
  const LauncherTimings timings_;
  LauncherPromotion promotion_;

  std::vector<UpdateCode> diagnostics_;
  int startAttempts_ = 0;
  bool transactionReported_ = false;
  std::vector<StartFailure> startFailures_;
  std::optional<PointerSnapshot> phaseASnapshot_;
  PointerObservation pointerObservation_ = PointerObservation::unknown;
  std::vector<std::string> candidatesSeen_;
  Observation flatLegacyObservation_ = Observation::no;
  Observation scanObservation_ = Observation::no;
  std::optional<PendingWork> pendingOverride_;
  bool stateUnreadableLogged_ = false;  // the maintenance phase logged STATE_UNREADABLE itself
};

}  // namespace varnel2::launcher
