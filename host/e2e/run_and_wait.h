#pragma once
// Starts a program with an exact command line and returns its exit code (-1 when it cannot start).
#include <windows.h>

#include <string>

inline int RunAndWait(const std::wstring& program, std::wstring commandLine,
                      const wchar_t* workingDirectory) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingDirectory, &startup, &started)) {
    return -1;
  }
  CloseHandle(started.hThread);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hProcess);
  return static_cast<int>(code);
}
