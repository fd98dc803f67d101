// Test helper: sets up the worker's protocol channel, then writes to standard output in every
// way a library might. Only the protocol line may arrive on the real standard output.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <iostream>

#include "win32_worker_io.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (!varnel2::dictation::SetUpProtocolChannel()) return 3;
  std::printf("printf text\n");
  std::fflush(stdout);
  std::cout << "stream text" << std::endl;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "handle text\n", 12, &written, nullptr);
  _write(1, "descriptor text\n", 16);
  varnel2::dictation::WriteProtocolLine("protocol line");
  return 0;
}
