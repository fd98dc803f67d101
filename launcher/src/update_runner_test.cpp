#include "update_runner.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_win32_facade.h"
#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

struct StartCall {
  std::string exe;
  std::vector<std::string> args;
  std::string dir;
};

class FakeLock final : public UpdaterLock {
 public:
  bool busy = false;
  int acquired = 0;
  std::unique_ptr<HeldLock> tryAcquire(const std::string&, std::chrono::milliseconds) override {
    if (busy) return nullptr;
    ++acquired;
    return std::make_unique<HeldLock>();
  }
  void release(std::unique_ptr<HeldLock>) override {}
};

class RecordingTransaction final : public UpdateTransaction {
 public:
  int runs = 0;
  std::optional<UpdateCode> answer;
  std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                const AppVersion&) override {
    ++runs;
    return answer;
  }
};

// One install in memory with the runner's collaborators.
struct Harness {
  const std::string root = "C:\\Suite";
  MemoryUpdaterFs fs;
  test_support::FakeWin32Facade win32;
  UpdateLayout layout{root};
  UpdateStore store{layout, fs, 4096, 65536};
  int nameCounter = 0;
  UpdateLog log{layout, fs, win32, [] { return std::chrono::system_clock::time_point{}; },
                [this] { return std::to_string(nameCounter++); }};
  FakeLock lock;
  RecordingTransaction transaction;
  std::vector<StartCall> starts;
  std::set<std::string> refused;  // executables whose start is refused
  std::optional<int> selfCheckAnswer = 0;
  std::vector<std::string> selfChecked;

  Harness() { fs.addFile(root + "\\varnel2-launcher.exe", "root launcher"); }

  void version(const std::string& v, bool versionJson = true, bool host = true) {
    fs.addDirectory(layout.versionDir(v));
    if (host) fs.addFile(layout.appExePath(v), "host");
    if (versionJson) fs.addFile(layout.versionJsonPath(v), "{\"version\":\"" + v + "\"}");
    fs.addFile(layout.versionDir(v) + "\\varnel2-launcher.exe", "launcher " + v);
  }
  void pointer(const std::string& v, const std::string& prev = "") {
    fs.addFile(layout.pointerPath(),
               "{\"schema\":1,\"version\":\"" + v + "\",\"previousVersion\":" +
                   (prev.empty() ? std::string("null") : "\"" + prev + "\"") + "}");
  }
  void failed(const std::vector<std::string>& versions) {
    std::string list;
    for (const auto& v : versions) list += (list.empty() ? "\"" : ",\"") + v + "\"";
    fs.addFile(layout.statePath(),
               "{\"schema\":1,\"highestSeenVersion\":\"0.0.0\",\"highestSeenPublishedAt\":0,"
               "\"lastKnownMinSupportedVersion\":\"0.0.0\",\"failedVersions\":[" +
                   list + "]}");
  }
  std::string logText() { return fs.fileBytes(layout.logPath()).value_or(""); }
  std::optional<CurrentPointer> writtenPointer() { return store.readPointer().pointer; }

  std::unique_ptr<UpdateRunner> runner(std::vector<std::string> args = {}, bool prefetch = false,
                                       bool fromVersionDir = false) {
    return std::make_unique<UpdateRunner>(
        std::move(args), layout, lock, log, prefetch, fromVersionDir, store, transaction, win32, fs,
        [this](const std::string& exe, const std::vector<std::string>& a, const std::string& dir) {
          if (refused.count(exe)) throw std::runtime_error("error 193");
          starts.push_back({exe, a, dir});
        },
        [this](const std::string& exe, std::chrono::milliseconds) -> std::optional<int> {
          selfChecked.push_back(exe);
          return selfCheckAnswer;
        });
  }
};

class RunnerTest : public ::testing::Test, public Harness {};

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
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"a b", "--varnel-launcher-handoff"}));
  EXPECT_TRUE(r->diagnostics().empty());
  EXPECT_EQ(transaction.runs, 1);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(fs.kindOf(layout.lockPath()), FsEntryKind::file) << "phase C creates the lock file";
}

