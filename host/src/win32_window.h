#pragma once
// A top-level window that opens at a DPI-aware place fitted to its monitor's work area, hosts
// one child view, and follows the user's light or dark app theme in its title bar.
#include <windows.h>

#include <optional>
#include <string_view>

#include "window_placement.h"

namespace varnel2::host {

// The work area of a monitor, or none when the system cannot tell.
[[nodiscard]] std::optional<WorkArea> MonitorWorkArea(HMONITOR monitor);

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden; false when it cannot be created or OnWindowCreated refuses.
  bool Open(std::wstring_view title, Point origin, Size size);
  void Close();
  void EmbedChildView(HWND view);
  void SetQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }
  void Show();

  HWND window() const { return window_; }
  HWND childView() const { return childView_; }

  static void ApplyThemeToTitleBar(HWND window);

 protected:
  virtual LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}

 private:
  static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static void UnregisterClassWhenUnused();

  HWND window_ = nullptr;
  HWND childView_ = nullptr;
  bool quitWhenClosed_ = false;
};

}  // namespace varnel2::host
