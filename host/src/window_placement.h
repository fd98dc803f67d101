#pragma once
// Where the main window opens and how small it may be dragged, as plain arithmetic so every case
// can be checked without a display.
#include <optional>

namespace varnel2::host {

struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};
struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};
struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline constexpr int kBaseDpi = 96;
inline constexpr Point kMainWindowOrigin{10, 10};
inline constexpr Size kMainWindowSize{1640, 1040};
inline constexpr Size kMinimumTrackingSize{1640, 800};

// Scales a logical rectangle to `dpi` (truncating toward zero) and, when the monitor's work area
// is known, shrinks it to fit and moves it inside.
Bounds PlaceWindow(Point origin, Size size, unsigned dpi, std::optional<WorkArea> workArea);

// The smallest size the user can drag the window to at `dpi`, never larger than the work area.
Size MinimumTrackingSize(unsigned dpi, std::optional<WorkArea> workArea);

// a * b / c rounded half away from zero; -1 when c is 0 or the result does not fit (the system's
// MulDiv contract).
int MulDivRounded(int a, int b, int c);

}  // namespace varnel2::host
