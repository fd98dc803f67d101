// Real windows on the test display: placement, size limits, DPI changes, the engine's view and
// the first-frame rule, and the window class's lifetime.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ui_engine.h"
#include "win32_host_window.h"

namespace varnel2::host {
namespace {

constexpr Point kOrigin{10, 10};
constexpr Size kSize{1640, 1040};

// Repeats Open's own lookup (the monitor nearest the origin, its DPI and its work area), so the
// expected bounds hold on whatever display and scaling the tests run under.
Bounds ExpectedBounds() {
  const HMONITOR monitor = MonitorFromPoint(POINT{kOrigin.x, kOrigin.y}, MONITOR_DEFAULTTONEAREST);
  return PlaceWindow(kOrigin, kSize, ui_engine_dpi_for_monitor(monitor), MonitorWorkArea(monitor));
}

// Turns the window rectangle's exclusive right and bottom edges into width and height, the form
// Bounds compares with its defaulted ==.
Bounds WindowBounds(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Asks the system rather than the flag in win32_window.cpp, so a refused UnregisterClassW shows
// up; the name must match kWindowClassName.
bool ClassRegistered() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  return GetClassInfoExW(GetModuleHandleW(nullptr), L"Varnel2HostWindow", &wc) != FALSE;
}

// Runs the message loop until `done` holds or about five seconds have passed.
template <typename Done>
bool PumpUntil(Done done) {
  const ULONGLONG end = GetTickCount64() + 5000;
  // Sleep(10) between drains keeps the wait from spinning.
  while (!done() && GetTickCount64() < end) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
  return done();
}

TEST(Win32Window, OpensHiddenAtTheFittedPlaceAndShowsOnRequest) {
  Win32Window window;
  // Open creates with WS_OVERLAPPEDWINDOW and no WS_VISIBLE, so the window stays hidden until
  // Show.
  ASSERT_TRUE(window.Open(L"placement", kOrigin, kSize));
  EXPECT_FALSE(IsWindowVisible(window.window()));
  EXPECT_EQ(WindowBounds(window.window()), ExpectedBounds());
  window.Show();
  EXPECT_TRUE(IsWindowVisible(window.window()));
}

TEST(Win32Window, TakesTheRectangleSuggestedOnADpiChange) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"dpi", kOrigin, kSize));
  // SendMessageW returns only after the handler has moved the window, so the bounds can be checked
  // at once.
  RECT suggested{40, 30, 40 + 900, 30 + 700};
  SendMessageW(window.window(), WM_DPICHANGED, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(WindowBounds(window.window()), (Bounds{40, 30, 900, 700}));
}

TEST(Win32Window, DestructionPostsQuitOnlyWhenAskedAndReleasesTheClass) {
  // Drains anything already queued so a WM_QUIT left from earlier cannot decide the checks below.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  {
    Win32Window quiet;
    ASSERT_TRUE(quiet.Open(L"quiet", kOrigin, kSize));
    // Destroyed behind the object's back: WM_DESTROY clears window_, and with quitWhenClosed_ left
    // false no WM_QUIT is posted.
    DestroyWindow(quiet.window());
    EXPECT_EQ(quiet.window(), nullptr);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  }
  {
    // liveWindows counts Win32Window objects, so while both live the class must survive the second
    // window's WM_DESTROY.
    Win32Window first, second;
    ASSERT_TRUE(first.Open(L"first", kOrigin, kSize));
    ASSERT_TRUE(second.Open(L"second", kOrigin, kSize));
    second.SetQuitWhenClosed(true);
    DestroyWindow(second.window());
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_TRUE(ClassRegistered()) << "still in use by the first window";
  }
  // Both destructors have run; the last Close destroys the first window and then unregisters the
  // class once no window of it remains.
  EXPECT_FALSE(ClassRegistered());
}

TEST(Win32Window, EmbeddedViewFillsTheClientAreaAndFollowsResizes) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"embed", kOrigin, Size{600, 400}));
  // Created under HWND_MESSAGE so it has no visible parent until EmbedChildView reparents it.
  HWND view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, HWND_MESSAGE,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(view, nullptr);
  window.EmbedChildView(view);
  EXPECT_EQ(GetParent(view), window.window());
  auto clientMatches = [&] {
    RECT client{}, child{};
    GetClientRect(window.window(), &client);
    GetClientRect(view, &child);
    // Client rectangles always start at 0,0, so comparing right and bottom compares sizes.
    return client.right == child.right && client.bottom == child.bottom;
  };
  EXPECT_TRUE(clientMatches());
  // WM_SIZE is sent during SetWindowPos, so the view is already resized when the call returns,
  // with no message loop.
  SetWindowPos(window.window(), nullptr, 0, 0, 500, 300,
               SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  EXPECT_TRUE(clientMatches());
}

