// Test driver for the host's end-to-end tests: looks at windows the way a user sees them (visible,
// where, with which texts) and starts a program with an exact UTF-16 command line.
//   window_probe wait-visible <title> <timeout-ms>   prints "x y width height" of the window
//   window_probe box-text <title> <timeout-ms>       activates a visible message box and prints its
//                                                    texts, one a line
//   window_probe close <title>                       asks the window to close (WM_CLOSE)
//   window_probe start <program> <hex>               runs <program> with the command line
//       "<program>" followed by the UTF-16LE code units given in hex; exits with its exit code
// Exit code 1: not found in time or bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "run_and_wait.h"
#include "win32_text.h"

namespace {

void PrintUtf8Line(const std::wstring& w) {
  std::string s = varnel2::win32::narrow(w) + '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written,
            nullptr);
}

template <typename Find>
HWND WaitFor(Find find, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (HWND w = find()) return w;
    if (GetTickCount64() >= end) return nullptr;
    Sleep(50);
  }
}

BOOL CALLBACK CollectStaticText(HWND child, LPARAM out) {
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  if (_wcsicmp(cls, L"Static") == 0) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(child)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(child, text.data(), static_cast<int>(text.size()))));
    if (!text.empty()) reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
  }
  return TRUE;
}

int Start(const wchar_t* program, const wchar_t* hex) {
  std::wstring commandLine = L"\"" + std::wstring(program) + L"\"";
  const size_t n = wcslen(hex);
  if (n % 4 != 0) return 1;
  for (size_t i = 0; i < n; i += 4) {
    auto byte = [&](size_t at) {
      return static_cast<unsigned>(std::wcstoul(std::wstring(hex + at, 2).c_str(), nullptr, 16));
    };
    commandLine += static_cast<wchar_t>(byte(i) | (byte(i + 2) << 8));
  }
  const int code = RunAndWait(program, commandLine, nullptr);
  return code == -1 ? 1 : code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  const std::wstring command = argv[1];
  const wchar_t* title = argv[2];
  const DWORD timeout = argc > 3 ? static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) : 0;

  if (command == L"wait-visible") {
    HWND w = WaitFor(
        [&] {
          HWND h = FindWindowW(nullptr, title);
          return h && IsWindowVisible(h) ? h : nullptr;
        },
        timeout);
    if (!w) return 1;
    RECT r{};
    GetWindowRect(w, &r);
    PrintUtf8Line(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
                  std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top));
    return 0;
  }
  if (command == L"box-text") {
    HWND box = WaitFor(
        [&] {
          HWND h = FindWindowW(L"#32770", title);
          return h && IsWindowVisible(h) ? h : nullptr;
        },
        timeout);
    if (!box) return 1;
    // Key presses go to the active window, and a box shown by a process in the background is not
    // always made active (no window manager runs on the test display): activate it, as a user's
    // click would.
    WaitFor(
        [&] {
          if (GetForegroundWindow() == box) return box;
          SetForegroundWindow(box);
          return HWND{};
        },
        2000);
    std::vector<std::wstring> texts;
    EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&texts));
    for (const std::wstring& t : texts) PrintUtf8Line(t);
    return 0;
  }
  if (command == L"close") {
    HWND w = FindWindowW(nullptr, title);
    return w && PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (command == L"start" && argc > 3) return Start(argv[2], argv[3]);
  return 1;
}
