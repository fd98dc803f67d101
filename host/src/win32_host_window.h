#pragma once
// The main window: embeds the UI engine's view, registers the UI plug-ins, and shows itself once
// the engine has drawn its first frame.
#include <memory>

#include "engine_project.h"
#include "ui_engine.h"
#include "win32_window.h"

namespace varnel2::host {

inline constexpr wchar_t kMainWindowTitle[] = L"Varnel2 - Board";

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(EngineProject project);
  ~HostWindow() override;

 protected:
  LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;

 private:
  struct ControllerDeleter {
    void operator()(UiViewController* c) const { ui_view_controller_destroy(c); }
  };

  EngineProject project_;
  std::unique_ptr<UiViewController, ControllerDeleter> controller_;
};

}  // namespace varnel2::host
