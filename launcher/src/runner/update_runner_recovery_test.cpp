// A launcher run when things go wrong: a start the system refuses, damaged or unreadable
// documents, a linked bookkeeping folder, every failure branch of the maintenance phase and of
// launcher promotion. Over the in-memory file system; the Windows end-to-end tests repeat the
// cases where the real file system behaves differently.
#include <gtest/gtest.h>

#include <algorithm>

#include "runner_harness.h"

namespace varnel2::launcher {
namespace {

using test_support::Harness;

constexpr std::uint32_t kLinkedDirectory = 0x410;  // directory + reparse point
constexpr std::uint32_t kLinkedFile = 0x420;       // archive + reparse point

// The harness keys file attributes by the extended-length form of a path, so links are planted
// under that form.
std::string queryForm(const std::string& path) { return "\\\\?\\" + path; }

std::size_t lineCount(const std::string& text) {
  // Counts newline characters, so a log with a single complete line counts one.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Dereferences without a check; only for well-formed literals.
AppVersion ver(const char* text) { return *AppVersion::parse(text); }

class RecoveryTest : public ::testing::Test, public Harness {};

// --- Starts the system refuses ----------------------------------------------------------------

TEST_F(RecoveryTest, RefusedStartOfThePointedVersionStartsThePreviousQuarantinesAndFlips) {
  // 1.0.80 is refused, and the fallback is the pointer's previous 1.0.79. This gives two attempts
  // and one start. Phase C writes the flip and the quarantine, and the run line is the
  // launchFailed diagnostic naming 1.0.80.
  version("1.0.79");
  version("1.0.80");
  pointer("1.0.80", "1.0.79");
  refused = {layout.appExePath("1.0.80")};
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_EQ(r->startAttempts(), 2);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, layout.appExePath("1.0.79"));
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.79"), std::nullopt));
  EXPECT_EQ(store.readState().state->failedVersions, std::vector<AppVersion>{ver("1.0.80")});
  const std::string text = logText();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_TRUE(has(text, " LAUNCH_FAILED local=1.0.80\n")) << text;
  // The flip is pending work, and pending work keeps the transaction from running.
  EXPECT_EQ(transaction.runs, 0) << "a run that repairs leaves the update to the next run";
  EXPECT_EQ(lock.released, lock.acquired);
}

TEST_F(RecoveryTest, RefusedFlatLegacyExecutableEndsTerminalAndRecordsNoVersion) {
  // No version exists, so the fallback scan is empty and the run ends terminal. The log file is
  // added so the dialog can point at the log. The quarantine is empty, so the state is never
  // created.
  fs.addFile(layout.flatAppExePath(), "legacy");
  fs.addFile(layout.logPath(), "");
  refused = {layout.flatAppExePath()};
  auto r = runner();
  const RunOutcome out = r->run();
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_EQ(r->startAttempts(), 1) << "no version to fall back to";
  EXPECT_EQ(out.dialogRow, DialogRow::couldNotStartSeeLog);
  ASSERT_EQ(win32.boxes.size(), 1u);
  EXPECT_TRUE(
      has(logText(), " LAUNCH_FAILED local=C:\\Suite\\varnel2.exe terminal osError=error 193\n"))
      << logText();
  EXPECT_FALSE(fs.exists(layout.statePath()))
      << "an executable path is not a version to quarantine";
  EXPECT_FALSE(fs.exists(layout.pointerPath()));
}

// --- Damaged documents ------------------------------------------------------------------------

TEST_F(RecoveryTest, CorruptPointerIsRecoveredByTheScanAndRewritten) {
  // Each body is unusable, so the pointer counts as invalid. The scan then adopts the newest
  // version, with the next one as previous.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"not JSON", "current"},
      {"not UTF-8", "{\"schema\":1,\"version\":\"1.0.7\xff\"}"},
      {"no version", "{\"schema\":1}"},
      {"over the cap", std::string(4097, ' ')},
      {"empty", ""},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    // A fresh harness per body keeps one case's written pointer from reaching the next.
    Harness t;
    t.version("1.0.5");
    t.version("1.0.7");
    t.fs.addFile(t.layout.pointerPath(), body);
    auto r = t.runner();
    EXPECT_EQ(r->run().exitCode, 0);
    ASSERT_EQ(t.starts.size(), 1u);
    EXPECT_EQ(t.starts[0].exe, t.layout.appExePath("1.0.7"));
    EXPECT_EQ(t.writtenPointer(), CurrentPointer::of(ver("1.0.7"), ver("1.0.5")));
    EXPECT_TRUE(has(t.logText(), " POINTER_RECOVERED local=1.0.7\n")) << t.logText();
  }
}

TEST_F(RecoveryTest, UnreadablePointerShowsTheDamagedBoxAndWritesNothing) {
  version("1.0.79");
  pointer("1.0.79");
  fs.addFile(layout.logPath(), "earlier\n");
  // Making the capped read fail makes readPointer throw, so the run ends before selection, takes
  // no lock and creates no lock file.
  fs.failOn(MemoryUpdaterFs::Op::readCapped, layout.pointerPath());
  auto r = runner();
  const RunOutcome out = r->run();
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_EQ(out.dialogRow, DialogRow::damaged)
      << "a pointer that cannot be read is no case for the log";
  ASSERT_EQ(win32.boxes.size(), 1u);
  EXPECT_EQ(win32.boxes[0].first, "Varnel2");
  EXPECT_EQ(win32.boxes[0].second,
            "Varnel2 could not start.\n\nThe Varnel2 program files in this folder are damaged or "
            "incomplete.");
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(lock.acquired, 0);
  EXPECT_FALSE(fs.exists(layout.lockPath()));
  EXPECT_EQ(logText(), "earlier\n");
}

// --- A linked bookkeeping folder ----------------------------------------------------------------

TEST_F(RecoveryTest, LinkedUpdaterFolderStartsTheAppAndSkipsMaintenance) {
  for (const bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "prefetch" : "normal run");
    Harness t;
    t.version("1.0.5");
    t.version("1.0.7");  // no pointer: phase A would adopt one
    // Marking the updater folder as a reparse point makes the guard refuse. A normal run still
    // starts the host, and a prefetch run starts nothing and exits 0.
    t.win32.attributes[queryForm(t.layout.updaterDir())] = kLinkedDirectory;
    auto r = t.runner({}, prefetch);
    const RunOutcome out = r->run();
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_TRUE(out.updatesDisabled);
    EXPECT_FALSE(out.dialogRow);
    EXPECT_EQ(t.starts.size(), prefetch ? 0u : 1u);
    EXPECT_EQ(t.lock.acquired, 0);
    EXPECT_FALSE(t.fs.exists(t.layout.updaterDir())) << "nothing is created behind the link";
    EXPECT_TRUE(t.win32.boxes.empty()) << "the notice is the entry's to show, after the run";
    EXPECT_EQ(t.transaction.runs, 0);
  }
}

