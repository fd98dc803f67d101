// A console helper for the launcher's process and lock tests.
//   process_helper exit <code>             exits with <code>
//   process_helper spew <bytes> <code>     writes <bytes> to stdout and stderr, exits with <code>
//   process_helper sleep <ms>              sleeps, exits 0
//   process_helper hold-lock <path> <ms>   takes the updater lock on <path>, prints "locked", holds it
//   process_helper flood <ms> <code>       writes to stdout without pause for <ms>, exits with <code>
//   process_helper load-library <name>     loads a DLL by name the usual way; exits 0 if it loaded
//   process_helper kill-after <ms> <exe>   starts <exe>; if it still runs after <ms>, ends it from
//                                          outside (TerminateProcess) and prints "killed", else
//                                          prints "exited <code>"
//   process_helper --selfcheck             a candidate launcher that never answers: sleeps 180 s
//                                          (it carries this build's release line, so promotion
//                                          takes it for a launcher of this release)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/launcher_release.h"
#include "disk/updater_lock.h"
#include "win32_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--selfcheck") {
    (void)varnel2::launcher::thisLauncherRelease();  // links the release line in
    Sleep(180000);
    return 0;
  }
  if (argc < 3) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"flood" && argc >= 4) {
    const std::vector<char> chunk(65536, 'x');
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[2]));
    while (GetTickCount64() < until) {
      if (fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) break;
    }
    fflush(stdout);
    return _wtoi(argv[3]);
  }
  if (mode == L"exit") return _wtoi(argv[2]);
  if (mode == L"load-library") return LoadLibraryW(argv[2]) ? 0 : 1;
  if (mode == L"sleep") {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"spew" && argc >= 4) {
    const std::vector<char> chunk(static_cast<std::size_t>(_wtoi(argv[2])), 'x');
    fwrite(chunk.data(), 1, chunk.size(), stdout);
    fwrite(chunk.data(), 1, chunk.size(), stderr);
    fflush(stdout);
    fflush(stderr);
    return _wtoi(argv[3]);
  }
  if (mode == L"hold-lock" && argc >= 4) {
    varnel2::launcher::RealLock lock;
    auto held = lock.tryAcquire(varnel2::win32::narrow(argv[2]), std::chrono::milliseconds(2000));
    if (!held) return 2;
    std::printf("locked\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(_wtoi(argv[3])));
    lock.release(std::move(held));
    return 0;
  }
  if (mode == L"kill-after" && argc >= 4) {
    std::wstring line = varnel2::win32::widenStrict(
        varnel2::launcher::buildWindowsCommandLine(varnel2::win32::narrow(argv[3]), {}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[3], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return 3;
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(_wtoi(argv[2]))) == WAIT_TIMEOUT) {
      TerminateProcess(pi.hProcess, 137);
      WaitForSingleObject(pi.hProcess, 30000);
      std::printf("killed\n");
    } else {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      std::printf("exited %lu\n", static_cast<unsigned long>(code));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  return 100;
}
