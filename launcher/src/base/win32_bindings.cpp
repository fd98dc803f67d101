/*
 * Implements RealWin32Facade by binding each Win32 function from its system library on first use
 * and converting the UTF-8 arguments to UTF-16, paths strictly and display text with replacement
 * characters.
 */
#include "base/win32_bindings.h"

#include <windows.h>

#include <stdexcept>

#include "base/win32_system_libraries.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

// A path must reach Win32 exactly as judged: refuse what would be altered or cut short.
std::wstring pathToWide(const std::string& path) {
  auto wide = win32::tryWiden(path);
  if (!wide) throw std::invalid_argument("path is not valid UTF-8 or holds a NUL character");
  return std::move(*wide);
}

// Text for the user is shown even when damaged.
std::wstring displayToWide(const std::string& text) { return win32::widenReplacing(text); }

// slot caches the function pointer; a failed bind throws and leaves slot null, so the next call
// tries again.
void* bind(void*& slot, const wchar_t* dll, const char* name) {
  if (slot == nullptr) {
    HMODULE module = static_cast<HMODULE>(loadSystemLibrary(dll));
    if (module == nullptr)
      throw std::runtime_error(std::string("cannot load the library for ") + name);
    FARPROC proc = GetProcAddress(module, name);
    if (proc == nullptr) throw std::runtime_error(std::string("cannot find ") + name);
    slot = reinterpret_cast<void*>(proc);
  }
  return slot;
}

}  // namespace

int RealWin32Facade::messageBox(const std::string& title, const std::string& text) {
  using Fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto fn = reinterpret_cast<Fn>(bind(messageBoxW_, L"user32.dll", "MessageBoxW"));
  const std::wstring body = displayToWide(text);
  const std::wstring caption = displayToWide(title);
  // MessageBoxW takes the body before the caption, so text and title swap places here.
  return fn(nullptr, body.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

std::uint32_t RealWin32Facade::getFileAttributes(const std::string& path) {
  using Fn = DWORD(WINAPI*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(bind(getFileAttributesW_, L"kernel32.dll", "GetFileAttributesW"));
  // Converted after binding, so an invalid path throws before Win32 is called.
  const std::wstring wide = pathToWide(path);
  return static_cast<std::uint32_t>(fn(wide.c_str()));
}

}  // namespace varnel2::launcher
