// One install in memory with everything an update runner needs, for the runner's tests: the
// in-memory file system, a recording Win32 facade, a lock and a transaction that only count, and
// a start function that records (or refuses) each start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_win32_facade.h"
#include "memory_updater_fs.h"
#include "runner/update_runner.h"

namespace varnel2::launcher::test_support {

// Builds one install under C:\Suite in memory and hands its parts to an UpdateRunner, so runner
// tests can set up disk state, steer every outside effect and then read back what happened. The
// constructor writes only the root launcher; version, pointer and failed add version folders, the
// current-version pointer and the state file. runner() wires the in-memory file system, the
// recording facade, the counting lock and transaction, the store and the log into the runner, with
// three lambdas for starting, self-checking and handing off. Those lambdas capture this, so the
// Harness must outlive every runner it returns. Tests set the fields that steer answers (busy,
// answer, refused, afterStart, the self-check and hand-off fields) and read the counters and lists
// afterwards.
struct StartCall {
  std::string exe;
  std::vector<std::string> args;
  std::string dir;
};

class FakeLock final : public UpdaterLock {
 public:
  bool busy = false;
  int tries = 0;  // every call, whatever it answered
  int acquired = 0;
  int released = 0;
  // Every call counts in tries, but only a free lock counts in acquired, so tries minus acquired
  // is the number of refusals: two busy calls and then a free one give tries 3 and acquired 1.
  std::unique_ptr<HeldLock> tryAcquire(const std::string&, std::chrono::milliseconds) override {
    ++tries;
    if (busy) return nullptr;
    ++acquired;
    return std::make_unique<HeldLock>();
  }
  void release(std::unique_ptr<HeldLock>) override { ++released; }
};

class RecordingTransaction final : public UpdateTransaction {
 public:
  int runs = 0;
  std::optional<UpdateCode> answer;
  // Ignores all its arguments and returns answer, which stays empty unless a test sets it.
  std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                const AppVersion&) override {
    ++runs;
    return answer;
  }
};

struct Harness {
  const std::string root = "C:\\Suite";
  MemoryUpdaterFs fs;
  FakeWin32Facade win32;
  // root must be declared before layout, and layout before store and log, because members are
  // initialised in declaration order and each of these reads the one before.
  UpdateLayout layout{root};
  UpdateStore store{layout, fs, 4096, 65536};
  int nameCounter = 0;
  // The clock always gives the default time point, and file names come from nameCounter as "0",
  // "1" and so on; nameCounter is declared above log so it is set before the log can ask for a
  // name.
  UpdateLog log{layout, fs, win32, [] { return std::chrono::system_clock::time_point{}; },
                [this] { return std::to_string(nameCounter++); }};
  FakeLock lock;
  RecordingTransaction transaction;
  std::vector<StartCall> starts;
  std::multiset<std::string> attempts;  // every executable whose start was requested
  std::set<std::string> refused;        // executables whose start is refused
  // Runs after each accepted start: what another launcher does while this one's host starts.
  std::function<void()> afterStart;
  std::optional<int> selfCheckAnswer = 0;
  bool selfCheckThrows = false;
  std::vector<std::string> selfChecked;
  std::vector<std::string> handedOff;  // candidates started in promotion-only mode
  bool handOffThrows = false;

  Harness() { fs.addFile(root + "\\varnel2-launcher.exe", "root launcher"); }

  // Passing versionJson false leaves out version.json and passing host false leaves out the app
  // executable; the version's own launcher is always written.
  void version(const std::string& v, bool versionJson = true, bool host = true) {
    fs.addDirectory(layout.versionDir(v));
    if (host) fs.addFile(layout.appExePath(v), "host");
    if (versionJson) fs.addFile(layout.versionJsonPath(v), "{\"version\":\"" + v + "\"}");
    fs.addFile(layout.versionDir(v) + "\\varnel2-launcher.exe", "launcher " + v);
  }
  // An empty prev writes a JSON null: pointer("1.0.2", "1.0.1") stores "previousVersion":"1.0.1",
  // while pointer("1.0.2") stores "previousVersion":null.
  void pointer(const std::string& v, const std::string& prev = "") {
    fs.addFile(layout.pointerPath(),
               "{\"schema\":1,\"version\":\"" + v + "\",\"previousVersion\":" +
                   (prev.empty() ? std::string("null") : "\"" + prev + "\"") + "}");
  }
  void failed(const std::vector<std::string>& versions, const std::string& minSupported = "0.0.0") {
    std::string list;
    // Quotes each version and puts a comma before every one after the first: {"1.0.1", "1.0.2"}
    // becomes "1.0.1","1.0.2".
    for (const auto& v : versions) list += (list.empty() ? "\"" : ",\"") + v + "\"";
    fs.addFile(layout.statePath(),
               "{\"schema\":1,\"highestSeenVersion\":\"0.0.0\",\"highestSeenPublishedAt\":0,"
               "\"lastKnownMinSupportedVersion\":\"" +
                   minSupported + "\",\"failedVersions\":[" + list + "]}");
  }
  std::string logText() { return fs.fileBytes(layout.logPath()).value_or(""); }
  std::optional<CurrentPointer> writtenPointer() { return store.readPointer().pointer; }

  std::unique_ptr<UpdateRunner> runner(std::vector<std::string> args = {}, bool prefetch = false,
                                       bool fromVersionDir = false) {
    return std::make_unique<UpdateRunner>(
        std::move(args), layout, lock, log, prefetch, fromVersionDir, store, transaction, win32, fs,
        [this](const std::string& exe, const std::vector<std::string>& a, const std::string& dir) {
          // The request is recorded before the refusal check, so a refused executable shows up in
          // attempts but never in starts.
          attempts.insert(exe);
          if (refused.count(exe)) throw std::runtime_error("error 193");
          starts.push_back({exe, a, dir});
          if (afterStart) afterStart();
        },
        [this](const std::string& exe, std::chrono::milliseconds) -> std::optional<int> {
          selfChecked.push_back(exe);
          if (selfCheckThrows) throw std::runtime_error("cannot start the candidate");
          return selfCheckAnswer;
        },
        LauncherTimings{},
        [this](const std::string& candidate) {
          // Throws before recording, so handedOff lists only the hand-offs that succeeded.
          if (handOffThrows) throw std::runtime_error("error 5");
          handedOff.push_back(candidate);
        });
  }
};

}  // namespace varnel2::launcher::test_support
