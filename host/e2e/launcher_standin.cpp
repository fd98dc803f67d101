// Stand-in for varnel2-launcher.exe in the host's end-to-end tests, placed at the root of a test
// install (or beside the host). It appends its command line and working directory to
// "varnel2-launcher.calls" beside itself, then, like the launcher, starts app\<release>\varnel2.exe
// (or the varnel2.exe beside it) with the arguments it was given (its raw command line after the
// program name) and stays alive while the host runs. Its exit code is the host's. With
// VARNEL2_LAUNCHER_STANDIN_RECORD_ONLY set it only records.
#include <windows.h>

#include <cstdio>
#include <string>

#include "run_and_wait.h"
#include "win32_text.h"
#include "varnel2_build_config.h"

namespace {

std::string Utf8(const std::wstring& w) { return varnel2::win32::narrow(w); }

// What follows the program name, split the way the system splits the first argument.
std::wstring ArgumentsTail(const wchar_t* commandLine) {
  const wchar_t* p = commandLine;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  return p;
}

}  // namespace

int wmain() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::wstring root = self.substr(0, self.find_last_of(L'\\'));
  std::wstring cwd(32768, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  if (FILE* f = _wfopen((root + L"\\varnel2-launcher.calls").c_str(), L"ab")) {
    std::fprintf(f, "%s\t%s\n", Utf8(GetCommandLineW()).c_str(), Utf8(cwd).c_str());
    std::fclose(f);
  }
  if (GetEnvironmentVariableW(L"VARNEL2_LAUNCHER_STANDIN_RECORD_ONLY", nullptr, 0) != 0) return 0;

  std::wstring versionDir = root;
  if (GetFileAttributesW((root + L"\\varnel2.exe").c_str()) == INVALID_FILE_ATTRIBUTES) {
    versionDir += L"\\app\\" VARNEL2_RELEASE_VERSION;
  }
  const std::wstring host = versionDir + L"\\varnel2.exe";
  const int code =
      RunAndWait(host, L"\"" + host + L"\"" + ArgumentsTail(GetCommandLineW()), versionDir.c_str());
  if (code == -1)
    std::fprintf(stderr, "launcher stand-in: cannot start %ls (error %lu)\n", host.c_str(),
                 GetLastError());
  return code;
}
