#pragma once
// The host's check that its own launcher started it, and the hand-over to the launcher when not.
#include <windows.h>

#include <string>

namespace varnel2::host {

// Win32 path of a process's image (at most 32768 code units), empty when it cannot be read.
std::wstring QueryProcessImagePath(HANDLE process);

// True when the parent process is the launcher of this install (or the launcher next to the
// host) and was created no later than this process. Any failing system call gives false.
bool IsParentLauncher();

// True: go on starting. False: the host must exit 0; the user has been told why, or the launcher
// has been started in its place.
bool VerifyLauncherHandoff();

}  // namespace varnel2::host
