/*
 * Tests the launcher's UpdateRunner against a Harness of in-memory doubles for the file system,
 * lock, log, state store, transaction, message boxes and process starts. Each test arranges
 * installed versions, the pointer, a hold file or failed versions through the harness, builds a
 * runner, calls run() or runPromotionOnly(), then inspects what was recorded: starts, diagnostics,
 * boxes, the written pointer, log text and file bytes. A run selects a version, starts it, and
 * then does maintenance under the lock: pointer adoption or rollback, staging cleanup, the
 * transaction, and launcher promotion or hand-off. Table-driven tests build a fresh Harness per
 * case so no state carries between rows.
 */
#include "runner/update_runner.h"

#include <gtest/gtest.h>

#include "net/payload_resume.h"
#include "runner_harness.h"

namespace varnel2::launcher {
namespace {

using test_support::Harness;

// Fixture that is also a Harness, so single-case tests call version(), pointer() and runner() and
// read starts, fs and the log directly; table tests build their own Harness per row instead.
class RunnerTest : public ::testing::Test, public Harness {};

// The plain path: the pointer names a complete version, so that version starts from its own
// directory, no diagnostic is recorded, the transaction runs once and nothing is logged.
TEST_F(RunnerTest, PointedCompleteVersionStartsWithNoDiagnosticsAndRunsTheTransaction) {
  version("1.0.79");
  pointer("1.0.79");
  auto r = runner({"a b", "--varnel-launcher-handoff"});
  const RunOutcome out = r->run();
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_FALSE(out.updatesDisabled);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, "C:\\Suite\\app\\1.0.79\\varnel2.exe");
  EXPECT_EQ(starts[0].dir, "C:\\Suite\\app\\1.0.79");
  // "a b" must arrive as one element, so arguments are passed through as a vector and never
  // re-split on spaces.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"a b", "--varnel-launcher-handoff"}));
  EXPECT_TRUE(r->diagnostics().empty());
  EXPECT_EQ(transaction.runs, 1);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(fs.kindOf(layout.lockPath()), FsEntryKind::file) << "phase C creates the lock file";
}

// One selection row: setUp arranges the install, started names the version whose executable must
// be the single start, and transactionRuns says whether maintenance reached the transaction.
struct SelectCase {
  const char* name;
  std::function<void(Harness&)> setUp;
  std::string started;  // version started
  // Compared with the whole diagnostics vector, so both order and count matter; an empty list
  // means none may be recorded.
  std::vector<UpdateCode> diagnostics;
  bool transactionRuns;
};

// Every row expects exit 0 and exactly one start; only the row with no diagnostic also expects the
// transaction to run.
TEST_F(RunnerTest, SelectionRules) {
  const std::vector<SelectCase> cases = {
      {"held with fallback",
       [](Harness& t) {
         t.version("1.0.79");
         t.version("1.0.80");
         t.pointer("1.0.80", "1.0.79");
         // The hold names the pointed 1.0.80, with a trailing newline, so the pointer's previous
         // 1.0.79 starts instead and updateHeld is recorded.
         t.fs.addFile(t.layout.holdPath(), "1.0.80\n");
       },
       "1.0.79",
       {UpdateCode::updateHeld},
       false},
      {"held without fallback starts the held version",
       [](Harness& t) {
         // No previous version exists, so the hold cannot be honoured: the held 1.0.80 starts with
         // no diagnostic and maintenance still runs.
         t.version("1.0.80");
         t.pointer("1.0.80");
         t.fs.addFile(t.layout.holdPath(), "1.0.80");
       },
       "1.0.80",
       {},
       true},
      {"malformed",
       [](Harness& t) {
         // The false second argument makes 1.0.80 the malformed version; it still starts, but
         // versionMalformed is recorded and the transaction is skipped.
         t.version("1.0.80", false);
         t.pointer("1.0.80");
       },
       "1.0.80",
       {UpdateCode::versionMalformed},
       false},
      {"missing, previous complete",
       [](Harness& t) {
         t.version("1.0.79");
         t.version("1.0.81");
         // The pointed 1.0.80 is not installed; its previous 1.0.79 starts even though the higher
         // 1.0.81 is present, recorded as launchFailed.
         t.pointer("1.0.80", "1.0.79");
       },
       "1.0.79",
       {UpdateCode::launchFailed},
       false},
      {"missing, previous failed: highest other",
       [](Harness& t) {
         t.version("1.0.79");
         t.version("1.0.78");
         t.pointer("1.0.80", "1.0.79");
         // With 1.0.80 absent and the previous 1.0.79 marked failed, selection falls to the
         // highest remaining version, 1.0.78.
         t.failed({"1.0.79"});
       },
       "1.0.78",
       {UpdateCode::launchFailed},
       false},
      {"scan recovery",
       [](Harness& t) {
         t.version("1.0.5");
         // With no pointer at all, the scan picks the highest installed version, 1.0.7, and
         // records pointerRecovered.
         t.version("1.0.7");
       },
       "1.0.7",
       {UpdateCode::pointerRecovered},
       false},
      {"failed versions are never adopted",
       [](Harness& t) {
         t.version("1.0.5");
         t.version("1.0.7");
         // 1.0.7 is higher but listed as failed, so the scan adopts 1.0.5.
         t.failed({"1.0.7"});
       },
       "1.0.5",
       {UpdateCode::pointerRecovered},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;  // a fresh install per case
    c.setUp(t);
    auto r = t.runner();
    // run() is called once per row on a runner built after setUp, so each row sees only its own
    // install.
    EXPECT_EQ(r->run().exitCode, 0);
    ASSERT_EQ(t.starts.size(), 1u);
    EXPECT_EQ(t.starts[0].exe, t.layout.appExePath(c.started));
    EXPECT_EQ(r->diagnostics(), c.diagnostics);
    EXPECT_EQ(t.transaction.runs, c.transactionRuns ? 1 : 0);
  }
}

// A missing pointed version makes maintenance rewrite the pointer to the started 1.0.79 with no
// previous, add 1.0.80 to the stored failed list, and log LAUNCH_FAILED with the started version.
TEST_F(RunnerTest, RollbackQuarantinesAndFlipsThePointer) {
  version("1.0.79");
  pointer("1.0.80", "1.0.79");
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(*AppVersion::parse("1.0.79"), std::nullopt));
  EXPECT_EQ(store.readState().state->failedVersions,
            std::vector<AppVersion>{*AppVersion::parse("1.0.80")});
  EXPECT_NE(logText().find("LAUNCH_FAILED local=1.0.79"), std::string::npos) << logText();
}

// The adopted pointer keeps the next-highest scanned version, 1.0.5, as its previous.
TEST_F(RunnerTest, ScanRecoveryAdoptsPointerWithPrevious) {
  version("1.0.5");
  version("1.0.7");
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(),
            CurrentPointer::of(*AppVersion::parse("1.0.7"), AppVersion::parse("1.0.5")));
  EXPECT_NE(logText().find("POINTER_RECOVERED local=1.0.7"), std::string::npos) << logText();
}

