// The crash points of the launcher's test build (see crash_point.h).
#include <windows.h>

#include <string>

#include "crash_point.h"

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
  // Nothing after this point runs: no destructor, no flush, no unlock, as when power goes.
  TerminateProcess(GetCurrentProcess(), kCrashPointExitCode);
}

}  // namespace varnel2::launcher::test_support