TEST(HostWindow, ShowsOnlyAfterTheEngineDrewItsFirstFrame) {
  HostWindow window(EngineProject{"data", {"one", "two"}});
  ASSERT_TRUE(window.Open(kMainWindowTitle, kOrigin, kSize));
  ASSERT_NE(window.childView(), nullptr);
  EXPECT_EQ(GetParent(window.childView()), window.window());
  EXPECT_FALSE(IsWindowVisible(window.window())) << "visible before the first frame";
  // Showing is expected to come through dispatched messages, so the loop is pumped for up to five
  // seconds.
  EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(window.window()) != FALSE; }));
}

TEST(HostWindow, MinimumTrackingSizeIsScaledAndCappedByTheWorkArea) {
  HostWindow window(EngineProject{"data", {}});
  ASSERT_TRUE(window.Open(kMainWindowTitle, kOrigin, kSize));
  MINMAXINFO limits{};
  SendMessageW(window.window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const UINT dpi = GetDpiForWindow(window.window());
  // GetDpiForWindow gives 0 on failure; the expectation then uses the base 96 DPI.
  const Size want = MinimumTrackingSize(
      dpi ? dpi : 96,
      MonitorWorkArea(MonitorFromWindow(window.window(), MONITOR_DEFAULTTONEAREST)));
  EXPECT_EQ(limits.ptMinTrackSize.x, want.width);
  EXPECT_EQ(limits.ptMinTrackSize.y, want.height);
}

// The stand-in engine appends what happens to it to the file UI_ENGINE_STANDIN_RECORD names.
class EngineRecord {
 public:
  // A per-process name in the temp folder keeps test processes apart; the old file is deleted and
  // the variable is set before any engine is made.
  EngineRecord() {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    path_ = std::wstring(dir) + L"varnel2-engine-" + std::to_wstring(GetCurrentProcessId()) +
            L".record";
    DeleteFileW(path_.c_str());
    SetEnvironmentVariableW(L"UI_ENGINE_STANDIN_RECORD", path_.c_str());
  }
  ~EngineRecord() {
    SetEnvironmentVariableW(L"UI_ENGINE_STANDIN_RECORD", nullptr);
    DeleteFileW(path_.c_str());
  }
  // Reads the whole record in binary; an absent file gives an empty string.
  std::string Text() const {
    std::string text;
    if (FILE* f = _wfopen(path_.c_str(), L"rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

 private:
  std::wstring path_;
};

TEST(HostWindow, ForwardsFontChangesAndReleasesTheEngineWhenTheWindowIsDestroyed) {
  EngineRecord record;
  HostWindow window(EngineProject{"data", {}});
  ASSERT_TRUE(window.Open(kMainWindowTitle, kOrigin, kSize));
  SendMessageW(window.window(), WM_FONTCHANGE, 0, 0);
  // Read right after the synchronous SendMessageW, so the line must already be written by then.
  EXPECT_NE(record.Text().find("fonts-reloaded\n"), std::string::npos);
  DestroyWindow(window.window());
  EXPECT_NE(record.Text().find("destroyed\n"), std::string::npos)
      << "engine still alive after WM_DESTROY";
}

TEST(HostWindow, FailsToOpenWithoutTheUiCodeAndLeavesNoWindow) {
  HWND created = nullptr;
  {
    HostWindow window(EngineProject{"no-such-data", {}});
    EXPECT_FALSE(window.Open(kMainWindowTitle, kOrigin, kSize));
    // Open has failed, yet the handle is kept to check afterwards that the destructor's Close
    // destroyed the window.
    created = window.window();
    ASSERT_NE(created, nullptr) << "the window is made before the engine";
    EXPECT_FALSE(IsWindowVisible(created));
  }
  EXPECT_FALSE(IsWindow(created));
}

TEST(MulDivRounded, AgreesWithTheSystem) {
  const int values[][3] = {{1640, 96, 96}, {1640, 144, 96},   {800, 120, 96}, {800, 97, 96},
                           {-7, 3, 2},     {7, -3, 2},        {5, 1, 2},      {-5, 1, 2},
                           {1, 1, 0},      {2000000000, 2, 1}};
  // Covers rounding ties of both signs, a zero divisor and an overflowing product, where both
  // sides give -1.
  for (const auto& v : values)
    EXPECT_EQ(MulDivRounded(v[0], v[1], v[2]), MulDiv(v[0], v[1], v[2]))
        << v[0] << "*" << v[1] << "/" << v[2];
}

}  // namespace
}  // namespace varnel2::host
