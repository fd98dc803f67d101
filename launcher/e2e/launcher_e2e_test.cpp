// The launcher program end to end under Wine: real install trees on disk, a stand-in app host that
// records how it was started, the real message boxes read from the screen.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "win32_test_boxes.h"
#include "win32_test_paths.h"
#include "win32_test_support.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

using test_support::freshTempDir;
using test_support::winPath;
using Json = nlohmann::json;

const std::string kLauncher = winPath(VARNEL2_TEST_LAUNCHER);
const std::string kStandinHost = winPath(VARNEL2_STANDIN_HOST);
const std::string kHelper = winPath(VARNEL2_PROCESS_HELPER);
const std::string kProductLauncher = winPath(VARNEL2_PRODUCT_LAUNCHER);
const std::string kPlantedLibrary = winPath(VARNEL2_PLANTED_LIBRARY);
constexpr int kKeepAliveMs = VARNEL2_TEST_KEEPALIVE_MS;

std::string readFile(const std::string& path) {
  std::ifstream in(win32::widenStrict(path).c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(win32::widenStrict(path).c_str(), std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(win32::widenStrict(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeDir(const std::string& path) {
  CreateDirectoryW(win32::widenStrict(path).c_str(), nullptr);
}

void copy(const std::string& from, const std::string& to) {
  ASSERT_TRUE(CopyFileW(win32::widenStrict(from).c_str(), win32::widenStrict(to).c_str(), FALSE))
      << from << " -> " << to;
}

// One install root in a fresh temp folder whose name holds a blank and a non-ASCII letter.
struct Install {
  std::string root = freshTempDir("install");
  std::string record = root + "\\host-records.jsonl";

  Install() { copy(kLauncher, root + "\\varnel2-launcher.exe"); }
  explicit Install(std::string at) : root(std::move(at)) {
    copy(kLauncher, root + "\\varnel2-launcher.exe");
  }
  std::string versionDir(const std::string& v) const { return root + "\\app\\" + v; }
  enum class Host { standin, broken, none };
  void addVersion(const std::string& v, Host host = Host::standin, bool versionJson = true) {
    makeDir(root + "\\app");
    makeDir(versionDir(v));
    if (host == Host::standin) copy(kStandinHost, versionDir(v) + "\\varnel2.exe");
    if (host == Host::broken) writeFile(versionDir(v) + "\\varnel2.exe", "not a program");
    if (versionJson) writeFile(versionDir(v) + "\\version.json", "{\"version\":\"" + v + "\"}");
    copy(kLauncher, versionDir(v) + "\\varnel2-launcher.exe");
  }
  void updater(const std::string& name, const std::string& text) {
    makeDir(root + "\\updater");
    writeFile(root + "\\updater\\" + name, text);
  }
  void pointer(const std::string& v, const std::string& prev = "") {
    updater("current.json", "{\"schema\":1,\"version\":\"" + v + "\",\"previousVersion\":" +
                                (prev.empty() ? std::string("null") : "\"" + prev + "\"") + "}");
  }
  Json pointerDoc() const {
    return Json::parse(readFile(root + "\\updater\\current.json"), nullptr, false);
  }
  Json stateDoc() const {
    return Json::parse(readFile(root + "\\updater\\state.json"), nullptr, false);
  }
  std::string log() const { return readFile(root + "\\updater\\update.log"); }
  std::vector<Json> hosts() const {
    std::vector<Json> out;
    std::istringstream lines(readFile(record));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
};

struct LauncherRun {
  DWORD pid = 0;
  DWORD exitCode = 999;
  ULONGLONG exitedAt = 0;  // FILETIME units
  std::optional<test_support::ShownBox> box;
};

class Process {
 public:
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::string& recordPath) {
    SetEnvironmentVariableW(L"VARNEL2_STANDIN_RECORD", win32::widenStrict(recordPath).c_str());
    std::wstring line = win32::widenStrict(buildWindowsCommandLine(exe, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ok_ = CreateProcessW(win32::widenStrict(exe).c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                         nullptr, nullptr, &si, &pi_);
    SetEnvironmentVariableW(L"VARNEL2_STANDIN_RECORD", nullptr);
  }
  ~Process() {
    if (ok_) {
      TerminateProcess(pi_.hProcess, 1);
      CloseHandle(pi_.hThread);
      CloseHandle(pi_.hProcess);
    }
  }
  bool started() const { return ok_; }
  void kill() {
    TerminateProcess(pi_.hProcess, 9);
    WaitForSingleObject(pi_.hProcess, 10000);
  }
  DWORD pid() const { return pi_.dwProcessId; }
  LauncherRun finish(bool expectBox, DWORD waitMs = 60000) {
    LauncherRun run;
    run.pid = pi_.dwProcessId;
    if (expectBox) run.box = test_support::readAndCloseBox(pi_.dwProcessId, 30000);
    if (WaitForSingleObject(pi_.hProcess, waitMs) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi_.hProcess, &run.exitCode);
      FILETIME created, exited, kernel, user;
      GetProcessTimes(pi_.hProcess, &created, &exited, &kernel, &user);
      run.exitedAt = (ULONGLONG(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
    } else {
      // Said plainly, so that a hang is not mistaken for whatever the test checks next.
      ADD_FAILURE() << "the launcher (pid " << run.pid << ") was still running after "
                    << waitMs / 1000 << " s";
    }
    return run;
  }

 private:
  bool ok_ = false;
  PROCESS_INFORMATION pi_{};
};

// Running processes whose parent is `parent` and whose image has the given file name.
int childrenNamed(DWORD parent, const std::wstring& image) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, image.c_str()) == 0)
      ++count;
  }
  CloseHandle(snap);
  return count;
}

LauncherRun runLauncher(const Install& install, const std::vector<std::string>& args,
                        bool expectBox = false, const std::string& exe = "") {
  Process p(exe.empty() ? install.root + "\\varnel2-launcher.exe" : exe, args, install.record);
  EXPECT_TRUE(p.started());
  return p.finish(expectBox);
}

// ---------------------------------------------------------------------------------------------

TEST(LauncherE2E, StartsThePointedVersionWithArgumentsUnchangedAndStaysForTheHost) {
  Install install;
  install.addVersion("1.0.79");
  install.pointer("1.0.79");
  const std::vector<std::string> args = {
      "with blank", "say \"hi\"", "trailing\\", "", "--varnel-launcher-handoff", "--Prefetch"};
  const LauncherRun run = runLauncher(install, args);
  EXPECT_EQ(run.exitCode, 0u);
  const auto hosts = install.hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(hosts[0]["cwd"].get<std::string>(), install.versionDir("1.0.79"));
  EXPECT_EQ(hosts[0]["exe"].get<std::string>(), install.versionDir("1.0.79") + "\\varnel2.exe");
  EXPECT_EQ(hosts[0]["parentPid"].get<DWORD>(), run.pid);
  EXPECT_TRUE(hosts[0]["stdoutNull"].get<bool>());
  const ULONGLONG created = hosts[0]["created"].get<ULONGLONG>();
  EXPECT_GE(run.exitedAt, created + ULONGLONG(kKeepAliveMs) * 10000)
      << "the launcher left before its host could check it";
  // This build's update host never resolves, so the only line is the update transaction's.
  const std::string log = install.log();
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_NE(log.find(" NO_MANIFEST remote=https://"), std::string::npos) << log;
}

// Windows looks for a DLL that is not a known system DLL in the program's own folder first. Wine
// loads its own builtin instead unless told to prefer a file; a per-program override does that
// here (HKCU\Software\Wine\AppDefaults\<program>\DllOverrides), for as long as the object lives.
class PreferPlantedLibraries {
 public:
  PreferPlantedLibraries(std::vector<std::wstring> programs, std::vector<std::wstring> libraries)
      : programs_(std::move(programs)) {
    for (const auto& program : programs_) {
      for (const auto& library : libraries) {
        const std::wstring value = L"native,builtin";
        RegSetKeyValueW(HKEY_CURRENT_USER, key(program).c_str(), library.c_str(), REG_SZ,
                        value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
      }
    }
  }
  ~PreferPlantedLibraries() {
    for (const auto& program : programs_) RegDeleteTreeW(HKEY_CURRENT_USER, key(program).c_str());
  }

 private:
  static std::wstring key(const std::wstring& program) {
    return L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
  }
  std::vector<std::wstring> programs_;
};

TEST(LauncherE2E, LibrariesPlantedBesideTheLauncherAreNeverLoaded) {
  Install install;
  install.addVersion("1.0.79");
  install.pointer("1.0.79");
  // Only winhttp.dll: under Wine the dependencies of its own builtin DLLs (winhttp -> crypt32 ->
  // bcrypt) are looked for in the program's folder first whatever SetDefaultDllDirectories says,
  // so a planted crypt32.dll or bcrypt.dll is loaded by Wine itself; Windows keeps to the system
  // folder for them once the launcher has restricted its library loads.
  const std::vector<std::wstring> planted = {L"winhttp"};
  for (const auto& name : planted)
    copy(kPlantedLibrary, install.root + "\\" + win32::narrow(name) + ".dll");
  copy(kHelper, install.root + "\\process_helper.exe");
  const PreferPlantedLibraries prefer({L"varnel2-launcher.exe", L"process_helper.exe"}, planted);
  const auto mark = [&](const std::wstring& name) {
    return install.root + "\\" + win32::narrow(name) + ".dll.loaded";
  };

  // A program in that folder asking for winhttp.dll by name gets the planted one.
  const LauncherRun control = runLauncher(install, {"load-library", "winhttp.dll"}, false,
                                          install.root + "\\process_helper.exe");
  EXPECT_EQ(control.exitCode, 0u);
  ASSERT_TRUE(exists(mark(L"winhttp")))
      << "the planted library should load for an ordinary program";
  DeleteFileW(win32::widenStrict(mark(L"winhttp")).c_str());

  // The launcher starts the host, then fetches over WinHTTP, bound from the system folder.
  const LauncherRun run = runLauncher(install, {});
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(install.hosts().size(), 1u);
  EXPECT_NE(install.log().find(" NO_MANIFEST remote=https://"), std::string::npos)
      << "WinHTTP was not used";
  for (const auto& name : planted) EXPECT_FALSE(exists(mark(name))) << win32::narrow(name);
}

struct SelectionCase {
  const char* name;
  std::function<void(Install&)> setUp;
  std::string startedDir;  // relative to the root
  std::string logCode;     // the run line's code, or empty for none
};

TEST(LauncherE2E, SelectionEdgeCasesStartTheRightHost) {
  const std::vector<SelectionCase> cases = {
      {"held version falls back to the previous one",
       [](Install& i) {
         i.addVersion("1.0.79");
         i.addVersion("1.0.80");
         i.pointer("1.0.80", "1.0.79");
         i.updater(".update_hold", "1.0.80\n");
       },
       "app\\1.0.79", "UPDATE_HELD"},
      {"malformed version still starts",
       [](Install& i) {
         i.addVersion("1.0.80", Install::Host::standin, false);
         i.pointer("1.0.80");
       },
       "app\\1.0.80", "VERSION_MALFORMED"},
      {"missing version falls back and rolls back",
       [](Install& i) {
         i.addVersion("1.0.79");
         i.pointer("1.0.80", "1.0.79");
       },
       "app\\1.0.79", "LAUNCH_FAILED"},
      {"scan recovery adopts the highest",
       [](Install& i) {
         i.addVersion("1.0.5");
         i.addVersion("1.0.7");
       },
       "app\\1.0.7", "POINTER_RECOVERED"},
      {"flat legacy executable", [](Install& i) { copy(kStandinHost, i.root + "\\varnel2.exe"); },
       "", "MIGRATION_INCOMPLETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    c.setUp(install);
    const LauncherRun run = runLauncher(install, {"x"});
    EXPECT_EQ(run.exitCode, 0u);
    const auto hosts = install.hosts();
    ASSERT_EQ(hosts.size(), 1u);
    const std::string dir =
        c.startedDir.empty() ? install.root : install.root + "\\" + c.startedDir;
    EXPECT_EQ(hosts[0]["cwd"].get<std::string>(), dir);
    EXPECT_EQ(hosts[0]["exe"].get<std::string>(), dir + "\\varnel2.exe");
    EXPECT_NE(install.log().find(c.logCode), std::string::npos) << install.log();
  }
}

TEST(LauncherE2E, RepairsAreWrittenUnderTheLock) {
  {
    Install install;  // rollback: the missing version is quarantined, the pointer flipped
    install.addVersion("1.0.79");
    install.pointer("1.0.80", "1.0.79");
    runLauncher(install, {});
    EXPECT_EQ(install.pointerDoc()["version"], "1.0.79");
    EXPECT_TRUE(install.pointerDoc()["previousVersion"].is_null());
    EXPECT_EQ(install.stateDoc()["failedVersions"], Json::array({"1.0.80"}));
  }
  {
    Install install;  // adoption from the scan
    install.addVersion("1.0.5");
    install.addVersion("1.0.7");
    runLauncher(install, {});
    EXPECT_EQ(install.pointerDoc()["version"], "1.0.7");
    EXPECT_EQ(install.pointerDoc()["previousVersion"], "1.0.5");
  }
  {
    Install install;  // flat legacy: no pointer is written
    copy(kStandinHost, install.root + "\\varnel2.exe");
    runLauncher(install, {});
    EXPECT_FALSE(exists(install.root + "\\updater\\current.json"));
  }
}

TEST(LauncherE2E, NothingToStartShowsNotInstalledAndCreatesNothing) {
  Install install;
  const LauncherRun run = runLauncher(install, {}, true);
  EXPECT_EQ(run.exitCode, 2u);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.box->title, "Varnel2 \xE2\x80\x94 not installed");
  std::string body = run.box->body;
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  EXPECT_EQ(body,
            "No Varnel2 installation was found in this folder.\n\nThis is varnel2-launcher.exe on "
            "its own; the "
            "Varnel2 program files are missing.");
  EXPECT_FALSE(exists(install.root + "\\updater"));
  EXPECT_TRUE(install.hosts().empty());

  const LauncherRun prefetch = runLauncher(install, {"--prefetch"});
  EXPECT_EQ(prefetch.exitCode, 2u) << "prefetch finds nothing: exit 2 without a box";
}

TEST(LauncherE2E, TwoFailedStartsAreRecordedAndTheLogIsShown) {
  Install install;
  install.addVersion("1.0.79", Install::Host::broken);
  install.addVersion("1.0.80", Install::Host::broken);
  install.pointer("1.0.80", "1.0.79");
  install.updater("update.log", "");
  const LauncherRun run = runLauncher(install, {}, true);
  EXPECT_EQ(run.exitCode, 2u);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.box->title, "Varnel2");
  EXPECT_EQ(run.box->body,
            "Varnel2 could not start. See " + install.root + "\\updater\\update.log");
  EXPECT_EQ(install.stateDoc()["failedVersions"], Json::array({"1.0.80", "1.0.79"}));
  const std::string log = install.log();
  EXPECT_NE(log.find("LAUNCH_FAILED local=1.0.80,1.0.79 terminal osError="), std::string::npos)
      << log;
}

TEST(LauncherE2E, BusyLockMeansNoWritesAndAKilledHolderFreesIt) {
  Install install;
  install.addVersion("1.0.5");
  install.addVersion("1.0.7");
  makeDir(install.root + "\\updater");
  Process holder(kHelper, {"hold-lock", install.root + "\\updater\\.lock", "60000"},
                 install.record);
  Sleep(1500);
  runLauncher(install, {});
  EXPECT_EQ(install.hosts().size(), 1u) << "the host starts whatever the lock does";
  EXPECT_FALSE(exists(install.root + "\\updater\\current.json")) << "no write without the lock";
  holder.kill();
  runLauncher(install, {});
  EXPECT_EQ(install.pointerDoc()["version"], "1.0.7")
      << "the lock of a killed holder is free again";
}

TEST(LauncherE2E, TwoLaunchersAtOnceBothStartAHostAndOneMaintains) {
  Install install;
  install.addVersion("1.0.5");
  install.addVersion("1.0.7");
  Process first(install.root + "\\varnel2-launcher.exe", {"first"}, install.record);
  Process second(install.root + "\\varnel2-launcher.exe", {"second"}, install.record);
  EXPECT_EQ(first.finish(false).exitCode, 0u);
  EXPECT_EQ(second.finish(false).exitCode, 0u);
  EXPECT_EQ(install.hosts().size(), 2u);
  EXPECT_EQ(install.pointerDoc()["version"], "1.0.7");
  const std::string log = install.log();
  // One run adopts the pointer; the other finds it changed (or the lock busy) and adopts nothing.
  EXPECT_NE(log.find("POINTER_RECOVERED local=1.0.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("POINTER_RECOVERED"), log.rfind("POINTER_RECOVERED")) << log;
}

TEST(LauncherE2E, SelfCheckAnswersWithoutTouchingTheInstall) {
  Install install;
  EXPECT_EQ(runLauncher(install, {"--selfcheck"}).exitCode, 1u);
  EXPECT_FALSE(exists(install.root + "\\updater"));
  install.addVersion("1.0.80", Install::Host::standin, false);
  install.pointer("1.0.80");
  EXPECT_EQ(runLauncher(install, {"a", "--prefetch", "--selfcheck"}).exitCode, 1u);
  install.addVersion("1.0.79");
  install.pointer("1.0.79");
  EXPECT_EQ(runLauncher(install, {"--selfcheck"}, false,
                        install.versionDir("1.0.79") + "\\varnel2-launcher.exe")
                .exitCode,
            0u);
  EXPECT_TRUE(install.hosts().empty());
  EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
}

// A launcher run from app\1.0.80 promotes its own copy to the root after a real self-check.
struct PromotionCase {
  const char* name;
  std::function<void(Install&)> setUp;
  std::string logged;  // expected line part, empty for no promotion line
  bool replaced;
};

TEST(LauncherE2E, PromotionFromAVersionDirectory) {
  const std::vector<PromotionCase> cases = {
      {"older root launcher is replaced",
       [](Install& i) { copy(kHelper, i.root + "\\varnel2-launcher.exe"); },
       "LAUNCHER_PROMOTED local=1.0.80", true},
      {"equal launcher: nothing", [](Install&) {}, "", false},
      {"held version: nothing",
       [](Install& i) {
         copy(kHelper, i.root + "\\varnel2-launcher.exe");
         i.updater(".update_hold", "1.0.80");
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    install.addVersion("1.0.80");
    install.pointer("1.0.80");
    c.setUp(install);
    const std::string before = readFile(install.root + "\\varnel2-launcher.exe");
    const LauncherRun run =
        runLauncher(install, {}, false, install.versionDir("1.0.80") + "\\varnel2-launcher.exe");
    EXPECT_EQ(run.exitCode, 0u);
    const std::string log = install.log();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("LAUNCHER_"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    const std::string after = readFile(install.root + "\\varnel2-launcher.exe");
    if (c.replaced) {
      EXPECT_EQ(after, readFile(install.versionDir("1.0.80") + "\\varnel2-launcher.exe"));
      EXPECT_EQ(readFile(install.root + "\\varnel2-launcher.prev.exe"), before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(LauncherE2E, PromotionRefusedWhenTheCandidateFailsItsSelfCheck) {
  Install install;
  install.addVersion("1.0.80", Install::Host::standin,
                     false);  // malformed: the candidate answers 1
  install.pointer("1.0.80");
  copy(kHelper, install.root + "\\varnel2-launcher.exe");
  runLauncher(install, {}, false, install.versionDir("1.0.80") + "\\varnel2-launcher.exe");
  EXPECT_NE(install.log().find("LAUNCHER_SELFCHECK_FAILED local=1.0.80 selfCheckExit=1"),
            std::string::npos)
      << install.log();
  EXPECT_FALSE(exists(install.root + "\\varnel2-launcher.new.exe"));
}

TEST(LauncherE2E, RunningRootLauncherDefersPromotion) {
  Install install;
  install.addVersion("1.0.80");
  install.pointer("1.0.80");
  copy(kHelper, install.root + "\\varnel2-launcher.exe");
  Process rootRunning(install.root + "\\varnel2-launcher.exe", {"sleep", "60000"}, install.record);
  Sleep(500);
  runLauncher(install, {}, false, install.versionDir("1.0.80") + "\\varnel2-launcher.exe");
  rootRunning.kill();
  EXPECT_NE(install.log().find("LAUNCHER_PROMOTION_DEFERRED local=1.0.80 rootLocked"),
            std::string::npos)
      << install.log();
  EXPECT_TRUE(exists(install.root + "\\varnel2-launcher.new.exe"));
  EXPECT_TRUE(exists(install.root + "\\varnel2-launcher.prev.exe"));
}

// What users start is the root launcher: it hands promotion to the pointed version's copy, which
// waits for it to end and then replaces it. The copy differs as a release's would (the same
// program with bytes after the image, which Windows ignores).
TEST(LauncherE2E, RootLauncherHandsPromotionToThePointedCopy) {
  Install install;
  install.addVersion("1.0.79");
  install.addVersion("1.0.80");
  const std::string copyPath = install.versionDir("1.0.80") + "\\varnel2-launcher.exe";
  writeFile(copyPath, readFile(kLauncher) + "varnel2 release 1.0.80");
  install.pointer("1.0.80", "1.0.79");
  const std::string rootPath = install.root + "\\varnel2-launcher.exe";
  const std::string before = readFile(rootPath);

  const LauncherRun run = runLauncher(install, {"--prefetch-not", "x"});
  EXPECT_EQ(run.exitCode, 0u);
  // Promotion waits for the root launcher to end; then a self-check and three file operations.
  // The log is watched, not the launcher: a reader without delete sharing would make the final
  // rename fail.
  for (int i = 0; i < 300 && install.log().find("LAUNCHER_") == std::string::npos; ++i) Sleep(100);
  EXPECT_EQ(readFile(rootPath), readFile(copyPath)) << install.log();
  EXPECT_EQ(readFile(install.root + "\\varnel2-launcher.prev.exe"), before);
  const std::string log = install.log();
  EXPECT_NE(log.find("LAUNCHER_PROMOTED local=1.0.80"), std::string::npos) << log;
  // It did not try while the root launcher still ran: no deferral, exactly one line.
  EXPECT_EQ(log.find("LAUNCHER_"), log.find("LAUNCHER_PROMOTED")) << log;
  EXPECT_EQ(log.find("LAUNCHER_", log.find("LAUNCHER_") + 1), std::string::npos) << log;
  // One app host, and it never saw the promotion-only switch.
  const auto hosts = install.hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--prefetch-not", "x"}));

  // Nothing differs any more: the next start hands nothing off, so no launcher line follows.
  const LauncherRun again = runLauncher(install, {});
  EXPECT_EQ(again.exitCode, 0u);
  Sleep(2000);
  const std::string after = install.log();
  EXPECT_EQ(after.find("LAUNCHER_", after.find("LAUNCHER_") + 1), std::string::npos) << after;
  EXPECT_EQ(install.hosts().size(), 2u);
}

// The switch is the launcher's own: a run that cannot promote (not a version's copy, or naming no
// launcher to wait for) ends with 2 and starts and writes nothing.
TEST(LauncherE2E, PromotionOnlyRunThatCannotPromoteDoesNothing) {
  Install install;
  install.addVersion("1.0.80");
  install.pointer("1.0.80");
  const std::string copy = install.versionDir("1.0.80") + "\\varnel2-launcher.exe";
  struct Case {
    std::string exe;
    std::string argument;
  };
  for (const Case& c : {Case{install.root + "\\varnel2-launcher.exe", "--promote-launcher=4:1"},
                        Case{copy, "--promote-launcher=four"}, Case{copy, "--promote-launcher="}}) {
    SCOPED_TRACE(c.exe + " " + c.argument);
    EXPECT_EQ(runLauncher(install, {c.argument}, false, c.exe).exitCode, 2u);
    EXPECT_TRUE(install.hosts().empty());
    EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
    EXPECT_FALSE(exists(install.root + "\\updater\\update.log"));
  }
}

// ---------------------------------------------------------------------------------------------
// Recovery on real files: starts the system refuses, a pointer that cannot be read, a linked
// bookkeeping folder, a candidate launcher that never answers its self-check.

TEST(LauncherE2E, RefusedStartOfThePointedVersionStartsThePreviousAndRollsBack) {
  Install install;
  install.addVersion("1.0.79");
  install.addVersion("1.0.80", Install::Host::broken);  // complete, but not a program
  install.pointer("1.0.80", "1.0.79");
  const LauncherRun run = runLauncher(install, {});
  EXPECT_EQ(run.exitCode, 0u);
  const auto hosts = install.hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["cwd"].get<std::string>(), install.versionDir("1.0.79"));
  EXPECT_EQ(install.pointerDoc()["version"], "1.0.79");
  EXPECT_TRUE(install.pointerDoc()["previousVersion"].is_null());
  EXPECT_EQ(install.stateDoc()["failedVersions"], Json::array({"1.0.80"}));
  const std::string log = install.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" LAUNCH_FAILED local=1.0.80\n"), std::string::npos) << log;
}

TEST(LauncherE2E, RefusedFlatLegacyExecutableShowsTheDamagedBox) {
  Install install;
  writeFile(install.root + "\\varnel2.exe", "not a program");
  const LauncherRun run = runLauncher(install, {}, true);
  EXPECT_EQ(run.exitCode, 2u);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.box->title, "Varnel2");
  EXPECT_TRUE(install.hosts().empty());
}

TEST(LauncherE2E, CorruptPointerIsRecoveredByTheScanAndRewritten) {
  Install install;
  install.addVersion("1.0.5");
  install.addVersion("1.0.7");
  install.updater("current.json", "{\"schema\":1,\"version\":");
  EXPECT_EQ(runLauncher(install, {}).exitCode, 0u);
  ASSERT_EQ(install.hosts().size(), 1u);
  EXPECT_EQ(install.hosts()[0]["cwd"].get<std::string>(), install.versionDir("1.0.7"));
  EXPECT_EQ(install.pointerDoc()["version"], "1.0.7");
  EXPECT_EQ(install.pointerDoc()["previousVersion"], "1.0.5");
}

// A folder where the pointer should be: present, but it cannot be read as a file.
TEST(LauncherE2E, UnreadablePointerShowsTheDamagedBoxWritesNothingAndPrefetchShowsNone) {
  Install install;
  install.addVersion("1.0.79");
  install.updater("update.log", "earlier\n");
  makeDir(install.root + "\\updater\\current.json");
  const LauncherRun run = runLauncher(install, {}, true);
  EXPECT_EQ(run.exitCode, 2u);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.box->title, "Varnel2");
  std::string body = run.box->body;
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  EXPECT_EQ(body,
            "Varnel2 could not start.\n\nThe Varnel2 program files in this folder are damaged or "
            "incomplete.");
  EXPECT_TRUE(install.hosts().empty());
  EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
  EXPECT_EQ(install.log(), "earlier\n");

  // A run nobody watches must end by itself: no box, exit code 2.
  const LauncherRun prefetch = runLauncher(install, {"--prefetch"});
  EXPECT_EQ(prefetch.exitCode, 2u);
  EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
}

// Wine reports a Linux directory link as a reparse point: the fixture links this install's
// updater folder elsewhere.
TEST(LauncherE2E, LinkedUpdaterFolderStartsTheAppShowsTheNoticeAndMaintainsNothing) {
  const std::string fixture = test_support::reparseFixture();
  ASSERT_FALSE(fixture.empty()) << "VARNEL2_REPARSE_FIXTURE is set by the ctest fixture";
  Install install(fixture + "\\e2e-linked");
  install.addVersion("1.0.5");
  install.addVersion("1.0.7");  // no pointer: a maintained run would adopt one
  const LauncherRun run = runLauncher(install, {}, true);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(install.hosts().size(), 1u);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.box->title, "Varnel2 \xE2\x80\x94 updates disabled");
  EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
  EXPECT_FALSE(exists(install.root + "\\updater\\current.json"));

  const LauncherRun prefetch = runLauncher(install, {"--prefetch"});
  EXPECT_EQ(prefetch.exitCode, 0u) << "no box holds a prefetch run";
  EXPECT_EQ(install.hosts().size(), 1u) << "a prefetch run starts nothing";
  EXPECT_FALSE(exists(install.root + "\\updater\\.lock"));
}

// The product build with its real 60-second self-check limit: a candidate that never answers is
// killed, promotion is refused, and the launcher ends. About a minute.
TEST(LauncherE2E, CandidateThatNeverAnswersItsSelfCheckIsKilledAtSixtySeconds) {
  Install install;
  install.addVersion("1.0.79");
  copy(kProductLauncher, install.versionDir("1.0.79") + "\\varnel2-launcher.exe");
  install.addVersion("1.0.80");
  copy(kHelper, install.versionDir("1.0.80") + "\\varnel2-launcher.exe");  // hangs on --selfcheck
  install.pointer("1.0.80");
  const std::string rootBefore = readFile(install.root + "\\varnel2-launcher.exe");
  Process launcher(install.versionDir("1.0.79") + "\\varnel2-launcher.exe", {}, install.record);
  ASSERT_TRUE(launcher.started());
  const LauncherRun run = launcher.finish(false, 120000);
  EXPECT_EQ(run.exitCode, 0u);
  const std::string log = install.log();
  EXPECT_NE(log.find(" LAUNCHER_SELFCHECK_FAILED local=1.0.80 selfCheckTimeout\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(readFile(install.root + "\\varnel2-launcher.exe"), rootBefore);
  EXPECT_FALSE(exists(install.root + "\\varnel2-launcher.new.exe"));
  EXPECT_EQ(childrenNamed(run.pid, L"varnel2-launcher.exe"), 0)
      << "the hanging candidate was left running";
}

}  // namespace
}  // namespace varnel2::launcher
