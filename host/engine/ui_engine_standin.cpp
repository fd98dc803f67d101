// Stand-in for the UI engine: enough of an engine for the host to embed. It checks its data
// files, draws a plain board (the UI code's title, the entry-point arguments and the plug-in
// channels) into an off-screen frame, shows that frame in its view window, and reports frames the
// way a real engine does: after the frame is drawn, from the window's message loop.
//
// When UI_ENGINE_STANDIN_RECORD names a file, it appends one line per event to it so tests can
// see what the engine received and when.
#define UI_ENGINE_BUILDING
#include "ui_engine.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "win32_text.h"

namespace {

constexpr wchar_t kViewClassName[] = L"VarnelUiEngineStandinView";
// Posted by DrawFrame with the frame number in wparam; handling it from the message loop runs the
// frame callback after the frame is drawn, never inside the drawing.
constexpr UINT kMsgFrameDrawn = WM_APP + 1;

std::wstring Widen(const std::string& s) { return varnel2::win32::widenReplacing(s); }

// Every byte becomes two lower-case hex digits, so an argument with any bytes fits one record
// line; for example, UTF-8 "é" (bytes C3 A9) becomes "c3a9".
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void Record(const std::string& line) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"UI_ENGINE_STANDIN_RECORD", path, MAX_PATH);
  // A missing variable (0) or a value too long for the buffer (MAX_PATH or more) records nothing.
  if (n == 0 || n >= MAX_PATH) return;
  if (FILE* f = _wfopen(path, L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Relative data paths are taken from the directory of the program that loaded the engine.
std::wstring ResolveDataPath(const char* path) {
  std::wstring p = Widen(path ? path : "");
  // A drive letter or a leading slash or backslash marks a path as absolute; for example, "assets"
  // loaded by C:\app\host.exe resolves to C:\app\assets.
  const bool absolute =
      (p.size() >= 2 && p[1] == L':') || (!p.empty() && (p[0] == L'\\' || p[0] == L'/'));
  if (absolute) return p;
  std::wstring module(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  module.resize(n);
  size_t slash = module.find_last_of(L"\\/");
  // When the module path has no separator, the relative path comes back unchanged.
  return (slash == std::wstring::npos ? std::wstring() : module.substr(0, slash + 1)) + p;
}

// Only one ReadFile of at most 4096 bytes is made; an empty file still succeeds and yields an
// empty string.
bool ReadSmallFile(const std::wstring& path, std::string& out) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD got = 0;
  const bool ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != FALSE;
  CloseHandle(h);
  if (ok) out.assign(buf, got);
  return ok;
}

// The view's top-level window, whose visibility each frame record reports.
HWND RootOf(HWND w) { return GetAncestor(w, GA_ROOT); }

}  // namespace

struct UiPluginRegistrar {
  UiEngine* engine;
  std::string plugin;
};

struct UiEngine {
  std::string title;
  std::vector<std::string> arguments;
  std::vector<std::unique_ptr<UiPluginRegistrar>> registrars;
  std::vector<std::string> channels;
  UiFrameCallback frameCallback = nullptr;
  void* frameCallbackData = nullptr;
  // The value of frames when the callback was set; kMsgFrameDrawn fires the callback only for a
  // posted frame number above it.
  int framesAtCallbackRequest = 0;
  // Counts drawn frames from 1; each draw posts its own number.
  int frames = 0;
  HFONT font = nullptr;

  ~UiEngine() {
    if (font) DeleteObject(font);
  }
  // Deletes any earlier font first, so only one is held. It takes the message font when the
  // metrics can be read, or a zeroed LOGFONTW otherwise, and in both cases asks for 18-pixel
  // characters.
  void LoadFont() {
    if (font) DeleteObject(font);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    LOGFONTW lf{};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
      lf = metrics.lfMessageFont;
    lf.lfHeight = -18;
    font = CreateFontIndirectW(&lf);
  }
};

// Lives by value inside its UiViewController; engine points at that controller's engine, and the
// window's GWLP_USERDATA points back at this view.
struct UiView {
  HWND window = nullptr;
  HBITMAP frame = nullptr;
  int width = 0;
  int height = 0;
  UiEngine* engine = nullptr;

  void DrawFrame();
};

struct UiViewController {
  std::unique_ptr<UiEngine> engine;
  UiView view;
};

// Draws the whole board into a new off-screen bitmap the size of the view, then invalidates the
// window so WM_PAINT copies it. A view with no window or a zero size draws nothing and posts no
// frame.
void UiView::DrawFrame() {
  if (!window || width <= 0 || height <= 0) return;
  HDC screen = GetDC(window);
  HDC dc = CreateCompatibleDC(screen);
  // The previous frame bitmap is freed before each draw.
  if (frame) DeleteObject(frame);
  frame = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ oldBitmap = SelectObject(dc, frame);
  RECT all{0, 0, width, height};
  HBRUSH background = CreateSolidBrush(RGB(244, 246, 250));
  FillRect(dc, &all, background);
  DeleteObject(background);
  HGDIOBJ oldFont = SelectObject(dc, engine->font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(24, 40, 72));

  std::wstring text = Widen(engine->title) + L"\n\nEntry-point arguments (" +
                      std::to_wstring(engine->arguments.size()) + L"):\n";
  for (const std::string& a : engine->arguments) text += L"  [" + Widen(a) + L"]\n";
  text += L"\nPlug-ins (" + std::to_wstring(engine->channels.size()) + L"):\n";
  for (const std::string& c : engine->channels) text += L"  " + Widen(c) + L"\n";
  RECT box{24, 24, width - 24, height - 24};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_LEFT | DT_TOP | DT_NOPREFIX);

  SelectObject(dc, oldFont);
  SelectObject(dc, oldBitmap);
  DeleteDC(dc);
  ReleaseDC(window, screen);
  // The count rises before the post, so a callback requested after this point compares against
  // this frame's number.
  const int number = ++engine->frames;
  Record("frame " + std::to_string(number) +
         " window-visible=" + (IsWindowVisible(RootOf(window)) ? "1" : "0"));
  // FALSE skips erasing; the blit in WM_PAINT covers the whole area.
  InvalidateRect(window, nullptr, FALSE);
  PostMessageW(window, kMsgFrameDrawn, static_cast<WPARAM>(number), 0);
}

