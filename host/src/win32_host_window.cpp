/*
 * Builds the UI engine from an EngineProject and hosts its view inside the main window. On window
 * creation it creates a view controller sized to the client area, registers the plug-ins in a
 * fixed order, embeds the native view, and defers Show until the engine reports its first frame.
 * Incoming messages first get a minimum tracking size, then go to the controller, and any message
 * the controller declines falls through to Win32Window. The controller is released when the window
 * is destroyed and again in the destructor.
 */
#include "win32_host_window.h"

#include <utility>
#include <vector>

#include "ui_plugins.h"

namespace varnel2::host {
namespace {

// Pairs the name the registrar is requested under with the export that fills that registrar.
struct PluginEntry {
  const char* registrationName;
  void (*registerWith)(UiPluginRegistrar*);
};

// Registration order matters to the UI code: it looks the plug-ins up in this order at start.
constexpr PluginEntry kPlugins[] = {
    {"file_drop", file_drop_plugin_register},
    {"file_selector", file_selector_plugin_register},
    {"secure_storage", secure_storage_plugin_register},
    {"audio_recorder", audio_recorder_plugin_register},
    {"screen_info", screen_info_plugin_register},
    {"url_opener", url_opener_plugin_register},
    {"window_manager", window_manager_plugin_register},
};

// The settings hold c_str pointers into these locals and into project's strings, so those pointers
// are valid only until this function returns.
UiEngine* CreateEngine(const EngineProject& project) {
  const std::string assets = project.AssetDirectory();
  const std::string icu = project.IcuDataFile();
  const std::string uiCode = project.UiCodeLibrary();
  std::vector<const char*> arguments;
  for (const std::string& a : project.arguments) arguments.push_back(a.c_str());
  UiEngineSettings settings{};
  settings.size = sizeof settings;
  settings.asset_directory = assets.c_str();
  settings.icu_data_file = icu.c_str();
  settings.ui_code_library = uiCode.c_str();
  settings.entry_point = "";
  settings.argument_count = arguments.size();
  settings.arguments = arguments.data();
  return ui_engine_create(&settings);
}

}  // namespace

HostWindow::HostWindow(EngineProject project) : project_(std::move(project)) {}

HostWindow::~HostWindow() { controller_.reset(); }

bool HostWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;
  RECT client{};
  GetClientRect(window(), &client);
  // The view takes the client area's pixel size, for example right 1280 minus left 0 gives a width
  // of 1280.
  controller_.reset(ui_view_controller_create(client.right - client.left,
                                              client.bottom - client.top, CreateEngine(project_)));
  UiEngine* engine = controller_ ? ui_view_controller_engine(controller_.get()) : nullptr;
  UiView* view = controller_ ? ui_view_controller_view(controller_.get()) : nullptr;
  // Returning false reports a failed creation to Win32Window; without both an engine and a view
  // there is nothing to embed.
  if (!engine || !view) return false;

  // Each plug-in receives the registrar for its own name, in kPlugins order.
  for (const PluginEntry& plugin : kPlugins)
    plugin.registerWith(ui_engine_plugin_registrar(engine, plugin.registrationName));
  EmbedChildView(ui_view_native_window(view));
  // Shown only once there is something to show: no empty frame flashes up before the first frame.
  ui_engine_set_next_frame_callback(
      engine, [](void* self) { static_cast<HostWindow*>(self)->Show(); }, this);
  ui_view_controller_force_redraw(controller_.get());
  return true;
}

// Resetting an already empty pointer does nothing, so the later reset in the destructor is
// harmless.
void HostWindow::OnWindowDestroyed() { controller_.reset(); }

LRESULT HostWindow::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The default processing fills MINMAXINFO first, and only ptMinTrackSize is then overwritten, so
  // the other limits stay as the system set them.
  if (message == WM_GETMINMAXINFO) {
    const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
    UINT dpi = GetDpiForWindow(window);
    // GetDpiForWindow returns 0 on failure, so the minimum size falls back to kBaseDpi.
    if (dpi == 0) dpi = kBaseDpi;
    const Size minimum = MinimumTrackingSize(
        dpi, MonitorWorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)));
    auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
    limits->ptMinTrackSize = POINT{minimum.width, minimum.height};
    return result;
  }
  if (controller_) {
    LRESULT result = 0;
    // When the controller handles a message, its result is returned and neither the font reload
    // nor the base class runs.
    if (ui_view_controller_handle_top_level_message(controller_.get(), window, message, wparam,
                                                    lparam, &result)) {
      return result;
    }
    if (message == WM_FONTCHANGE)
      ui_engine_reload_system_fonts(ui_view_controller_engine(controller_.get()));
  }
  return Win32Window::HandleWindowMessage(window, message, wparam, lparam);
}

}  // namespace varnel2::host
