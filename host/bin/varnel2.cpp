// varnel2.exe: the app host.
#include <windows.h>

#include "win32_host_entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return varnel2::host::RunHost(); }