// --- Maintenance phase failure branches ---------------------------------------------------------

TEST_F(RecoveryTest, LockFileThatCannotBeMadeMeansNoMaintenance) {
  for (const auto op :
       {MemoryUpdaterFs::Op::createDirectoryIfAbsent, MemoryUpdaterFs::Op::createFileIfAbsent}) {
    Harness t;
    t.version("1.0.5");
    t.version("1.0.7");
    // Either creation failing makes phase C report lockTimeout after the start, before any lock is
    // taken.
    t.fs.failOn(op);
    auto r = t.runner();
    EXPECT_EQ(r->run().exitCode, 0);
    EXPECT_EQ(t.starts.size(), 1u);
    EXPECT_EQ(r->diagnostics().back(), UpdateCode::lockTimeout);
    EXPECT_EQ(t.lock.acquired, 0);
    EXPECT_FALSE(t.writtenPointer());
    EXPECT_EQ(t.logText(), "");
  }
}

TEST_F(RecoveryTest, PointerThatCannotBeWrittenEndsTheRunAfterTheStartWithTheLockReleased) {
  version("1.0.5");
  version("1.0.7");
  // The adoption's pointer write throws inside the lock. Phase C releases the lock and rethrows,
  // so no run line is written.
  fs.failOn(MemoryUpdaterFs::Op::writeAtomic, layout.pointerPath());
  auto r = runner();
  EXPECT_ANY_THROW((void)r->run()) << "the entry turns this into exit code 2";
  EXPECT_EQ(starts.size(), 1u) << "the host was started first";
  EXPECT_EQ(lock.acquired, 1);
  EXPECT_EQ(lock.released, 1);
  EXPECT_FALSE(writtenPointer());
  EXPECT_FALSE(has(logText(), "POINTER_RECOVERED"));
}

