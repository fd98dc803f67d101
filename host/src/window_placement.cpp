/*
 * Pure arithmetic for window placement. PlaceWindow scales the logical rectangle by dpi/96,
 * truncating, then fits each axis into the work area with FitSpan. MinimumTrackingSize scales with
 * MulDivRounded and caps each side at the work area.
 */
#include "window_placement.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace varnel2::host {
namespace {

// Fits [pos, pos + length) into [low, high): shorter than the span, then pulled back inside.
void FitSpan(int& pos, int& length, int low, int high) {
  length = std::min(length, high - low);
  // Length is capped before moving, so pos 10 with length 1040 in [0,1040) ends at pos 0.
  if (pos + length > high) pos = high - length;
  pos = std::max(pos, low);
}

}  // namespace

Bounds PlaceWindow(Point origin, Size size, unsigned dpi, std::optional<WorkArea> workArea) {
  const double scale = static_cast<double>(dpi) / kBaseDpi;
  Bounds b{static_cast<int>(origin.x * scale), static_cast<int>(origin.y * scale),
           static_cast<int>(size.width * scale), static_cast<int>(size.height * scale)};
  if (workArea) {
    FitSpan(b.x, b.width, workArea->left, workArea->right);
    FitSpan(b.y, b.height, workArea->top, workArea->bottom);
  }
  return b;
}

Size MinimumTrackingSize(unsigned dpi, std::optional<WorkArea> workArea) {
  const int d = static_cast<int>(dpi);
  Size s{MulDivRounded(kMinimumTrackingSize.width, d, kBaseDpi),
         MulDivRounded(kMinimumTrackingSize.height, d, kBaseDpi)};
  if (workArea) {
    s.width = std::min(s.width, workArea->right - workArea->left);
    s.height = std::min(s.height, workArea->bottom - workArea->top);
  }
  return s;
}

int MulDivRounded(int a, int b, int c) {
  if (c == 0) return -1;
  // The 64-bit product of two ints cannot overflow; 2000000000*2 is caught afterwards by the range
  // check.
  const std::int64_t num = static_cast<std::int64_t>(a) * b;
  std::int64_t q = num / c;
  // For 3*1/2: q is 1 and the remainder 1, and 2 >= 2, so the result is 2. For 800*97/96: the
  // remainder is 32, and 64 < 96, so the result stays 808.
  const std::int64_t r = num % c;
  // Round half away from zero: compare twice the remainder with the divisor.
  if (2 * (r < 0 ? -r : r) >= (c < 0 ? -static_cast<std::int64_t>(c) : c))
    q += ((num < 0) != (c < 0)) ? -1 : 1;
  if (q > INT_MAX || q < INT_MIN) return -1;
  return static_cast<int>(q);
}

}  // namespace varnel2::host
