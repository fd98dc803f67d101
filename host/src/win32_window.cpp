/*
 * Implements the host's top-level window on one window class shared by every Win32Window. The
 * constructor and destructor count objects in liveWindows. The class is registered on the first
 * Open and unregistered once no object is left and the system allows it. Open places the window
 * with PlaceWindow and passes `this` to CreateWindowExW; HostWindowProc stores that pointer on
 * WM_NCCREATE and routes later messages to the virtual HandleWindowMessage. Subclasses hook
 * creation and destruction through OnWindowCreated and OnWindowDestroyed, and both Close and
 * WM_DESTROY reach the latter.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include <string>

#include "ui_engine.h"

namespace varnel2::host {
namespace {

constexpr wchar_t kWindowClassName[] = L"Varnel2HostWindow";
constexpr int kIconResourceId = 101;
constexpr DWORD kDwmUseImmersiveDarkMode =
    20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, newer than these headers

int liveWindows = 0;
bool classRegistered = false;

void RegisterWindowClassOnce(WNDPROC proc) {
  if (classRegistered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconResourceId));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClassName;
  RegisterClassExW(&wc);
  classRegistered = true;
}

// EnableNonClientDpiScaling has to be called while WM_NCCREATE is being handled, which is where
// HostWindowProc calls this.
void EnableNonClientScaling(HWND window) {
  // Only newer systems have it; look it up instead of importing it.
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (!user32) return;
  using Fn = BOOL(WINAPI*)(HWND);
  if (auto fn = reinterpret_cast<Fn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")))) {
    fn(window);
  }
  FreeLibrary(user32);
}

}  // namespace

std::optional<WorkArea> MonitorWorkArea(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return WorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

Win32Window::Win32Window() { ++liveWindows; }

// Decrementing before Close lets the last object's Close see zero and release the class; virtual
// calls made from the destructor reach only this class's own versions.
Win32Window::~Win32Window() {
  --liveWindows;
  Close();
}

bool Win32Window::Open(std::wstring_view title, Point origin, Size size) {
  // Reopening destroys any window this object already holds.
  Close();
  RegisterWindowClassOnce(HostWindowProc);

  const HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  const Bounds b =
      PlaceWindow(origin, size, ui_engine_dpi_for_monitor(monitor), MonitorWorkArea(monitor));
  const std::wstring text(title);
  // window_ is set by HostWindowProc during creation, before this call returns, so the theme call
  // below already has the handle.
  if (!CreateWindowExW(0, kWindowClassName, text.c_str(), WS_OVERLAPPEDWINDOW, b.x, b.y, b.width,
                       b.height, nullptr, nullptr, GetModuleHandleW(nullptr), this)) {
    return false;
  }
  ApplyThemeToTitleBar(window_);
  // When OnWindowCreated refuses, the hidden window stays until Close or the destructor.
  return OnWindowCreated();
}

void Win32Window::Close() {
  // Runs before DestroyWindow and, when a window exists, runs again from WM_DESTROY, so overrides
  // must cope with being called twice.
  OnWindowDestroyed();
  if (window_) DestroyWindow(window_);
  window_ = nullptr;
  UnregisterClassWhenUnused();
}

void Win32Window::UnregisterClassWhenUnused() {
  // While a window of the class is still being destroyed the system refuses; the class then
  // stays marked registered so the next attempt (Close after DestroyWindow) releases it.
  if (liveWindows == 0 && classRegistered &&
      UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr))) {
    classRegistered = false;
  }
}

void Win32Window::EmbedChildView(HWND view) {
  childView_ = view;
  SetParent(view, window_);
  RECT client{};
  GetClientRect(window_, &client);
  MoveWindow(view, client.left, client.top, client.right - client.left, client.bottom - client.top,
             TRUE);
  SetFocus(view);
}

void Win32Window::Show() { ShowWindow(window_, SW_SHOWNORMAL); }

void Win32Window::ApplyThemeToTitleBar(HWND window) {
  DWORD lightTheme = 1;
  DWORD size = sizeof lightTheme;
  if (RegGetValueW(
          HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = lightTheme == 0;
  DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof dark);
}

LRESULT Win32Window::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Cleared first so a later Close does not destroy the window a second time.
      window_ = nullptr;
      OnWindowDestroyed();
      childView_ = nullptr;  // destroyed with the window
      UnregisterClassWhenUnused();
      if (quitWhenClosed_) PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (childView_) {
        RECT client{};
        GetClientRect(window, &client);
        MoveWindow(childView_, client.left, client.top, client.right - client.left,
                   client.bottom - client.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (childView_) SetFocus(childView_);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // The suggested rectangle is in screen coordinates with exclusive right and bottom edges:
      // {40,30,940,730} becomes 900 by 700 at (40,30).
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED: ApplyThemeToTitleBar(window); return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT CALLBACK Win32Window::HostWindowProc(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  // WM_GETMINMAXINFO can arrive before WM_NCCREATE; such messages find no pointer in GWLP_USERDATA
  // and go to DefWindowProcW below.
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    EnableNonClientScaling(window);
    // Set here so window_ is valid for every creation message handled before CreateWindowExW
    // returns.
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return self->HandleWindowMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace varnel2::host
