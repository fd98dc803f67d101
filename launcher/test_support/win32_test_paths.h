// Test support: build-tree paths handed to Windows tests as Unix paths, seen through Wine's Z:.
#pragma once

#include <windows.h>

#include <string>

#include "win32_text.h"

namespace varnel2::launcher::test_support {

inline std::string winPath(std::string unixPath) {
  for (char& c : unixPath) {
    if (c == '/') c = '\\';
  }
  return "Z:" + unixPath;
}

// A fresh, empty directory under the temp folder whose name holds a blank and non-ASCII letters.
// Process ids are reused, so a name already taken by an earlier run is skipped.
inline std::string freshTempDir(const std::string& tag) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  static int counter = 0;
  for (;;) {
    const std::string dir = win32::narrow(std::wstring(buf, n)) + "varnel2 " + tag + " \xC3\xA9" +
                            std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
    if (CreateDirectoryW(win32::widenStrict(dir).c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return dir;
  }
}

}  // namespace varnel2::launcher::test_support
