/*
 * Decides at start-up whether the host's parent process is its launcher, and otherwise hands over
 * to the launcher or tells the user why it cannot. IsParentLauncher finds the parent id in a
 * process snapshot and opens the parent. It reads the parent's image path and creation time, then
 * compares the path, ignoring case, with the launcher in the resolved install folder and with the
 * one beside the host. VerifyLauncherHandoff accepts that result at once. Otherwise it collects
 * HandoffInputs and lets DecideHandoff choose, then either shows an error or starts the launcher,
 * returning false in both cases.
 */
#include "win32_launcher_handoff.h"

#include <tlhelp32.h>

#include "launcher_handoff.h"
#include "win32_unique_handle.h"

namespace varnel2::host {
namespace {

bool EqualsOrdinalIgnoreCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

void ShowError(std::wstring_view message) {
  MessageBoxW(nullptr, std::wstring(message).c_str(), std::wstring(kMessageBoxTitle).c_str(),
              MB_ICONERROR);
}

// Walks the snapshot to this process's own entry; a parent id of 0 counts as not found.
bool ParentProcessId(DWORD& parentId) {
  win32::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parentId = entry.th32ParentProcessID;
      return parentId != 0;
    }
  }
  return false;
}

bool CreationTime(HANDLE process, FILETIME& created) {
  FILETIME exited, kernel, user;
  return GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
}

}  // namespace

std::wstring QueryProcessImagePath(HANDLE process) {
  // QueryFullProcessImageNameW takes the buffer's capacity in size and leaves there the length
  // written without the terminator, which the resize keeps.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}

bool IsParentLauncher() {
  const std::wstring hostPath = QueryProcessImagePath(GetCurrentProcess());
  if (hostPath.empty()) return false;
  DWORD parentId = 0;
  if (!ParentProcessId(parentId)) return false;

  std::wstring parentPath;
  {
    // The inner block closes the parent handle as soon as its path and creation time have been
    // read.
    win32::KernelHandle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId));
    if (!parent) return false;
    parentPath = QueryProcessImagePath(parent.get());
    // A process id can be reused: a parent created after the host cannot have started it.
    FILETIME parentCreated, hostCreated;
    if (!CreationTime(parent.get(), parentCreated) ||
        !CreationTime(GetCurrentProcess(), hostCreated))
      return false;
    // Equal creation times are accepted; only a parent created strictly later is refused.
    if (CompareFileTime(&parentCreated, &hostCreated) > 0) return false;
  }
  if (parentPath.empty()) return false;

  const std::wstring installLauncher = JoinPath(ResolveLauncherDir(hostPath), kLauncherFileName);
  const std::wstring besideLauncher = JoinPath(ParentDirectory(hostPath), kLauncherFileName);
  return EqualsOrdinalIgnoreCase(parentPath, installLauncher) ||
         EqualsOrdinalIgnoreCase(parentPath, besideLauncher);
}

bool VerifyLauncherHandoff() {
  if (IsParentLauncher()) return true;

  const std::wstring hostPath = QueryProcessImagePath(GetCurrentProcess());
  const std::wstring launcherPath = JoinPath(ResolveLauncherDir(hostPath), kLauncherFileName);
  HandoffInputs inputs;
  inputs.hostImagePath = hostPath;
  inputs.commandLine = GetCommandLineW();
  if (!hostPath.empty()) {
    // A folder standing at the launcher path does not count as the launcher.
    const DWORD attributes = GetFileAttributesW(launcherPath.c_str());
    inputs.launcherIsFile =
        attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  switch (DecideHandoff(inputs)) {
    case HandoffAction::kShowCannotVerify: ShowError(kMessageCannotVerify); return false;
    case HandoffAction::kShowLauncherMissing: ShowError(kMessageLauncherMissing); return false;
    case HandoffAction::kStartLauncher: break;
  }

  // Kept in a writable string, since CreateProcessW may change the command-line buffer in place.
  std::wstring commandLine = LauncherCommandLine(launcherPath);
  const std::wstring workingDirectory(ParentDirectory(launcherPath));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(launcherPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     workingDirectory.c_str(), &startup, &started)) {
    // The launcher takes over; the host neither waits for it nor watches it.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  } else {
    ShowError(kMessageCannotStart);
  }
  // Even a launcher that started ends in false, so the host exits and leaves the run to it.
  return false;
}

}  // namespace varnel2::host