TEST_F(RecoveryTest, PointerThatCannotBeReadUnderTheLockEndsTheRunWithTheLockReleased) {
  version("1.0.79");
  pointer("1.0.79");
  // afterStart runs after the host starts, so phase A reads the pointer fine and only phase C's
  // read throws.
  afterStart = [this] { fs.failOn(MemoryUpdaterFs::Op::readCapped, layout.pointerPath()); };
  auto r = runner();
  EXPECT_ANY_THROW((void)r->run());
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(lock.released, lock.acquired);
  EXPECT_EQ(transaction.runs, 0);
}

TEST_F(RecoveryTest, RollbackIsNotWrittenWhenTheFailedVersionCannotBeRecorded) {
  version("1.0.79");
  pointer("1.0.80", "1.0.79");  // 1.0.80 is gone
  // With the state write failing, the failed version cannot be recorded, so the rollback flip is
  // withheld.
  fs.failOn(MemoryUpdaterFs::Op::writeAtomic, layout.statePath());
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.80"), ver("1.0.79")))
      << "no rollback unrecorded";
  EXPECT_EQ(r->diagnostics().back(), UpdateCode::launchFailed);
  EXPECT_EQ(transaction.runs, 0);

  // The second run takes the same branch, since 1.0.80 is still pointed at and absent. Now the
  // quarantine and the flip both land.
  fs.clearFailures();  // the next run finds the same facts and repairs them
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.79"), std::nullopt));
  EXPECT_EQ(store.readState().state->failedVersions, std::vector<AppVersion>{ver("1.0.80")});
}

TEST_F(RecoveryTest, StateUnreadableUnderTheLockIsLoggedAndNothingIsApplied) {
  version("1.0.5");
  version("1.0.7");
  // A readable empty state is written before the run; afterStart then truncates it, so only phase
  // C finds it unreadable.
  failed({});
  afterStart = [this] { fs.addFile(layout.statePath(), "{\"schema\":"); };
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_FALSE(writtenPointer());
  EXPECT_EQ(transaction.runs, 0);
  const std::string text = logText();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_TRUE(has(text, " STATE_UNREADABLE ")) << text;
  EXPECT_EQ(fs.fileBytes(layout.statePath()), "{\"schema\":")
      << "an unreadable state is never overwritten";
}

// A state write cut short (the state gone, its temporary left) is settled under the lock and said
// in the log by the run that settles it, whether the temporary was completed or removed.
TEST_F(RecoveryTest, TornStateWriteIsReportedByTheRunThatSettlesIt) {
  for (bool tmpParses : {true, false}) {
    Harness fresh;
    fresh.version("1.0.79");
    fresh.pointer("1.0.79");
    // In one case the whole state sits under the temporary name; in the other, an unparsable
    // temporary stands alone with no state. Both are reported with the same detail.
    if (tmpParses) {
      fresh.failed({});
      fresh.fs.renameEntity(fresh.layout.statePath(), fresh.layout.statePathTmp());
    } else {
      fresh.fs.addFile(fresh.layout.statePathTmp(), "{");
    }
    (void)fresh.runner()->run();
    const std::string text = fresh.logText();
    EXPECT_EQ(lineCount(text), 1u) << text;
    EXPECT_TRUE(has(text, " STATE_UNREADABLE absent:tornTmpSibling\n")) << text;
    EXPECT_FALSE(fresh.fs.exists(fresh.layout.statePathTmp()));
    EXPECT_EQ(fresh.transaction.runs, 0);
    // The next run finds nothing torn and updates as usual.
    (void)fresh.runner()->run();
    // The count staying at one shows the second run added no line of its own, and it ran the
    // transaction.
    EXPECT_EQ(lineCount(fresh.logText()), 1u) << fresh.logText();
    EXPECT_EQ(fresh.transaction.runs, 1);
  }
}

