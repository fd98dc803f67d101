// Starts varnel-dictation the way its client does: anonymous Win32 pipes on standard input,
// output and error, then exchanges lines with it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varnel2::dictation::test_support {

// Folder of the running test program (the worker and its DLLs lie beside it).
std::wstring ProgramDirectory();
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

struct WorkerOptions {
  std::wstring exe;           // default: varnel-dictation.exe beside the test program
  bool stdoutClosed = false;  // start without a standard output handle
};

class WorkerProcess {
 public:
  using Options = WorkerOptions;
  WorkerProcess() : WorkerProcess(WorkerOptions{}) {}
  explicit WorkerProcess(Options options);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  void send(const std::string& bytes);
  // Next line of standard output without its line feed; none on time-out or end of output.
  std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(300));
  void closeInput();
  // Exit code after the process ended, or none on time-out.
  std::optional<DWORD> wait(std::chrono::seconds timeout = std::chrono::seconds(60));
  std::string allOutput();  // everything read from standard output so far
  std::string errors();     // everything read from standard error so far

 private:
  void drain(HANDLE pipe, std::string& sink, bool& done);

  HANDLE process_ = nullptr;
  HANDLE stdinWrite_ = nullptr;
  HANDLE stdoutRead_ = nullptr;
  HANDLE stderrRead_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::size_t outConsumed_ = 0;
  std::string err_;
  bool outDone_ = false;
  bool errDone_ = false;
  std::thread outThread_;
  std::thread errThread_;
};

}  // namespace varnel2::dictation::test_support
