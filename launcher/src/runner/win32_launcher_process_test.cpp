#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "runner/launcher_process.h"
#include "win32_test_paths.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

using test_support::freshTempDir;
using test_support::winPath;

const std::string kStandinHost = winPath(VARNEL2_STANDIN_HOST);
const std::string kHelper = winPath(VARNEL2_PROCESS_HELPER);

// A file that is missing or cannot be opened yields an empty string, which awaitRecord treats as
// not yet written.
std::string readWhole(const std::string& path) {
  std::ifstream in(win32::widenStrict(path).c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the stand-in host's record line.
nlohmann::json awaitRecord(const std::string& path) {
  // Polls 200 times at 50 ms, about 10 s in all. Only text ending in a newline is parsed, so a
  // record still being written is not read. A timeout returns a null JSON value, which the test
  // asserts against.
  for (int i = 0; i < 200; ++i) {
    const std::string text = readWhole(path);
    if (!text.empty() && text.back() == '\n')
      return nlohmann::json::parse(text.substr(0, text.find('\n')));
    Sleep(50);
  }
  return {};
}

TEST(StartDetached, ArgumentsDirectoryAndParentArriveExactly) {
  const std::string dir = freshTempDir("start");
  const std::string record = dir + "\\record.json";
  // Set in this process before the start: startDetached passes no environment block to
  // CreateProcessW, so the child inherits this one.
  SetEnvironmentVariableW(L"VARNEL2_STANDIN_RECORD", win32::widenStrict(record).c_str());
  // Each argument tests one command-line quoting case: empty, blanks, a tab, bare and embedded
  // quotes, backslashes at the end and before a quote, a launcher flag, a path ending in a
  // backslash, non-ASCII bytes, and %PATH%, which must arrive unexpanded.
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "with blank",
                                         "\"",
                                         "a\"b",
                                         "trailing\\",
                                         "dir with\\",
                                         "\\\"",
                                         "a\\\\\"b",
                                         "\t",
                                         "--varnel-launcher-handoff",
                                         "C:\\Program Files\\x\\",
                                         "\xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80",
                                         "%PATH%"};
  startDetached(kStandinHost, args, dir);
  const auto rec = awaitRecord(record);
  // Cleared at once so later starts in this process do not inherit the record path.
  SetEnvironmentVariableW(L"VARNEL2_STANDIN_RECORD", nullptr);
  ASSERT_FALSE(rec.is_null()) << "stand-in host never recorded its start";
  EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(rec["cwd"].get<std::string>(), dir);
  EXPECT_EQ(rec["parentPid"].get<unsigned long>(), GetCurrentProcessId());
  EXPECT_TRUE(rec["stdoutNull"].get<bool>()) << "a detached host gets no standard handles";
}

TEST(StartDetached, RefusedStartThrowsAtOnce) {
  const std::string dir = freshTempDir("refused");
  // Three distinct refusals (a missing file, a file that is not a program, a missing working
  // directory) each surface from CreateProcessW as std::system_error.
  EXPECT_THROW(startDetached(dir + "\\missing.exe", {}, dir), std::system_error);
  const std::string garbage = dir + "\\varnel2.exe";
  std::ofstream(win32::widenStrict(garbage).c_str(), std::ios::binary) << "not a program";
  EXPECT_THROW(startDetached(garbage, {}, dir), std::system_error);
  EXPECT_THROW(startDetached(kStandinHost, {}, dir + "\\no such dir"), std::system_error);
}

TEST(RunChildWithLimit, ExitCodesOutputDrainedAndHangingChildKilled) {
  EXPECT_EQ(runChildWithLimit(kHelper, {"exit", "7"}, std::chrono::seconds(20)), 7);
  // More than any pipe buffer on both streams: without draining the child would never exit.
  EXPECT_EQ(runChildWithLimit(kHelper, {"spew", "1000000", "3"}, std::chrono::seconds(20)), 3);
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms limit against a 30 s sleep gives nullopt. The 15 s bound still leaves room for the 5
  // s wait after TerminateProcess.
  EXPECT_EQ(runChildWithLimit(kHelper, {"sleep", "30000"}, std::chrono::milliseconds(300)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "hanging child was not killed";
  // A child that cannot be created throws, while nullopt is kept for a child killed at its limit.
  EXPECT_THROW((void)runChildWithLimit(kHelper + ".missing.exe", {}, std::chrono::seconds(5)),
               std::system_error);
}

// A child that writes without pause is still held to its limit: it is killed (no exit code)
// rather than left to end by itself 20 s later with its own code.
TEST(RunChildWithLimit, ChildThatNeverStopsWritingIsKilledAtTheLimit) {
  EXPECT_EQ(runChildWithLimit(kHelper, {"flood", "20000", "5"}, std::chrono::milliseconds(500)),
            std::nullopt);
}

// A helper that sleeps for `ms`, with its process handle and identity.
struct Sleeper {
  PROCESS_INFORMATION pi{};
  ProcessIdentity identity;
  explicit Sleeper(int ms) {
    // CreateProcessW gets no application name here, so it parses the program from this quoted
    // path.
    std::wstring line = L"\"" + win32::widenStrict(kHelper) + L"\" sleep " + std::to_wstring(ms);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    FILETIME created, exited, kernel, user;
    // Packs the creation time the same way creationTimeOf does, so the identity matches what
    // waitForProcessEnd reads.
    GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user);
    identity = {pi.dwProcessId,
                (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime};
  }
  bool running() const { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
  ~Sleeper() {
    // Runs whether or not the sleeper has already ended, then closes both handles.
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

TEST(WaitForProcessEnd, WaitsForThatProcessOnlyAndNeverPastTheLimit) {
  using std::chrono::milliseconds;
  const auto elapsed = [](auto start) { return std::chrono::steady_clock::now() - start; };
  {
    Sleeper s(1500);
    const auto start = std::chrono::steady_clock::now();
    // The 1.5 s sleeper ends long before the 30 s limit, so the call must return on the process
    // end, not on the limit.
    waitForProcessEnd(s.identity, std::chrono::seconds(30));
    EXPECT_FALSE(s.running()) << "returned before the process ended";
    EXPECT_LT(elapsed(start), std::chrono::seconds(20));
  }
  {
    Sleeper s(30000);
    const auto start = std::chrono::steady_clock::now();
    waitForProcessEnd(s.identity, milliseconds(300));
    EXPECT_TRUE(s.running());
    // The lower bound sits 50 ms under the limit to allow for the resolution of the wait timer.
    EXPECT_GE(elapsed(start), milliseconds(250)) << "did not wait";
    EXPECT_LT(elapsed(start), std::chrono::seconds(10)) << "waited past its limit";
    // The same id created at another time is another process: it has ended for the waiter.
    const auto again = std::chrono::steady_clock::now();
    // The open succeeds on the live sleeper, but the creation time differs by one, so the call
    // returns before WaitForSingleObject.
    waitForProcessEnd({s.identity.pid, s.identity.createdAt + 1}, std::chrono::seconds(30));
    EXPECT_LT(elapsed(again), std::chrono::seconds(5));
    EXPECT_TRUE(s.running());
  }
  // No such process at all.
  const auto start = std::chrono::steady_clock::now();
  waitForProcessEnd({0xFFFFFFF0u, 1}, std::chrono::seconds(30));
  EXPECT_LT(elapsed(start), std::chrono::seconds(5));
}

TEST(CurrentProcessIdentity, NamesThisProcessAsItsTimesSay) {
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  const ProcessIdentity self = currentProcessIdentity();
  EXPECT_EQ(self.pid, GetCurrentProcessId());
  EXPECT_EQ(self.createdAt, (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  // creationTimeOf returns zero when GetProcessTimes fails, so a nonzero value shows the query
  // succeeded.
  EXPECT_NE(self.createdAt, 0u);
}

}  // namespace
}  // namespace varnel2::launcher