// A root-level executable and no version folders: the app starts from the root directory, no
// pointer is written, and MIGRATION_INCOMPLETE is logged.
TEST_F(RunnerTest, FlatLegacyStartsFromTheRootAndWritesNoPointer) {
  fs.addFile(layout.flatAppExePath(), "legacy");
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, "C:\\Suite\\varnel2.exe");
  EXPECT_EQ(starts[0].dir, "C:\\Suite");
  EXPECT_FALSE(writtenPointer());
  EXPECT_NE(logText().find("MIGRATION_INCOMPLETE"), std::string::npos);
}

// With nothing installed the run exits 2 with the notInstalled row and exactly one box, and
// neither creates the updater folder nor acquires the lock.
TEST_F(RunnerTest, EmptyFolderShowsNotInstalledAndWritesNothing) {
  auto r = runner();
  const RunOutcome out = r->run();
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_EQ(out.dialogRow, DialogRow::notInstalled);
  ASSERT_EQ(win32.boxes.size(), 1u);
  EXPECT_EQ(win32.boxes[0].first, "Varnel2 \xE2\x80\x94 not installed");
  EXPECT_EQ(fs.kindOf(layout.updaterDir()), FsEntryKind::absent);
  EXPECT_EQ(lock.acquired, 0);
}

// The second runner argument selects a prefetch run; with nothing installed it still exits 2 but
// shows no box.
TEST_F(RunnerTest, PrefetchWithNothingGivesTwoWithoutABox) {
  auto r = runner({}, true);
  EXPECT_EQ(r->run().exitCode, 2);
  EXPECT_TRUE(win32.boxes.empty());
}

