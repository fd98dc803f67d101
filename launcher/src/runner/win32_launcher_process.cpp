#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "base/command_line.h"
#include "runner/launcher_process.h"
#include "win32_text.h"
#include "win32_unique_handle.h"

namespace varnel2::launcher {

namespace {

[[noreturn]] void throwLastError(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

using Handle = win32::KernelHandle;

std::wstring commandLineFor(const std::string& executable,
                            const std::vector<std::string>& arguments) {
  return win32::widenStrict(buildWindowsCommandLine(executable, arguments));
}

enum class Drained { closed, empty, more };

// Reads and discards what the pipe holds, without blocking and at most kDrainBudget bytes per
// call, so a child that writes without pause cannot keep the caller from its time limit.
Drained drainSome(HANDLE pipe) {
  constexpr std::size_t kDrainBudget = 65536;
  char buffer[4096];
  for (std::size_t taken = 0; taken < kDrainBudget;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return Drained::closed;
    if (available == 0) return Drained::empty;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
        got == 0) {
      return Drained::closed;
    }
    taken += got;
  }
  return Drained::more;
}

std::uint64_t creationTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessIdentity currentProcessIdentity() {
  // GetCurrentProcess is a pseudo handle with every access right: nothing to open or close.
  return ProcessIdentity{GetCurrentProcessId(), creationTimeOf(GetCurrentProcess())};
}

void waitForProcessEnd(const ProcessIdentity& who, std::chrono::milliseconds limit) {
  // SYNCHRONIZE for the wait, PROCESS_QUERY_LIMITED_INFORMATION for GetProcessTimes; both are
  // granted on a process of the same user. Under Wine the open may succeed for a process that
  // has ended: the creation time and the wait, not the open, decide.
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, who.pid));
  if (!process) return;
  if (creationTimeOf(process.get()) != who.createdAt) return;  // the id was reused
  (void)WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
}

void startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory) {
  const std::wstring exe = win32::widenStrict(executable);
  std::wstring line = commandLineFor(executable, arguments);
  const std::wstring dir = win32::widenStrict(workingDirectory);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The executable is named explicitly so nothing is looked up on the search path.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, dir.c_str(), &si, &pi)) {
    throwLastError("CreateProcessW");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

std::optional<int> runChildWithLimit(const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds limit) {
  const std::wstring exe = win32::widenStrict(executable);
  std::wstring line = commandLineFor(executable, arguments);

  // One pipe takes both output streams; only its write end is inheritable.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) throwLastError("CreatePipe");
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get() == INVALID_HANDLE_VALUE ? nullptr : nul.get();
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    throwLastError("CreateProcessW");
  }
  const auto created = std::chrono::steady_clock::now();
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  writeEnd.reset();  // our copy: the pipe closes when the child (and its heirs) are done

  Drained pipe = Drained::empty;
  for (;;) {
    if (pipe != Drained::closed) pipe = drainSome(readEnd.get());
    // Output still waiting: only look whether the child ended, then read on.
    const DWORD waited = WaitForSingleObject(process.get(), pipe == Drained::more ? 0 : 20);
    if (waited == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() - created >= limit) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return std::nullopt;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) throwLastError("GetExitCodeProcess");
  return static_cast<int>(code);
}

}  // namespace varnel2::launcher