// A hold that holds nothing is said once per run, with why; the run goes on as without a hold.
TEST_F(RecoveryTest, HoldThatCannotBeReadIsLoggedOncePerRun) {
  const std::string utf16be(
      "\xFE\xFF\0"
      "1\0.\0"
      "0\0.\0"
      "9",
      12);
  // The three bodies give the three defect details the hold can report: a refused encoding, a text
  // refused as a version, and an oversized file.
  for (const auto& [bytes, detail] : std::vector<std::pair<std::string, std::string>>{
           {utf16be, "encoding"}, {"1.0", "version"}, {std::string(300, '1'), "tooLarge"}}) {
    Harness fresh;
    fresh.version("1.0.8");
    fresh.version("1.0.9");
    fresh.pointer("1.0.9", "1.0.8");
    fresh.failed({});
    fresh.fs.addFile(fresh.layout.holdPath(), bytes);
    (void)fresh.runner()->run();
    ASSERT_EQ(fresh.starts.size(), 1u);
    // With the hold ignored, the pointed 1.0.9 is started.
    EXPECT_EQ(fresh.starts[0].exe, fresh.layout.appExePath("1.0.9"));
    const std::string text = fresh.logText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(has(text, " HOLD_UNREADABLE " + detail + "\n")) << text;
  }
}

TEST_F(RecoveryTest, RunningBelowTheMinimumSupportedIsLoggedAndTheUpdateStillRuns) {
  version("1.0.79");
  pointer("1.0.79");
  // The state's minimum is above the running 1.0.79, so the run is urgent. The transaction still
  // runs, and the urgent line replaces the run line.
  failed({}, "1.0.80");
  auto r = runner();
  (void)r->run();
  EXPECT_EQ(transaction.runs, 1);
  const std::string text = logText();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_TRUE(has(text, " URGENT_PENDING local=1.0.79\n")) << text;
}