// A prefetch run with a complete version starts no process yet still runs the transaction once.
TEST_F(RunnerTest, PrefetchStartsNothingButMaintains) {
  version("1.0.79");
  pointer("1.0.79");
  auto r = runner({}, true);
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(transaction.runs, 1);
}

// A machine-wide install as a user sees it: readable, not writable. The file-system double stands
// in for Windows' access check (under Wine every user may write everywhere).
struct ReadOnlyCase {
  const char* name;
  std::function<void(Harness&)> setUp;
  bool prefetch;
  int exitCode;
  std::vector<std::string> started;  // executables started, in order
  // Count of message boxes the run must show.
  std::size_t boxes;
};

// Writes below the root are denied after setUp; every row must then skip the lock, the
// transaction, hand-off and every write call, while starts and exit codes follow normal selection,
// so scan adoption and rollback still start 1.0.79 but record nothing.
TEST_F(RunnerTest, DoubleForAReadOnlyInstallStartsTheAppAndMaintainsNothing) {
  const auto installed = [](Harness& h) {
    h.version("1.0.79");
    h.pointer("1.0.79");
    // The lock file already exists, as it would after an earlier writable run.
    h.fs.addFile(h.layout.lockPath(), "");
  };
  const std::vector<ReadOnlyCase> cases = {
      {"a normal start", installed, false, 0, {"C:\\Suite\\app\\1.0.79\\varnel2.exe"}, 0},
      {"a --prefetch run", installed, true, 0, {}, 0},
      {"a pointer to adopt from the scan",
       [](Harness& h) { h.version("1.0.79"); },
       false,
       0,
       {"C:\\Suite\\app\\1.0.79\\varnel2.exe"},
       0},
      {"a rollback to record (the pointed version is gone)",
       [](Harness& h) {
         h.version("1.0.79");
         h.pointer("1.0.80", "1.0.79");
       },
       false,
       0,
       {"C:\\Suite\\app\\1.0.79\\varnel2.exe"},
       0},
      {"nothing starts: the terminal box, no bookkeeping",
       [&](Harness& h) {
         installed(h);
         // refused lists executables whose start fails; refusing the only version leaves nothing
         // to start, giving exit 2 and one box.
         h.refused = {h.layout.appExePath("1.0.79")};
       },
       false,
       2,
       {},
       1},
  };
  for (const ReadOnlyCase& c : cases) {
    Harness h;
    c.setUp(h);
    // Denied only after setUp, because setUp itself writes through fs.
    h.fs.denyWrites(h.root);
    // Baseline taken after setup, so the final equality proves the runner made zero write calls.
    const std::size_t writesBefore = h.fs.writeCalls();
    const RunOutcome out = h.runner({}, c.prefetch)->run();
    EXPECT_EQ(out.exitCode, c.exitCode) << c.name;
    EXPECT_FALSE(out.updatesDisabled) << c.name;
    std::vector<std::string> started;
    for (const auto& s : h.starts) started.push_back(s.exe);
    EXPECT_EQ(started, c.started) << c.name;
    EXPECT_EQ(h.win32.boxes.size(), c.boxes) << c.name;
    EXPECT_EQ(h.lock.tries, 0) << c.name;
    EXPECT_EQ(h.transaction.runs, 0) << c.name;
    EXPECT_EQ(h.fs.writeCalls(), writesBefore) << c.name;
    EXPECT_TRUE(h.handedOff.empty()) << c.name;
  }
}

