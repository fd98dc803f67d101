// Test support: build-tree paths handed to Windows tests as Unix paths, seen through Wine's Z:.
#pragma once

#include <windows.h>

#include <string>

#include "win32_text.h"

namespace varnel2::testing {

inline std::string winPath(std::string unixPath) {
  for (char& c : unixPath) {
    if (c == '/') c = '\\';
  }
  return "Z:" + unixPath;
}

// A fresh, empty directory under the temp folder whose name holds a blank and non-ASCII letters.
inline std::string freshTempDir(const std::string& tag) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  static int counter = 0;
  const std::string dir = narrow(std::wstring(buf, n)) + "varnel2 " + tag + " \xC3\xA9" +
                          std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  CreateDirectoryW(widenStrict(dir).c_str(), nullptr);
  return dir;
}

}  // namespace varnel2::testing