TEST_F(RecoveryTest, PendingPointerNoLongerWhatTheRulesGiveIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    // Changes the state between this run's start and its maintenance phase, as another launcher
    // would.
    std::function<void(Harness&)> meanwhile;  // another launcher, after this run's start
    std::optional<CurrentPointer> pointerAfter;
  };
  const std::vector<Case> cases = {
      {"adoption, the adopted version failed meanwhile",
       [](Harness& t) {
         t.version("1.0.5");
         t.version("1.0.7");
       },
       [](Harness& t) { t.failed({"1.0.7"}); }, std::nullopt},
      {"rollback, the target failed meanwhile",
       [](Harness& t) {
         t.version("1.0.78");
         t.version("1.0.79");
         t.pointer("1.0.80", "1.0.79");
       },
       [](Harness& t) { t.failed({"1.0.79"}); }, CurrentPointer::of(ver("1.0.80"), ver("1.0.79"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.setUp(t);
    t.afterStart = [&] { c.meanwhile(t); };
    (void)t.runner()->run();
    EXPECT_EQ(t.writtenPointer(), c.pointerAfter);
    const std::string text = t.logText();
    EXPECT_EQ(lineCount(text), 1u) << text;
    EXPECT_TRUE(has(text, " POINTER_SUPERSEDED pending=stateSuperseded\n")) << text;
    EXPECT_EQ(t.transaction.runs, 0);
  }
}

TEST_F(RecoveryTest, RunLineOfAnAdoptionFromATruncatedScanSaysSo) {
  version("1.0.5");
  version("1.0.7");
  // The extra entries truncate the scan. The adoption still picks 1.0.7, and the run line carries
  // SCAN_TRUNCATED.
  for (int i = 0; i < 4100; ++i) fs.addDirectory(layout.appDir() + "\\entry-" + std::to_string(i));
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.7"), ver("1.0.5")));
  EXPECT_TRUE(has(logText(), " POINTER_RECOVERED local=1.0.7 SCAN_TRUNCATED\n")) << logText();
}

TEST_F(RecoveryTest, StagingCleanupLeavesWhatTheGuardsRefuse) {
  version("1.0.79");
  pointer("1.0.79");
  const std::string staging = layout.stagingDir();
  // Cleanup removes the ordinary staged version but leaves the linked folder with its contents,
  // the file link and the dotted name.
  fs.addFile(layout.stagingVersionDir("1.0.80") + "\\payload.zip", "zip");
  fs.addFile(staging + "\\linked\\kept.txt", "behind a link");
  win32.attributes[queryForm(staging + "\\linked")] = kLinkedDirectory;
  fs.addFile(staging + "\\filelink", "a file link");
  win32.attributes[queryForm(staging + "\\filelink")] = kLinkedFile;
  fs.addFile(staging + "\\...", "a traversal name");
  (void)runner()->run();
  EXPECT_FALSE(fs.exists(layout.stagingVersionDir("1.0.80")));
  EXPECT_TRUE(fs.exists(staging + "\\linked\\kept.txt"));
  EXPECT_TRUE(fs.exists(staging + "\\filelink"));
  EXPECT_TRUE(fs.exists(staging + "\\..."));
  EXPECT_EQ(transaction.runs, 1);

  // When the staging folder itself is a link, even the ordinary staged version below it survives.
  Harness linked;  // the staging folder itself is a link: nothing below it is touched
  linked.version("1.0.79");
  linked.pointer("1.0.79");
  linked.fs.addFile(linked.layout.stagingVersionDir("1.0.80") + "\\payload.zip", "zip");
  linked.win32.attributes[queryForm(linked.layout.stagingDir())] = kLinkedDirectory;
  (void)linked.runner()->run();
  EXPECT_TRUE(linked.fs.exists(linked.layout.stagingVersionDir("1.0.80") + "\\payload.zip"));
}

// --- Launcher promotion ------------------------------------------------------------------------

TEST_F(RecoveryTest, PromotionEndsSilentlyWithoutACandidateOrWhenACopyFails) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    bool selfChecked;
  };
  const std::vector<Case> cases = {
      {"candidate missing",
       [](Harness& t) {
         t.fs.deleteEntity(t.layout.versionDir("1.0.80") + "\\varnel2-launcher.exe");
       },
       false},
      {"candidate copy fails",
       [](Harness& t) {
         t.fs.failOn(MemoryUpdaterFs::Op::copyFile,
                     t.layout.versionDir("1.0.80") + "\\varnel2-launcher.exe");
       },
       true},
      {"root launcher copy fails",
       [](Harness& t) { t.fs.failOn(MemoryUpdaterFs::Op::copyFile, t.layout.launcherExePath()); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version("1.0.80");
    t.pointer("1.0.80");
    c.setUp(t);
    EXPECT_EQ(t.runner({}, false, true)->run().exitCode, 0);
    // The self-check count shows whether the candidate got that far. The root launcher's bytes
    // stay unchanged, and no LAUNCHER_ line is logged.
    EXPECT_EQ(t.selfChecked.size(), c.selfChecked ? 1u : 0u);
    EXPECT_FALSE(has(t.logText(), "LAUNCHER_")) << t.logText();
    EXPECT_EQ(t.fs.fileBytes(t.layout.launcherExePath()), "root launcher");
    EXPECT_EQ(t.lock.released, t.lock.acquired);
  }
}

TEST_F(RecoveryTest, PromotionRefusedOrDeferred) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"candidate cannot be run", [](Harness& t) { t.selfCheckThrows = true; },
       " LAUNCHER_SELFCHECK_FAILED local=1.0.80 selfCheckThrew\n"},
      {"root launcher is a link",
       [](Harness& t) { t.win32.attributes[queryForm(t.layout.launcherExePath())] = kLinkedFile; },
       " LAUNCHER_PROMOTION_DEFERRED local=1.0.80 reparseAncestor\n"},
      {"new swap file is a link",
       [](Harness& t) {
         t.win32.attributes[queryForm(t.root + "\\varnel2-launcher.new.exe")] = kLinkedFile;
       },
       " LAUNCHER_PROMOTION_DEFERRED local=1.0.80 reparseSwapTarget\n"},
      {"previous swap file is a link",
       [](Harness& t) {
         t.win32.attributes[queryForm(t.root + "\\varnel2-launcher.prev.exe")] = kLinkedFile;
       },
       " LAUNCHER_PROMOTION_DEFERRED local=1.0.80 reparseSwapTarget\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.version("1.0.80");
    t.pointer("1.0.80");
    c.setUp(t);
    (void)t.runner({}, false, true)->run();
    // Each refusal or deferral logs its reason, leaves the root launcher as it was and leaves no
    // new swap file behind.
    EXPECT_TRUE(has(t.logText(), c.logged)) << t.logText();
    EXPECT_EQ(t.fs.fileBytes(t.layout.launcherExePath()), "root launcher");
    EXPECT_FALSE(t.fs.exists(t.root + "\\varnel2-launcher.new.exe"));
  }
}