struct SelectCase {
  const char* name;
  std::function<void(Harness&)> setUp;
  std::string started;  // version started
  std::vector<UpdateCode> diagnostics;
  bool transactionRuns;
};

TEST_F(RunnerTest, SelectionRules) {
  const std::vector<SelectCase> cases = {
      {"held with fallback",
       [](Harness& t) {
         t.version("1.0.79");
         t.version("1.0.80");
         t.pointer("1.0.80", "1.0.79");
         t.fs.addFile(t.layout.holdPath(), "1.0.80\n");
       },
       "1.0.79",
       {UpdateCode::updateHeld},
       false},
      {"held without fallback starts the held version",
       [](Harness& t) {
         t.version("1.0.80");
         t.pointer("1.0.80");
         t.fs.addFile(t.layout.holdPath(), "1.0.80");
       },
       "1.0.80",
       {},
       true},
      {"malformed",
       [](Harness& t) {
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
         t.failed({"1.0.79"});
       },
       "1.0.78",
       {UpdateCode::launchFailed},
       false},
      {"scan recovery",
       [](Harness& t) {
         t.version("1.0.5");
         t.version("1.0.7");
       },
       "1.0.7",
       {UpdateCode::pointerRecovered},
       false},
      {"failed versions are never adopted",
       [](Harness& t) {
         t.version("1.0.5");
         t.version("1.0.7");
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
    EXPECT_EQ(r->run().exitCode, 0);
    ASSERT_EQ(t.starts.size(), 1u);
    EXPECT_EQ(t.starts[0].exe, t.layout.appExePath(c.started));
    EXPECT_EQ(r->diagnostics(), c.diagnostics);
    EXPECT_EQ(t.transaction.runs, c.transactionRuns ? 1 : 0);
  }
}

TEST_F(RunnerTest, RollbackQuarantinesAndFlipsThePointer) {
  version("1.0.79");
  pointer("1.0.80", "1.0.79");
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(), CurrentPointer::of(*AppVersion::parse("1.0.79"), std::nullopt));
  EXPECT_EQ(store.readState().state->failedVersions,
            std::vector<AppVersion>{*AppVersion::parse("1.0.80")});
  EXPECT_NE(logText().find("LAUNCH_FAILED local=1.0.79"), std::string::npos) << logText();
}

TEST_F(RunnerTest, ScanRecoveryAdoptsPointerWithPrevious) {
  version("1.0.5");
  version("1.0.7");
  (void)runner()->run();
  EXPECT_EQ(writtenPointer(),
            CurrentPointer::of(*AppVersion::parse("1.0.7"), AppVersion::parse("1.0.5")));
  EXPECT_NE(logText().find("POINTER_RECOVERED local=1.0.7"), std::string::npos) << logText();
}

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

TEST_F(RunnerTest, PrefetchWithNothingGivesTwoWithoutABox) {
  auto r = runner({}, true);
  EXPECT_EQ(r->run().exitCode, 2);
  EXPECT_TRUE(win32.boxes.empty());
}

TEST_F(RunnerTest, PrefetchStartsNothingButMaintains) {
  version("1.0.79");
  pointer("1.0.79");
  auto r = runner({}, true);
  EXPECT_EQ(r->run().exitCode, 0);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(transaction.runs, 1);
}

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

TEST_F(RunnerTest, StagingLeftoversAreCleaned) {
  version("1.0.79");
  pointer("1.0.79");
  fs.addFile(layout.stagingVersionDir("1.0.80") + "\\payload.zip", "zip");
  fs.addFile(layout.stagingDir() + "\\orphan-1.0.80-0-1f", "x");
  (void)runner()->run();
  EXPECT_EQ(fs.kindOf(layout.stagingVersionDir("1.0.80")), FsEntryKind::absent);
  EXPECT_EQ(fs.kindOf(layout.stagingDir() + "\\orphan-1.0.80-0-1f"), FsEntryKind::absent);
}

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
    EXPECT_EQ(t.fs.kindOf(t.root + "\\varnel2-launcher.new.exe"), FsEntryKind::absent);
  }
}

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