TEST_F(RunnerTest, AnInstallWritableOnlyInPartsIsStillMaintained) {
  // Only a refused access check skips maintenance: a folder the maintenance phase does not open
  // first (here app) leaves it to fail on its own, as before.
  version("1.0.79");
  pointer("1.0.79");
  // Only the app folder is denied; the root stays writable, so maintenance proceeds: the lock is
  // acquired once and the transaction runs.
  fs.denyWrites(layout.appDir());
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_EQ(lock.acquired, 1);
  EXPECT_EQ(transaction.runs, 1);
}

// Both the pointed 1.0.80 and the fallback 1.0.79 are refused: two attempts, exit 2 with a box
// naming the log path, both versions stored as failed in attempt order, and one LAUNCH_FAILED line
// listing both with one osError per attempt.
TEST_F(RunnerTest, TwoFailedStartsAreRecordedUnderTheLock) {
  version("1.0.79");
  version("1.0.80");
  pointer("1.0.80", "1.0.79");
  fs.addFile(layout.logPath(), "");
  refused = {layout.appExePath("1.0.80"), layout.appExePath("1.0.79")};
  auto r = runner();
  const RunOutcome out = r->run();
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_EQ(out.dialogRow, DialogRow::couldNotStartSeeLog);
  EXPECT_EQ(r->startAttempts(), 2);
  ASSERT_EQ(win32.boxes.size(), 1u);
  EXPECT_EQ(win32.boxes[0].second, "Varnel2 could not start. See C:\\Suite\\updater\\update.log");
  EXPECT_EQ(store.readState().state->failedVersions,
            (std::vector<AppVersion>{*AppVersion::parse("1.0.80"), *AppVersion::parse("1.0.79")}));
  EXPECT_NE(logText().find(
                "LAUNCH_FAILED local=1.0.80,1.0.79 terminal osError=error 193 osError=error 193"),
            std::string::npos)
      << logText();
}

// A busy lock still lets the scanned 1.0.7 start, but lockTimeout ends the diagnostics and, since
// maintenance never held the lock, neither a pointer nor any log line is written.
TEST_F(RunnerTest, BusyLockRecordsLockTimeoutAndWritesNothing) {
  version("1.0.5");
  version("1.0.7");
  lock.busy = true;
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(r->diagnostics().back(), UpdateCode::lockTimeout);
  EXPECT_FALSE(writtenPointer());
  EXPECT_EQ(logText(), "");
}

// Built by hand so the start callback can write a pointer mid-run; the runner then keeps that
// 1.0.5 pointer rather than adopting the scanned 1.0.7, and logs POINTER_SUPERSEDED.
TEST_F(RunnerTest, PointerChangedSincePhaseAIsNotOverwritten) {
  version("1.0.5");
  version("1.0.7");
  // Another launcher writes a pointer between this run's start and its maintenance.
  auto r = std::make_unique<UpdateRunner>(
      std::vector<std::string>{}, layout, lock, log, false, false, store, transaction, win32, fs,
      [this](const std::string& exe, const std::vector<std::string>& a, const std::string& dir) {
        starts.push_back({exe, a, dir});
        pointer("1.0.5");
      },
      [](const std::string&, std::chrono::milliseconds) -> std::optional<int> { return 0; });
  (void)r->run();
  EXPECT_EQ(writtenPointer()->version, *AppVersion::parse("1.0.5"));
  EXPECT_NE(logText().find("POINTER_SUPERSEDED"), std::string::npos);
}

