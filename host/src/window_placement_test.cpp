/*
 * Checks the placement arithmetic case by case against hand-worked numbers, using tables whose
 * failure messages name the case and the values obtained.
 */
#include "window_placement.h"

#include <gtest/gtest.h>

namespace varnel2::host {
namespace {

TEST(PlaceWindow, ScalesAndFitsIntoTheWorkArea) {
  struct Case {
    const char* what;
    unsigned dpi;
    std::optional<WorkArea> work;
    Bounds want;
  };
  // At 144 dpi the 1040 height scales to 1560, is capped at 1400, and the top moves from 15 to 0.
  // On the left monitor, 10+1640 passes the right edge 0, so x becomes -1640.
  const Case cases[] = {
      {"96 dpi, pulled up to the bottom edge", 96, WorkArea{0, 0, 1920, 1040}, {10, 0, 1640, 1040}},
      {"144 dpi, height capped", 144, WorkArea{0, 0, 2560, 1400}, {15, 0, 2460, 1400}},
      {"work area smaller than the window", 96, WorkArea{0, 0, 1280, 800}, {0, 0, 1280, 800}},
      {"small work area away from the origin",
       96,
       WorkArea{100, 50, 900, 650},
       {100, 50, 800, 600}},
      {"roomy work area keeps the origin", 96, WorkArea{0, 0, 3840, 2160}, {10, 10, 1640, 1040}},
      {"work area on a monitor to the left",
       96,
       WorkArea{-1920, 0, 0, 1080},
       {-1640, 10, 1640, 1040}},
      {"120 dpi truncates toward zero", 120, WorkArea{0, 0, 3840, 2160}, {12, 12, 2050, 1300}},
      {"no monitor information", 144, std::nullopt, {15, 15, 2460, 1560}},
  };
  for (const Case& c : cases) {
    // Every case uses the main window's logical origin and size.
    const Bounds b = PlaceWindow(kMainWindowOrigin, kMainWindowSize, c.dpi, c.work);
    EXPECT_EQ(b, c.want) << c.what << ": got " << b.x << "," << b.y << " " << b.width << "x"
                         << b.height;
  }
}

TEST(MinimumTrackingSize, ScaledAndCappedByTheWorkArea) {
  struct Case {
    unsigned dpi;
    std::optional<WorkArea> work;
    int width;
    int height;
  };
  // At 144 dpi in a 1920x1040 area, 2460x1200 is capped on both sides.
  const Case cases[] = {
      {96, WorkArea{0, 0, 1920, 1040}, 1640, 800},
      {144, WorkArea{0, 0, 2560, 1400}, 2460, 1200},
      {120, std::nullopt, 2050, 1000},
      {96, WorkArea{0, 0, 1280, 720}, 1280, 720},
      {144, WorkArea{0, 0, 1920, 1040}, 1920, 1040},
      {97, std::nullopt, 1657, 808},  // 1656.08 and 808.33, rounded to nearest
  };
  for (const Case& c : cases) {
    const Size s = MinimumTrackingSize(c.dpi, c.work);
    EXPECT_EQ(s.width, c.width) << c.dpi;
    EXPECT_EQ(s.height, c.height) << c.dpi;
  }
}

TEST(MulDivRounded, RoundsHalfAwayFromZeroAndRefusesZeroOrOverflow) {
  EXPECT_EQ(MulDivRounded(3, 1, 2), 2);
  EXPECT_EQ(MulDivRounded(-3, 1, 2), -2);
  // 1.25 rounds down to 1; only halves go away from zero.
  EXPECT_EQ(MulDivRounded(5, 1, 4), 1);
  EXPECT_EQ(MulDivRounded(1640, 144, 96), 2460);
  EXPECT_EQ(MulDivRounded(1, 1, 0), -1);
  // 4000000000 exceeds INT_MAX, so the result is -1.
  EXPECT_EQ(MulDivRounded(2000000000, 2, 1), -1);
}

}  // namespace
}  // namespace varnel2::host
