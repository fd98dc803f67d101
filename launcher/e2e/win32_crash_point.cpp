// The crash points of the launcher's test build (see crash_point.h).
#include <windows.h>

#include <string>

#include "base/crash_point.h"

namespace varnel2::launcher::test_support {
namespace {

// Read once: the point this process is to end at, empty for none.
const std::wstring& chosenPoint() {
  static const std::wstring point = [] {
    wchar_t buf[256];
    const DWORD n = GetEnvironmentVariableW(L"VARNEL2_CRASH_POINT", buf, 256);
    return n > 0 && n < 256 ? std::wstring(buf, n) : std::wstring();
  }();
  return point;
}

}  // namespace

void crashPointReached(std::string_view point) {
  const std::wstring& chosen = chosenPoint();
  if (chosen.empty() || chosen.size() != point.size()) return;
  for (std::size_t i = 0; i < point.size(); ++i) {
    if (chosen[i] != static_cast<wchar_t>(static_cast<unsigned char>(point[i]))) return;
  }
  // A detached copy (a promotion handed off to a version's launcher) has no parent to read its
  // exit code: it names the point in the file VARNEL2_CRASH_RECORD names, if any, first.
  wchar_t record[1024];
  const DWORD n = GetEnvironmentVariableW(L"VARNEL2_CRASH_RECORD", record, 1024);
  if (n > 0 && n < 1024) {
    HANDLE h = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const std::string line = std::string(point) + "\n";
      DWORD written = 0;
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(h);
    }
  }
  // Nothing after this point runs: no destructor, no flush, no unlock, as when power goes.
  TerminateProcess(GetCurrentProcess(), kCrashPointExitCode);
}

}  // namespace varnel2::launcher::test_support