// Cleanup removes both a version staging folder holding a finished payload.zip and an orphan-named
// entry directly under staging.
TEST_F(RunnerTest, StagingLeftoversAreCleaned) {
  version("1.0.79");
  pointer("1.0.79");
  fs.addFile(layout.stagingVersionDir("1.0.80") + "\\payload.zip", "zip");
  fs.addFile(layout.stagingDir() + "\\orphan-1.0.80-0-1f", "x");
  (void)runner()->run();
  EXPECT_EQ(fs.kindOf(layout.stagingVersionDir("1.0.80")), FsEntryKind::absent);
  EXPECT_EQ(fs.kindOf(layout.stagingDir() + "\\orphan-1.0.80-0-1f"), FsEntryKind::absent);
}

// Deleting one retired entry is made to fail; the other two entries are still removed, so one
// failure does not stop the pass.
TEST_F(RunnerTest, StagingCleanupGoesOnPastAnEntryItCannotDelete) {
  version("1.0.79");
  pointer("1.0.79");
  const std::string staging = layout.stagingDir();
  for (const char* name : {"retired-1.0.70-0-1f", "retired-1.0.71-1-2e", "orphan-1.0.80-2-3d"})
    fs.addFile(staging + "\\" + name + "\\varnel2.exe", "x");
  fs.failOn(MemoryUpdaterFs::Op::deleteEntity, staging + "\\retired-1.0.70-0-1f");
  (void)runner()->run();
  EXPECT_TRUE(fs.exists(staging + "\\retired-1.0.70-0-1f"));
  EXPECT_FALSE(fs.exists(staging + "\\retired-1.0.71-1-2e"));
  EXPECT_FALSE(fs.exists(staging + "\\orphan-1.0.80-2-3d"));
}

// At most one partial download survives: 1.0.80 has a part and a parsable binding and is kept,
// though its unpacked folder goes; 1.0.81 is over the cap of one, 1.0.82's binding does not parse,
// and 1.0.83 has a binding but no part.
TEST_F(RunnerTest, StagingCleanupKeepsOneValidPartialPayloadAndNothingElse) {
  version("1.0.79");
  pointer("1.0.79");
  // The serialised binding is compared byte for byte after the run, so the kept binding must be
  // left untouched.
  const std::string binding = writeResumeBinding({"https://u/p.zip", "ab12", 1000, "\"v1\""});
  const auto partial = [&](const std::string& version, const std::string& bindingText) {
    const std::string dir = layout.stagingVersionDir(version);
    fs.addFile(dir + "\\payload.zip.part", "0123");
    fs.addFile(dir + "\\payload.resume.json", bindingText);
    fs.addFile(dir + "\\unpacked\\varnel2.exe", "left by a killed run");
  };
  partial("1.0.80", binding);
  partial("1.0.81", binding);           // a second part: over the cap of one
  partial("1.0.82", "{\"schema\":1}");  // a binding that does not parse
  fs.addFile(layout.stagingVersionDir("1.0.83") + "\\payload.resume.json", binding);  // no part
  (void)runner()->run();
  const std::string kept = layout.stagingVersionDir("1.0.80");
  EXPECT_EQ(fs.fileBytes(kept + "\\payload.zip.part"), "0123");
  EXPECT_EQ(fs.fileBytes(kept + "\\payload.resume.json"), binding);
  EXPECT_FALSE(fs.exists(kept + "\\unpacked"));
  for (const char* gone : {"1.0.81", "1.0.82", "1.0.83"})
    EXPECT_FALSE(fs.exists(layout.stagingVersionDir(gone))) << gone;
}

// The third runner argument marks a run from a version directory: the pointed version's launcher
// copy is self-checked once, then copied over the root launcher, with the old root kept as the
// .prev.exe file and LAUNCHER_PROMOTED logged.
TEST_F(RunnerTest, PromotionFromAVersionDirectory) {
  version("1.0.80");
  pointer("1.0.80");
  auto r = runner({}, false, true);
  (void)r->run();
  EXPECT_EQ(selfChecked, std::vector<std::string>{"C:\\Suite\\app\\1.0.80\\varnel2-launcher.exe"});
  EXPECT_EQ(fs.fileBytes(layout.launcherExePath()), "launcher 1.0.80");
  EXPECT_EQ(fs.fileBytes(root + "\\varnel2-launcher.prev.exe"), "root launcher");
  EXPECT_NE(logText().find("LAUNCHER_PROMOTED local=1.0.80"), std::string::npos) << logText();
}