namespace {

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_NCCREATE stores the pointer, and null again after destroy clears it; each branch
  // checks it.
  auto* view = reinterpret_cast<UiView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE:
      // The view's address arrives as the creation parameter from ui_view_controller_create;
      // storing it here lets messages sent during creation find it.
      SetWindowLongPtrW(
          window, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
      break;
    case WM_ERASEBKGND: return 1;
    case WM_SIZE:
      // view->window is set only after CreateWindowExW returns, so a resize delivered during
      // creation draws nothing.
      if (view && view->window) {
        view->width = LOWORD(lparam);
        view->height = HIWORD(lparam);
        view->DrawFrame();
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      if (view && view->frame) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, view->frame);
        BitBlt(dc, 0, 0, view->width, view->height, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
      }
      EndPaint(window, &ps);
      return 0;
    }
    case kMsgFrameDrawn:
      // Only a frame drawn after the callback was set counts as its next frame.
      if (view && view->engine->frameCallback &&
          static_cast<int>(wparam) > view->engine->framesAtCallbackRequest) {
        UiFrameCallback callback = view->engine->frameCallback;
        void* data = view->engine->frameCallbackData;
        // Cleared before the call, so a callback that makes a new request keeps that request.
        view->engine->frameCallback = nullptr;  // runs once per request
        callback(data);
        Record(std::string("frame-callback window-visible-after=") +
               (IsWindowVisible(RootOf(window)) ? "1" : "0"));
      }
      return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Handle of this DLL, found from the address of ViewProc, so the class belongs to the module that
// holds the procedure and not to the host program.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ViewProc), &module);
  return module;
}

bool RegisterViewClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ViewProc;
  wc.hInstance = ThisModule();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kViewClassName;
  // A second controller finds the class already registered, which still counts as success.
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