// --- Where the selection and maintenance rules needed mending
// -------------------------------------

TEST_F(RecoveryTest, HeldVersionsRefusedFallbackIsNotStartedASecondTime) {
  version("1.0.79");
  version("1.0.80");
  pointer("1.0.80", "1.0.79");
  fs.addFile(layout.holdPath(), "1.0.80\n");
  // The hold on 1.0.80 selects fallback 1.0.79, which is refused. The next fallback excludes
  // 1.0.79 even though it is the hint, so the scan returns the held 1.0.80. The flip then points
  // at 1.0.80 alone, with 1.0.79 quarantined.
  refused = {layout.appExePath("1.0.79")};
  auto r = runner();
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_EQ(attempts.count(layout.appExePath("1.0.79")), 1u);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, layout.appExePath("1.0.80")) << "the held version is the only one left";
  EXPECT_EQ(store.readState().state->failedVersions, std::vector<AppVersion>{ver("1.0.79")});
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.80"), std::nullopt));
}

TEST_F(RecoveryTest, RepairAfterAStateUnreadableOnlyBeforeTheLockIsLogged) {
  version("1.0.5");
  version("1.0.7");
  // Phase A's unreadable state still blocks the transaction. The adoption is applied under the
  // lock, and the run line skips the stale STATE_UNREADABLE to name POINTER_RECOVERED.
  fs.addFile(layout.statePath(), "{\"schema\":");  // torn when this run starts
  afterStart = [this] { failed({}); };             // whole again by its maintenance phase
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(ver("1.0.7"), ver("1.0.5")));
  EXPECT_EQ(transaction.runs, 0);
  const std::string text = logText();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_TRUE(has(text, " POINTER_RECOVERED local=1.0.7\n")) << text;
}

TEST_F(RecoveryTest, PrefetchRunWithAnUnreadablePointerShowsNoBox) {
  version("1.0.79");
  pointer("1.0.79");
  fs.failOn(MemoryUpdaterFs::Op::readCapped, layout.pointerPath());
  // A prefetch run's terminal path returns before any dialog or lock.
  const RunOutcome out = runner({}, true)->run();
  EXPECT_EQ(out.exitCode, 2);
  EXPECT_FALSE(out.dialogRow);
  EXPECT_TRUE(win32.boxes.empty());
  EXPECT_EQ(lock.acquired, 0);
}

}  // namespace
}  // namespace varnel2::launcher