// answer is the self-check result, nullopt meaning a timeout; equal pre-seeds the root with the
// candidate's bytes; held names the pointed version in the hold file. Failures log their reason,
// while equal and held log no LAUNCHER_ line.
TEST_F(RunnerTest, PromotionOutcomes) {
  struct Case {
    const char* name;
    std::optional<int> answer;
    bool equal;
    bool held;
    std::string logged;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"self-check exit 1", 1, false, false,
       "LAUNCHER_SELFCHECK_FAILED local=1.0.80 selfCheckExit=1"},
      {"self-check timeout", std::nullopt, false, false,
       "LAUNCHER_SELFCHECK_FAILED local=1.0.80 selfCheckTimeout"},
      {"already equal", 0, true, false, ""},
      {"held", 0, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version("1.0.79");
    t.version("1.0.80");
    t.pointer("1.0.80");
    if (c.equal) t.fs.addFile(t.layout.launcherExePath(), "launcher 1.0.80");
    if (c.held) t.fs.addFile(t.layout.holdPath(), "1.0.80");
    t.selfCheckAnswer = c.answer;
    (void)t.runner({}, false, true)->run();
    const std::string log = t.logText();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("LAUNCHER_"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Whatever the outcome, no temporary .new.exe may remain in the root.
    EXPECT_EQ(t.fs.kindOf(t.root + "\\varnel2-launcher.new.exe"), FsEntryKind::absent);
  }
}

// A revocation rolled the install back from 1.0.81 to 1.0.80 after 1.0.81's launcher became the
// root launcher: 1.0.80's launcher does not replace it; the next release's does.
TEST_F(RunnerTest, ARollBackNeverPromotesAnOlderLauncher) {
  // Builds launcher bytes carrying a release marker; the root is seeded with the 1.0.81 marker,
  // and a candidate replaces it only when its marked release is later, while an unmarked candidate
  // never does.
  const auto marked = [](const char* release) {
    return std::string("launcher VARNEL2-LAUNCHER-RELEASE=") + release + ";";
  };
  struct Case {
    const char* name;
    std::string pointed;
    std::string candidate;
    bool promoted;
  };
  const std::vector<Case> cases = {
      {"rolled back to an older release", "1.0.80", marked("1.0.80"), false},
      {"rolled back to a launcher from before releases were marked", "1.0.80", "launcher 1.0.80",
       false},
      {"a later update", "1.0.82", marked("1.0.82"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version(c.pointed);
    t.fs.addFile(t.layout.versionDir(c.pointed) + "\\varnel2-launcher.exe", c.candidate);
    t.pointer(c.pointed);
    t.fs.addFile(t.layout.launcherExePath(), marked("1.0.81"));
    (void)t.runner({}, false, true)->run();
    EXPECT_EQ(t.fs.fileBytes(t.layout.launcherExePath()),
              c.promoted ? c.candidate : marked("1.0.81"));
    EXPECT_EQ(t.logText().find("LAUNCHER_PROMOTED") != std::string::npos, c.promoted)
        << t.logText();
  }
}

// Renaming the .new.exe into place is made to fail: promotion is logged as deferred with
// rootLocked, and both swap files stay on disk with their bytes.
TEST_F(RunnerTest, RootLockedPromotionKeepsTheSwapFiles) {
  version("1.0.80");
  pointer("1.0.80");
  fs.failOn(MemoryUpdaterFs::Op::renameEntity, root + "\\varnel2-launcher.new.exe");
  (void)runner({}, false, true)->run();
  EXPECT_NE(logText().find("LAUNCHER_PROMOTION_DEFERRED local=1.0.80 rootLocked"),
            std::string::npos)
      << logText();
  EXPECT_EQ(fs.fileBytes(root + "\\varnel2-launcher.new.exe"), "launcher 1.0.80");
  EXPECT_EQ(fs.fileBytes(root + "\\varnel2-launcher.prev.exe"), "root launcher");
}

// A launcher image that takes the promotion-only switch (see promotion_handoff.h).
std::string handOffLauncher(const std::string& v) {
  // Image bytes carrying the hand-off switch; the hand-off cases seed the version copy with it.
  return "launcher " + v + " varnel2-launcher:promotion-hand-off:1";
}

// A launcher run from the root never swaps or self-checks; it hands promotion to the pointed copy
// at most once, and only when the bytes differ, there is no hold, the copy exists and carries the
// switch, and the lock is free. A failed hand-off logs handOffFailed.
TEST_F(RunnerTest, RootLauncherHandsPromotionToThePointedCopyOncePerMaintenancePhase) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    bool prefetch;
    bool handedOff;
    std::string logged;  // empty: no LAUNCHER_ line
  };
  const std::string copy = "C:\\Suite\\app\\1.0.80\\varnel2-launcher.exe";
  const std::vector<Case> cases = {
      {"differs", [](Harness&) {}, false, true, ""},
      {"differs, prefetch run", [](Harness&) {}, true, true, ""},
      {"equal",
       [](Harness& h) { h.fs.addFile(h.layout.launcherExePath(), handOffLauncher("1.0.80")); },
       false, false, ""},
      {"held", [](Harness& h) { h.fs.addFile(h.layout.holdPath(), "1.0.80"); }, false, false, ""},
      {"copy missing",
       [](Harness& h) {
         (void)h.fs.deleteEntity(h.layout.versionDir("1.0.80") + "\\varnel2-launcher.exe", false);
       },
       false, false, ""},
      // A copy built before the switch would start a second app host with it as an argument.
      {"copy predates the switch",
       [](Harness& h) {
         h.fs.addFile(h.layout.versionDir("1.0.80") + "\\varnel2-launcher.exe", "launcher 1.0.80");
       },
       false, false, ""},
      {"copy cannot be started", [](Harness& h) { h.handOffThrows = true; }, false, false,
       "LAUNCHER_PROMOTION_DEFERRED local=1.0.80 handOffFailed"},
      {"lock busy", [](Harness& h) { h.lock.busy = true; }, false, false, ""},
      // Another launcher moved the pointer while this one's host started: its copy is due.
      {"pointer moved meanwhile",
       [](Harness& h) {
         h.pointer("1.0.79");
         // afterStart rewrites the pointer after the host starts, so maintenance must read it
         // again and hand off the 1.0.80 copy, not the 1.0.79 one chosen at start.
         h.afterStart = [&h] { h.pointer("1.0.80", "1.0.79"); };
       },
       false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version("1.0.79");
    t.version("1.0.80");
    t.fs.addFile(t.layout.versionDir("1.0.80") + "\\varnel2-launcher.exe",
                 handOffLauncher("1.0.80"));
    t.pointer("1.0.80", "1.0.79");
    c.setUp(t);
    // Held as an optional so the later equality checks the root bytes are unchanged, including
    // when no root file exists.
    const std::optional<Bytes> rootBefore = t.fs.fileBytes(t.layout.launcherExePath());
    EXPECT_EQ(t.runner({}, c.prefetch)->run().exitCode, 0);
    EXPECT_EQ(t.handedOff,
              c.handedOff ? std::vector<std::string>{copy} : std::vector<std::string>{});
    const std::string log = t.logText();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("LAUNCHER_"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The root launcher itself never swaps or checks anything.
    EXPECT_TRUE(t.selfChecked.empty());
    EXPECT_EQ(t.fs.fileBytes(t.layout.launcherExePath()), rootBefore);
    EXPECT_EQ(t.fs.kindOf(t.root + "\\varnel2-launcher.new.exe"), FsEntryKind::absent);
  }
}

// runPromotionOnly takes the lock once, self-checks and promotes the pointed copy, and does
// nothing else: no start, no transaction, no hand-off.
TEST_F(RunnerTest, APromotionOnlyRunPromotesUnderTheLockAndDoesNothingElse) {
  version("1.0.79");
  version("1.0.80");
  pointer("1.0.80", "1.0.79");
  auto r = runner({}, false, true);
  EXPECT_EQ(r->runPromotionOnly().exitCode, 0);
  EXPECT_EQ(selfChecked, std::vector<std::string>{"C:\\Suite\\app\\1.0.80\\varnel2-launcher.exe"});
  EXPECT_EQ(fs.fileBytes(layout.launcherExePath()), "launcher 1.0.80");
  EXPECT_EQ(fs.fileBytes(root + "\\varnel2-launcher.prev.exe"), "root launcher");
  // With the next check, LAUNCHER_PROMOTED must be the first and only LAUNCHER_ entry in the log.
  EXPECT_EQ(logText().find("LAUNCHER_PROMOTED local=1.0.80"), logText().find("LAUNCHER_"))
      << logText();
  EXPECT_EQ(logText().find("LAUNCHER_", logText().find("LAUNCHER_") + 1), std::string::npos);
  EXPECT_EQ(lock.acquired, 1);
  EXPECT_EQ(lock.released, 1);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(transaction.runs, 0);
  EXPECT_TRUE(handedOff.empty());

  // Run again, as a second copy handed off in the meantime would: nothing differs any more.
  selfChecked.clear();
  // The root now equals the pointed copy, so a second promotion-only run self-checks nothing.
  EXPECT_EQ(runner({}, false, true)->runPromotionOnly().exitCode, 0);
  EXPECT_TRUE(selfChecked.empty());
}

TEST_F(RunnerTest, APromotionOnlyRunThatCannotRunChangesNothing) {
  struct Case {
    const char* name;
    bool fromVersionDir;
    bool lockBusy;
    int exitCode;
  };
  // From the root the run exits 2; with a busy lock it exits 0; both leave the root launcher, the
  // log and starts untouched.
  for (const Case& c : {Case{"root launcher", false, false, 2}, Case{"lock busy", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version("1.0.80");
    t.pointer("1.0.80");
    t.lock.busy = c.lockBusy;
    EXPECT_EQ(t.runner({}, false, c.fromVersionDir)->runPromotionOnly().exitCode, c.exitCode);
    EXPECT_EQ(t.fs.fileBytes(t.layout.launcherExePath()), "root launcher");
    EXPECT_TRUE(t.selfChecked.empty());
    EXPECT_EQ(t.logText(), "");
    EXPECT_TRUE(t.starts.empty());
  }
}

// A default PendingWork is empty and a quarantine makes it non-empty; _pointerKey joins version
// and previous with '|', leaving nothing after the bar when there is no previous; _parentOf cuts
// at the last backslash and returns a name without one unchanged.
TEST(PendingWorkTest, KeysAndEmptiness) {
  EXPECT_TRUE(PendingWork{}.isEmpty());
  EXPECT_FALSE(PendingWork{}.withQuarantine(*AppVersion::parse("1.0.1")).isEmpty());
  EXPECT_EQ(
      UpdateRunner::_pointerKey(CurrentPointer::of(*AppVersion::parse("1.0.79"), std::nullopt)),
      "1.0.79|");
  EXPECT_EQ(UpdateRunner::_pointerKey(
                CurrentPointer::of(*AppVersion::parse("1.0.80"), AppVersion::parse("1.0.79"))),
            "1.0.80|1.0.79");
  EXPECT_EQ(UpdateRunner::_parentOf("C:\\Suite\\app\\1.0.79\\varnel2.exe"),
            "C:\\Suite\\app\\1.0.79");
  EXPECT_EQ(UpdateRunner::_parentOf("varnel2.exe"), "varnel2.exe");
}

}  // namespace
}  // namespace varnel2::launcher
