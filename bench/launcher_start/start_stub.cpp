// The baseline of the start benchmark: a GUI program that does nothing but start
// <its folder>\app\<version>\varnel2.exe detached, the way the launcher does, and exit.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring dir(self, n);
  dir.resize(dir.rfind(L'\\'));
  wchar_t version[64];
  if (!GetEnvironmentVariableW(L"VARNEL2_BENCH_VERSION", version, 64)) return 3;
  const std::wstring versionDir = dir + L"\\app\\" + version;
  const std::wstring exe = versionDir + L"\\varnel2.exe";
  std::wstring line = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, versionDir.c_str(), &si, &pi)) {
    return 2;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
