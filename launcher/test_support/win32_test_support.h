// Helpers for the tests that run against the real file system under Windows or Wine.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "disk/win32_updater_fs.h"
#include "win32_text.h"

namespace varnel2::launcher::test_support {

inline std::string toUtf8(const std::wstring& w) { return win32::narrow(w); }

// A fresh directory below the temporary folder, removed with everything in it at the end.
// Never put a link in it: under Wine a delete through a link reaches the link's target.
class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    path_ = toUtf8(std::wstring(temp, n)) + "varnel2-test-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    RealUpdaterFs::instance().deleteEntity(path_, true);
    RealUpdaterFs::instance().createDirectoryIfAbsent(path_);
  }
  ~ScratchDir() {
    try {
      RealUpdaterFs::instance().deleteEntity(path_, true);
    } catch (...) {
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder (on drive C:, where the drive root is no link) holding the directory links that the
// ctest fixture made from the Linux side, or empty when the tests run without that fixture.
inline std::string reparseFixture() {
  const char* dir = std::getenv("VARNEL2_REPARSE_FIXTURE");
  if (!dir || !*dir) return {};
  std::string out = dir;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace varnel2::launcher::test_support
