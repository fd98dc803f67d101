// A DLL that stands for one planted beside a program under a system library's name. Loading it
// leaves a mark beside it ("<its path>.loaded"), so a test can tell whether anything loaded it.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) int plantedProbeAnswer() { return 42; }

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size())));
    HANDLE mark = CreateFileW((path + L".loaded").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  }
  return TRUE;
}