extern "C" {

UiEngine* ui_engine_create(const UiEngineSettings* settings) {
  // Settings smaller than this header's struct are rejected. The asset path must be a directory,
  // the ICU path must exist and not be one, and the UI code library must be readable.
  if (!settings || settings->size < sizeof(UiEngineSettings)) return nullptr;
  const DWORD assets = GetFileAttributesW(ResolveDataPath(settings->asset_directory).c_str());
  const DWORD icu = GetFileAttributesW(ResolveDataPath(settings->icu_data_file).c_str());
  auto engine = std::make_unique<UiEngine>();
  if (assets == INVALID_FILE_ATTRIBUTES || !(assets & FILE_ATTRIBUTE_DIRECTORY) ||
      icu == INVALID_FILE_ATTRIBUTES || (icu & FILE_ATTRIBUTE_DIRECTORY) ||
      !ReadSmallFile(ResolveDataPath(settings->ui_code_library), engine->title)) {
    Record("engine-create failed: data files missing");
    return nullptr;
  }
  // Trailing CR and LF are trimmed, so a title file ending in a line break draws no blank line.
  while (!engine->title.empty() && (engine->title.back() == '\n' || engine->title.back() == '\r'))
    engine->title.pop_back();
  for (size_t i = 0; i < settings->argument_count; ++i) {
    // Null arguments become empty strings, so the argument count is kept.
    engine->arguments.emplace_back(settings->arguments[i] ? settings->arguments[i] : "");
    Record("arg " + Hex(engine->arguments.back()));
  }
  engine->LoadFont();
  Record("engine-create ok");
  return engine.release();
}

UiViewController* ui_view_controller_create(int width, int height, UiEngine* engine) {
  // The engine goes into a unique_ptr first, so every early return destroys it, as the header
  // promises.
  std::unique_ptr<UiEngine> owned(engine);
  if (!owned || width < 0 || height < 0 || !RegisterViewClass()) return nullptr;
  auto controller = std::make_unique<UiViewController>();
  controller->engine = std::move(owned);
  controller->view.engine = controller->engine.get();
  controller->view.width = width;
  controller->view.height = height;
  // Created without a parent; the host adopts it into its window.
  controller->view.window =
      CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, width,
                      height, HWND_MESSAGE, nullptr, ThisModule(), &controller->view);
  // The window is created as an HWND_MESSAGE child with the view's address as its creation
  // parameter; on failure the controller goes out of scope and takes the engine with it.
  if (!controller->view.window) return nullptr;
  return controller.release();
}

void ui_view_controller_destroy(UiViewController* controller) {
  if (!controller) return;
  if (controller->view.window) {
    // Clearing the user data first keeps messages sent while the window is destroyed from reaching
    // the view about to be deleted.
    SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
    DestroyWindow(controller->view.window);
  }
  if (controller->view.frame) DeleteObject(controller->view.frame);
  delete controller;
  Record("destroyed");
}

UiEngine* ui_view_controller_engine(UiViewController* controller) {
  return controller ? controller->engine.get() : nullptr;
}

UiView* ui_view_controller_view(UiViewController* controller) {
  // Null when the controller has no window.
  return controller && controller->view.window ? &controller->view : nullptr;
}

HWND ui_view_native_window(UiView* view) { return view ? view->window : nullptr; }

UiPluginRegistrar* ui_engine_plugin_registrar(UiEngine* engine, const char* plugin_name) {
  if (!engine || !plugin_name) return nullptr;
  // Each call adds a new registrar, even for a repeated name; the engine owns them all, so the
  // returned pointers live as long as the engine.
  engine->registrars.push_back(
      std::make_unique<UiPluginRegistrar>(UiPluginRegistrar{engine, plugin_name}));
  return engine->registrars.back().get();
}

void ui_plugin_registrar_add_channel(UiPluginRegistrar* registrar, const char* channel) {
  if (!registrar || !channel) return;
  // Stored as "plugin: channel"; the board shows it from the next drawn frame.
  registrar->engine->channels.push_back(registrar->plugin + ": " + channel);
  Record("plugin " + registrar->plugin + " " + channel);
}

bool ui_view_controller_handle_top_level_message(UiViewController* controller, HWND window,
                                                 UINT message, WPARAM wparam, LPARAM lparam,
                                                 LRESULT* result) {
  // The stand-in has no use for the top-level window's messages; the host handles them all.
  return false;
}

void ui_engine_reload_system_fonts(UiEngine* engine) {
  if (!engine) return;
  engine->LoadFont();
  Record("fonts-reloaded");
}

void ui_engine_set_next_frame_callback(UiEngine* engine, UiFrameCallback callback,
                                       void* user_data) {
  if (!engine) return;
  engine->frameCallback = callback;
  engine->frameCallbackData = user_data;
  // Remembers the current frame count, so a frame drawn before this request but not yet handled
  // does not fire the callback; a second call replaces the first request.
  engine->framesAtCallbackRequest = engine->frames;
}

void ui_view_controller_force_redraw(UiViewController* controller) {
  if (controller) controller->view.DrawFrame();
}

UINT ui_engine_dpi_for_monitor(HMONITOR monitor) {
  UINT x = 0, y = 0;
  // Falls back to 96 when there is no monitor, the query fails or it reports 0.
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x != 0)
    return x;
  return 96;
}

void ui_engine_resync_output_streams(void) {
  // Re-syncs the C++ streams with C stdio and clears any error state they took on while no console
  // was attached.
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
  std::clog.clear();
}

}  // extern "C"
