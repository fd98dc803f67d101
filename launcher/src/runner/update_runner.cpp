/*
 * Runs one launcher invocation in two phases. Phase A reads the pointer, state and hold without a
 * lock, selects a version or the flat legacy executable, and starts it, trying one fallback when
 * the start throws. Phase C then takes the updater lock and settles interrupted writes. It applies
 * the quarantine and pointer work phase A decided on, cleans staging, may run the update
 * transaction, writes at most one run line, and promotes or hands off the launcher. Phase A leaves
 * the pointer snapshot, scan observations, start failures and diagnostics in members that phase C
 * and the terminal path read back. Any write under the lock requires the pointer to still equal
 * phase A's snapshot.
 */
#include "runner/update_runner.h"

#include <algorithm>
#include <exception>

#include "base/crash_point.h"
#include "base/update_paths.h"
#include "disk/install_access.h"
#include "disk/update_hold.h"
#include "net/staging_cleanup.h"

namespace varnel2::launcher {

namespace {

// Rethrows only to recover the message; exceptions not derived from std::exception are reported as
// "unknown error".
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The first `n` candidates of a scan; each one drawn is checked for completeness.
std::vector<std::string> firstCandidates(const CandidateScan& scan, std::size_t n) {
  // Stops after n names or when the cursor runs dry, so the result may be shorter than n, or
  // empty.
  std::vector<std::string> out;
  CandidateScan::Cursor cursor = scan.candidates();
  while (out.size() < n) {
    std::optional<std::string> next = cursor.next();
    if (!next) break;
    out.push_back(*next);
  }
  return out;
}

// Whether the running version is below the last known minimum supported version.
bool runningBelowMinimum(const AppVersion& running, const UpdaterState& state) {
  return isUrgentPending(running, state);
}

bool contains(const std::vector<AppVersion>& list, const AppVersion& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// promotion_ is declared after layout_ and gets the member layout_, not the moved-from parameter.
// Its callback routes every promotion outcome through _recordAndLog, so each one becomes both a
// diagnostic and a log line.
UpdateRunner::UpdateRunner(std::vector<std::string> forwardedArgs, UpdateLayout layout,
                           UpdaterLock& lock, UpdateLog& log, bool prefetch,
                           bool runsFromVersionDir, UpdateStore& store,
                           UpdateTransaction& transaction, Win32Facade& win32, UpdaterFs& fs,
                           StartProcess startProcess, SelfCheck selfCheck, LauncherTimings timings,
                           HandOff handOff)
    : forwardedArgs_(std::move(forwardedArgs)),
      layout_(std::move(layout)),
      lock_(lock),
      log_(log),
      prefetch_(prefetch),
      runsFromVersionDir_(runsFromVersionDir),
      store_(store),
      transaction_(transaction),
      win32_(win32),
      fs_(fs),
      startProcess_(std::move(startProcess)),
      timings_(timings),
      promotion_(
          layout_, store, fs, win32, std::move(selfCheck), timings.selfCheckTimeout,
          std::move(handOff),
          [this](UpdateCode code, const std::string& local, std::optional<std::string> detail) {
            _recordAndLog(code, local, std::move(detail));
          }) {}

// Linear search; only presence matters, not position or count.
bool UpdateRunner::_has(UpdateCode code) const {
  return std::find(diagnostics_.begin(), diagnostics_.end(), code) != diagnostics_.end();
}

bool UpdateRunner::_isRegularFile(const std::string& path) {
  // Directories, absent entries and any other kind count as not a regular file.
  return fs_.kindOf(path) == FsEntryKind::file;
}

// ---------------------------------------------------------------------------------------------
// Phase A: reads only, then the start.

bool UpdateRunner::_updatesDisabled() {
  // Starts out disabled, so a refused install-root guard leaves updates off. The reparse-point
  // check on the updater folder runs only when the guard passes, and either refusal records
  // guardRefused.
  bool updatesDisabled = true;
  if (guardInstallRoot(layout_.installRoot,
                       [this](const std::string& p) { return _isRegularFile(p); })) {
    updatesDisabled = hasReparsePointAncestor(layout_.updaterDir(), win32_);
  }
  if (updatesDisabled) diagnostics_.push_back(UpdateCode::guardRefused);
  return updatesDisabled;
}

RunOutcome UpdateRunner::run() {
  const bool updatesDisabled = _updatesDisabled();

  PointerSnapshot snapshot;
  try {
    // A pointer that cannot be read at all ends the run here, before state or selection. The
    // terminal path then sees pointerObservation unknown and has no phase A snapshot, so nothing
    // is written.
    snapshot = store_.readPointer();
  } catch (...) {
    pointerObservation_ = PointerObservation::unknown;
    return _terminal(updatesDisabled, std::nullopt);
  }
  // Valid when a pointer parsed, absent when there is no file, and invalid when a file exists but
  // gives no pointer.
  pointerObservation_ = snapshot.pointer      ? PointerObservation::valid
                        : snapshot.fileAbsent ? PointerObservation::absent
                                              : PointerObservation::invalid;
  // Kept so that phase C and the terminal bookkeeping can tell whether another run rewrote the
  // pointer in the meantime.
  phaseASnapshot_ = snapshot;

  const StateSnapshot stateSnapshot = store_.readState();
  // An unreadable state is treated as an empty failed list for selection. The recorded diagnostic
  // later keeps the transaction from running.
  if (!stateSnapshot.state) diagnostics_.push_back(UpdateCode::stateUnreadable);
  const std::vector<AppVersion> failed =
      stateSnapshot.state ? stateSnapshot.state->failedVersions : std::vector<AppVersion>{};

  const std::optional<Selection> selection = _select(snapshot, failed);
  if (!selection) {
    // A prefetch run with nothing to start exits terminal without a dialog.
    if (prefetch_) return RunOutcome{kExitTerminal, updatesDisabled, std::nullopt};
    return _terminal(updatesDisabled, std::nullopt);
  }
  // A prefetch run never starts the host. It goes straight to maintenance with the work phase A
  // chose.
  if (prefetch_) {
    if (_maintenance(updatesDisabled) != Maintenance::run)
      return RunOutcome{kExitOk, updatesDisabled, std::nullopt};
    _phaseC(*selection, selection->pendingWork);
    return RunOutcome{kExitOk, false, std::nullopt};
  }
  const std::optional<std::string> started = _launchWithFallback(*selection, failed);
  if (!started) return _terminal(updatesDisabled, pendingOverride_);
  // Asked only once the app host has been started, so its start waits for nothing new.
  if (_maintenance(updatesDisabled) != Maintenance::run)
    return RunOutcome{kExitOk, updatesDisabled, std::nullopt};
  // pendingOverride_ is set only after a refused start. It then replaces phase A's work with the
  // flip, or the emptied work, that _launchWithFallback built.
  _phaseC(*selection, pendingOverride_ ? *pendingOverride_ : selection->pendingWork);
  return RunOutcome{kExitOk, false, std::nullopt};
}

Maintenance UpdateRunner::_maintenance(bool updatesDisabled) {
  // When updates are disabled the install is not probed for writability at all.
  return chooseMaintenance(updatesDisabled, updatesDisabled ? Observation::unknown
                                                            : observeInstallWritable(fs_, layout_));
}

std::optional<Selection> UpdateRunner::_select(const PointerSnapshot& snapshot,
                                               const std::vector<AppVersion>& failed) {
  const std::optional<AppVersion> hold = store_.readHold();
  if (snapshot.pointer) {
    const CurrentPointer pointer = store_.reconcile(*snapshot.pointer);
    const AppVersion v = pointer.version;
    const std::string text = v.toString();
    const std::optional<AppVersion> prev = pointer.previousVersion;
    // A hold on the pointed version applies only when a fallback exists; otherwise the held
    // version is tried like any other. A held run is degraded, so the transaction is skipped.
    if (hold && *hold == v) {
      if (auto fb = _chooseFallback(text, failed, prev)) {
        diagnostics_.push_back(UpdateCode::updateHeld);
        return Selection{*fb, std::nullopt, true, false, PendingWork{}, prev};
      }
    }
    if (isCompleteVersionDir(fs_, layout_, text)) {
      return Selection{text, std::nullopt, false, false, PendingWork{}, prev};
    }
    // A version that can be launched but is not complete is still started, marked degraded so no
    // update runs on top of it.
    if (isLaunchable(fs_, layout_, text)) {
      diagnostics_.push_back(UpdateCode::versionMalformed);
      return Selection{text, std::nullopt, true, false, PendingWork{}, prev};
    }
    // The pointed version is unusable, so the pending work quarantines it and flips the pointer to
    // the fallback with no previous version. For example, pointer 1.0.80/1.0.79 with 1.0.80 gone
    // starts 1.0.79 and later writes pointer 1.0.79 alone and failed [1.0.80].
    diagnostics_.push_back(UpdateCode::launchFailed);
    if (auto fb = _chooseFallback(text, failed, prev)) {
      PendingWork work;
      work.quarantine = {v};
      work.kind = PendingPointerKind::rollbackFlip;
      work.pointer = CurrentPointer::of(*AppVersion::parse(*fb), std::nullopt);
      work.failedVersion = text;
      work.previous = prev;
      return Selection{*fb, std::nullopt, true, false, work, std::nullopt};
    }
    return std::nullopt;
  }

  // With no usable pointer, the scan skips failed versions. The first candidate becomes the
  // adopted version and the second, if any, its previous, as in 1.0.7 with previous 1.0.5.
  CandidateScan scan = boundedCandidateScan(fs_, layout_, failed, std::nullopt);
  scanObservation_ = scan.versionNamesSeen();
  candidatesSeen_ = firstCandidates(scan, 2);
  if (!candidatesSeen_.empty()) {
    diagnostics_.push_back(UpdateCode::pointerRecovered);
    const AppVersion first = *AppVersion::parse(candidatesSeen_[0]);
    std::optional<AppVersion> second;
    if (candidatesSeen_.size() > 1) second = AppVersion::parse(candidatesSeen_[1]);
    PendingWork work;
    work.kind = PendingPointerKind::adopt;
    work.pointer = CurrentPointer::of(first, second);
    return Selection{candidatesSeen_[0], std::nullopt, false, scan.truncated(), work, std::nullopt};
  }
  // The flat legacy executable is considered only when the scan found no candidate. It carries no
  // version and no pending work.
  flatLegacyObservation_ = observeFlatLegacyExe(fs_, layout_);
  if (flatLegacyObservation_ == Observation::yes) {
    diagnostics_.push_back(UpdateCode::migrationIncomplete);
    return Selection{std::nullopt, layout_.flatAppExePath(), true, false, PendingWork{},
                     std::nullopt};
  }
  return std::nullopt;
}

std::optional<std::string> UpdateRunner::_chooseFallback(const std::string& exclude,
                                                         const std::vector<AppVersion>& failed,
                                                         const std::optional<AppVersion>& hint) {
  // A hint equal to the excluded version is skipped: after a held version's fallback was refused,
  // that fallback is both, and starting it again would only repeat the refusal.
  if (hint && hint->toString() != exclude && !contains(failed, *hint) &&
      isCompleteVersionDir(fs_, layout_, hint->toString())) {
    return hint->toString();
  }
  CandidateScan scan = boundedCandidateScan(fs_, layout_, failed, exclude);
  scanObservation_ = scan.versionNamesSeen();
  auto first = firstCandidates(scan, 1);
  if (first.empty()) return std::nullopt;
  return first[0];
}

std::optional<std::string> UpdateRunner::_launchWithFallback(
    const Selection& selection, const std::vector<AppVersion>& failed) {
  const std::string exe =
      selection.exePath ? *selection.exePath : layout_.appExePath(*selection.version);
  // Returns the version name, or the executable path for the flat legacy case.
  if (_tryStart(exe, selection.version)) return selection.version ? *selection.version : exe;

  PendingWork work = selection.pendingWork;
  // The refused version is added on top of any quarantine phase A already queued.
  if (selection.version) work = work.withQuarantine(*AppVersion::parse(*selection.version));
  diagnostics_.push_back(UpdateCode::launchFailed);
  const std::optional<std::string> fb =
      _chooseFallback(selection.version.value_or(std::string()), failed, selection.previous);
  if (!fb) {
    // No fallback: the queued quarantine is left for the terminal path to record.
    pendingOverride_ = work;
    return std::nullopt;
  }
  if (_tryStart(layout_.appExePath(*fb), fb)) {
    if (!selection.version) {
      // A refused legacy executable is a path, not a version, so there is nothing to quarantine or
      // flip.
      pendingOverride_ = PendingWork{};
    } else {
      // The flip keeps every queued quarantine and points at the fallback alone. The refused
      // version becomes failedVersion so phase C can re-derive the same fallback.
      PendingWork flip;
      flip.quarantine = work.quarantine;
      flip.kind = PendingPointerKind::rollbackFlip;
      flip.pointer = CurrentPointer::of(*AppVersion::parse(*fb), std::nullopt);
      flip.failedVersion = selection.version;
      flip.previous = selection.previous;
      pendingOverride_ = flip;
    }
    return fb;
  }
  // Both starts failed, so both versions are queued; only their quarantine is used, by the
  // terminal path.
  pendingOverride_ = work.withQuarantine(*AppVersion::parse(*fb));
  return std::nullopt;
}

bool UpdateRunner::_tryStart(const std::string& executable,
                             const std::optional<std::string>& version) {
  // Counted before the attempt, so a throwing start counts too; zero attempts makes the terminal
  // path skip its bookkeeping.
  ++startAttempts_;
  try {
    // The host's working directory is the executable's folder.
    startProcess_(executable, forwardedArgs_, _parentOf(executable));
    return true;
  } catch (...) {
    startFailures_.push_back(
        StartFailure{errorText(std::current_exception()), version.value_or(executable)});
    return false;
  }
}

std::string UpdateRunner::_parentOf(const std::string& path) {
  // Rejoins every segment but the last with backslashes, so segments a, b, c give "a\b". A path of
  // one segment or none is returned unchanged.
  const std::vector<std::string> segments = pathSegmentsOf(path);
  if (segments.size() <= 1) return path;
  std::string out;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (i > 0) out += "\\";
    out += segments[i];
  }
  return out;
}

std::string UpdateRunner::_pointerKey(const CurrentPointer& pointer) {
  // Gives "version|previous", or "version|" without a previous, in the same shape
  // _rederiveSelection produces. For example, pointer 1.0.79 alone gives "1.0.79|".
  return pointer.version.toString() + "|" +
         (pointer.previousVersion ? pointer.previousVersion->toString() : "");
}

std::optional<std::string> UpdateRunner::_rederiveSelection(const PendingWork& work,
                                                            const UpdaterState& state) {
  // Repeats phase A's choice against the current failed list. For example, if the rollback target
  // 1.0.79 failed meanwhile, the fallback becomes 1.0.78 and "1.0.78|" no longer matches
  // "1.0.79|". The none kind always gives no value.
  switch (work.kind) {
    case PendingPointerKind::rollbackFlip: {
      auto fb = _chooseFallback(work.failedVersion.value_or(std::string()), state.failedVersions,
                                work.previous);
      if (!fb) return std::nullopt;
      return *fb + "|";
    }
    case PendingPointerKind::adopt: {
      CandidateScan scan = boundedCandidateScan(fs_, layout_, state.failedVersions, std::nullopt);
      auto firstTwo = firstCandidates(scan, 2);
      if (firstTwo.empty()) return std::nullopt;
      return firstTwo[0] + "|" + (firstTwo.size() > 1 ? firstTwo[1] : std::string());
    }
    case PendingPointerKind::none: break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Phase C: every write of the run, under the lock.

std::unique_ptr<HeldLock> UpdateRunner::_acquireLockSafely() {
  try {
    // A throwing acquire is treated like a timeout: no handle.
    return lock_.tryAcquire(layout_.lockPath(), timings_.lockTimeout);
  } catch (...) {
    return nullptr;
  }
}

void UpdateRunner::_releaseLockSafely(std::unique_ptr<HeldLock> handle) {
  try {
    // Release errors are swallowed, so they neither end the run nor replace an exception already
    // being rethrown.
    lock_.release(std::move(handle));
  } catch (...) {
  }
}

void UpdateRunner::_phaseC(const Selection& selection, const PendingWork& work) {
  try {
    // The lock file is created only when absent. A failure to create the folder or the file counts
    // as a lock timeout, and maintenance is skipped with nothing written.
    if (fs_.kindOf(layout_.lockPath()) == FsEntryKind::absent) {
      fs_.createDirectoryIfAbsent(layout_.updaterDir());
      fs_.createFileIfAbsent(layout_.lockPath());
    }
  } catch (...) {
    diagnostics_.push_back(UpdateCode::lockTimeout);
    return;
  }
  std::unique_ptr<HeldLock> handle = _acquireLockSafely();
  if (!handle) {
    diagnostics_.push_back(UpdateCode::lockTimeout);
    return;
  }
  // Any throw below releases the lock first and then propagates. A pointer write failure therefore
  // ends the run with the lock released.
  try {
    log_.rotate();
    // A torn state write is reported by the run that settles it, never repaired silently.
    if (std::optional<std::string> torn = store_.settleInterruptedWrites()) {
      log_.write(UpdateCode::stateUnreadable, LogFields{std::nullopt, std::nullopt, *torn});
      // Keeps _applyPending from logging a second STATE_UNREADABLE, and suppresses the run line.
      stateUnreadableLogged_ = true;
    }
    _logUnreadableHold();
    // Read again under the lock for comparison with the phase A snapshot.
    const PointerSnapshot snapshot = store_.readPointer();
    _applyPending(selection, work, snapshot);
    _writeRunLine(selection);
    if (runsFromVersionDir_) {
      _promoteLauncher();
    } else {
      _handOffPromotion();
    }
  } catch (...) {
    _releaseLockSafely(std::move(handle));
    throw;
  }
  _releaseLockSafely(std::move(handle));
}

// A hold file that holds nothing is said once per run, so a hold that does not work is seen.
void UpdateRunner::_logUnreadableHold() {
  // Only a hold document that exists but carries a defect is logged; an absent or sound hold logs
  // nothing.
  const std::optional<HoldDocument> hold = readHoldDocument(fs_, layout_);
  if (hold && hold->defect)
    log_.write(UpdateCode::holdUnreadable, LogFields{std::nullopt, std::nullopt, *hold->defect});
}

void UpdateRunner::_applyPending(const Selection& selection, const PendingWork& work,
                                 const PointerSnapshot& snapshot) {
  // The pointer changed since phase A, so another run has acted and none of this run's work is
  // applied.
  if (!phaseASnapshot_ || !snapshot.sameAs(*phaseASnapshot_)) {
    diagnostics_.push_back(UpdateCode::pointerSuperseded);
    log_.write(UpdateCode::pointerSuperseded);
    return;
  }
  const StateSnapshot stateSnapshot = store_.readState();
  // An unreadable state blocks every write of the run, so it is never overwritten.
  if (!stateSnapshot.state) {
    diagnostics_.push_back(UpdateCode::stateUnreadable);
    if (!stateUnreadableLogged_) {
      log_.write(UpdateCode::stateUnreadable,
                 LogFields{std::nullopt, std::nullopt, stateSnapshot.detail});
    }
    stateUnreadableLogged_ = true;
    return;
  }
  UpdaterState state = *stateSnapshot.state;
  // Stays true when there is nothing to quarantine.
  bool recorded = true;
  if (!work.quarantine.empty()) {
    try {
      UpdaterState updated = state;
      // The copy replaces the state only after the write succeeds, so a failed write leaves state
      // as it was read.
      for (const auto& v : work.quarantine) updated = updated.withFailedVersion(v);
      store_.writeState(updated);
      VARNEL2_CRASH_POINT("repair-state-written");
      state = updated;
    } catch (...) {
      recorded = false;
    }
  }
  if (work.kind != PendingPointerKind::none) {
    // A rollback is written only when its failed version was recorded. Otherwise the next run
    // finds the same facts and repairs them.
    if (work.kind == PendingPointerKind::rollbackFlip && !recorded) {
      diagnostics_.push_back(UpdateCode::launchFailed);
      return;
    }
    // The pending pointer must still be what the selection rules give with the current state. A
    // version that failed meanwhile changes the key or removes it.
    if (_rederiveSelection(work, state) != std::optional<std::string>(_pointerKey(*work.pointer))) {
      diagnostics_.push_back(UpdateCode::pointerSuperseded);
      log_.write(UpdateCode::pointerSuperseded,
                 LogFields{std::nullopt, std::nullopt, "pending=stateSuperseded"});
      return;
    }
    store_.writePointer(*work.pointer);  // a failure here ends the run
    VARNEL2_CRASH_POINT("repair-pointer-written");
  }
  cleanStagingArea(fs_, win32_, layout_);
  std::optional<AppVersion> v;
  if (selection.version) v = AppVersion::parse(*selection.version);
  // The flat legacy executable has no version, so it gets neither the urgent check nor the
  // transaction.
  if (v && runningBelowMinimum(*v, state)) {
    diagnostics_.push_back(UpdateCode::urgentPending);
    log_.write(UpdateCode::urgentPending, LogFields{selection.version, std::nullopt, std::nullopt});
  }
  // The transaction runs only on a healthy run: not degraded, with no repair work, with a version,
  // and with state read whole in both phases.
  if (!selection.degraded && work.isEmpty() && v && !_has(UpdateCode::stateUnreadable)) {
    if (const std::optional<UpdateCode> code = transaction_.run(state, layout_, *v)) {
      diagnostics_.push_back(*code);
      // The transaction's code stands as the run's line, so _writeRunLine writes nothing more.
      transactionReported_ = true;
    }
  }
}

void UpdateRunner::_writeRunLine(const Selection& selection) {
  if (transactionReported_) return;
  // Each of these already wrote the run's line.
  if (_has(UpdateCode::pointerSuperseded) || stateUnreadableLogged_ ||
      _has(UpdateCode::urgentPending)) {
    return;
  }
  // Newest diagnostic first, so one line is written at most. After a refused 1.0.80 start this
  // gives "LAUNCH_FAILED local=1.0.80", naming the original selection. With no usable diagnostic
  // nothing is written.
  for (auto it = diagnostics_.rbegin(); it != diagnostics_.rend(); ++it) {
    // A state unreadable only before the lock was read whole since: the line names the repair.
    if (*it == UpdateCode::guardRefused || *it == UpdateCode::stateUnreadable) continue;
    log_.write(*it, LogFields{selection.version, std::nullopt,
                              selection.scanTruncated ? std::optional<std::string>("SCAN_TRUNCATED")
                                                      : std::nullopt});
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Launcher promotion.

bool UpdateRunner::_bytesEqual(const Bytes& a, const Bytes& b) {
  return LauncherPromotion::bytesEqual(a, b);
}

void UpdateRunner::_recordAndLog(UpdateCode code, const std::string& local,
                                 std::optional<std::string> detail) {
  diagnostics_.push_back(code);
  log_.write(code, LogFields{local, std::nullopt, std::move(detail)});
}

void UpdateRunner::_handOffPromotion() {
  if (!runsFromVersionDir_) promotion_.handOff();
}

RunOutcome UpdateRunner::runPromotionOnly() {
  // Exit code 2 without a version folder; the promotion-only path does nothing else.
  if (!runsFromVersionDir_) return RunOutcome{kExitTerminal, false, std::nullopt};
  // A refused guard ends the promotion-only run before any lock is taken.
  if (_updatesDisabled()) return RunOutcome{kExitOk, true, std::nullopt};
  // The lock file exists: the maintenance phase that handed off made it. Without it (or with the
  // lock busy) nothing is promoted now; the next maintenance phase hands off again.
  std::unique_ptr<HeldLock> handle = _acquireLockSafely();
  if (!handle) {
    diagnostics_.push_back(UpdateCode::lockTimeout);
    return RunOutcome{kExitOk, false, std::nullopt};
  }
  _promoteLauncher();
  _releaseLockSafely(std::move(handle));
  return RunOutcome{kExitOk, false, std::nullopt};
}

void UpdateRunner::_promoteLauncher() {
  if (runsFromVersionDir_) promotion_.promote();
}

// ---------------------------------------------------------------------------------------------
// Terminal outcome.

RunOutcome UpdateRunner::_terminal(bool updatesDisabled,
                                   const std::optional<PendingWork>& pending) {
  // Nobody watches a --prefetch run: a modal box would keep it, and the lock it may take next,
  // waiting for a user who never comes.
  if (prefetch_) return RunOutcome{kExitTerminal, updatesDisabled, std::nullopt};
  TerminalFacts facts(
      pointerObservation_, candidatesSeen_, flatLegacyObservation_, scanObservation_, [this] {
        return proveRegularFile(layout_.logPath(),
                                [this](const std::string& p) { return _isRegularFile(p); });
      });
  Win32LauncherDialog dialog(win32_);
  const DialogRow row = showTerminalDialog(dialog, facts);
  // A user who cannot write the install records nothing: the lock would only be waited for.
  if (startAttempts_ == 0 || _maintenance(updatesDisabled) != Maintenance::run)
    return RunOutcome{kExitTerminal, updatesDisabled, row};
  if (phaseASnapshot_) {
    if (std::unique_ptr<HeldLock> handle = _acquireLockSafely()) {
      try {
        const PointerSnapshot snapshot = store_.readPointer();
        // Bookkeeping is done only when the pointer is still what phase A read.
        if (snapshot.sameAs(*phaseASnapshot_)) {
          const StateSnapshot stateSnapshot = store_.readState();
          // The quarantine is written only to a readable state. The LAUNCH_FAILED line is written
          // even when there is none.
          if (stateSnapshot.state && pending && !pending->quarantine.empty()) {
            UpdaterState updated = *stateSnapshot.state;
            for (const auto& v : pending->quarantine) updated = updated.withFailedVersion(v);
            store_.writeState(updated);
          }
          std::string local;
          std::string detail = "terminal";
          // local lists each refused version or path, comma-separated. detail appends one osError
          // entry per failure in the same order, as in "terminal osError=error 193".
          for (const auto& failure : startFailures_) {
            if (!local.empty()) local += ",";
            local += failure.version;
            detail += " osError=" + failure.error;
          }
          log_.write(UpdateCode::launchFailed, LogFields{local, std::nullopt, detail});
        }
      } catch (...) {
        // Not recorded this time; the next run finds the same facts.
      }
      _releaseLockSafely(std::move(handle));
    }
  }
  return RunOutcome{kExitTerminal, false, row};
}

}  // namespace varnel2::launcher
