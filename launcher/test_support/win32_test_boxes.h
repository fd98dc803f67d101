// Test support: finds a message box shown by a given process, reads its caption and text from the
// real window, and closes it with its OK button.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "win32_text.h"

namespace varnel2::launcher::test_support {

struct ShownBox {
  std::string title;
  std::string body;
};

namespace detail {
struct BoxSearch {
  DWORD pid;
  HWND found = nullptr;
};

inline BOOL CALLBACK findBox(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  if (owner == search->pid && IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770") {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

inline std::wstring textOf(HWND hwnd) {
  const LRESULT n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT got =
      SendMessageW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

inline BOOL CALLBACK findText(HWND child, LPARAM param) {
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  if (_wcsicmp(cls, L"Static") == 0) {
    const std::wstring text = textOf(child);
    if (!text.empty()) {
      *reinterpret_cast<std::wstring*>(param) = text;
      return FALSE;
    }
  }
  return TRUE;
}
}  // namespace detail

// Waits up to `timeoutMs` for a box of process `pid`; reads it and presses OK.
inline std::optional<ShownBox> readAndCloseBox(DWORD pid, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < deadline) {
    detail::BoxSearch search{pid};
    EnumWindows(detail::findBox, reinterpret_cast<LPARAM>(&search));
    if (search.found) {
      Sleep(100);  // let the box finish laying out its text
      ShownBox box;
      box.title = win32::narrow(detail::textOf(search.found));
      std::wstring body;
      EnumChildWindows(search.found, detail::findText, reinterpret_cast<LPARAM>(&body));
      box.body = win32::narrow(body);
      PostMessageW(search.found, WM_COMMAND, IDOK, 0);
      return box;
    }
    Sleep(50);
  }
  return std::nullopt;
}

}  // namespace varnel2::launcher::test_support
