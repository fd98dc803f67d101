// The real message box under a display: the texts the user reads are the ones in the table.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include "runner/launcher_dialog.h"
#include "win32_test_boxes.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

// Shows a box on this thread while another thread reads it from the screen and presses OK.
test_support::ShownBox showAndRead(const std::function<void(LauncherDialog&)>& show) {
  auto reader = std::async(std::launch::async, [] {
    return test_support::readAndCloseBox(GetCurrentProcessId(), 20000);
  });
  RealWin32Facade win32;
  Win32LauncherDialog dialog(win32);
  show(dialog);
  auto box = reader.get();
  EXPECT_TRUE(box) << "no message box appeared";
  return box.value_or(test_support::ShownBox{});
}

std::string crlfToLf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

TEST(Win32LauncherDialogOnScreen, EveryBoxShowsItsExactTitleAndBody) {
  for (auto message : {PathFreeMessage::notInstalled, PathFreeMessage::damagedNoPath,
                       PathFreeMessage::updatesDisabledLink}) {
    const auto box = showAndRead([&](LauncherDialog& d) { d.show(message); });
    EXPECT_EQ(box.title, messageText(message).title);
    EXPECT_EQ(crlfToLf(box.body), messageText(message).body);
  }
  const auto path = proveRegularFile("C:\\Suite \xC3\xA9\\updater\\update.log",
                                     [](const std::string&) { return true; });
  const auto box = showAndRead([&](LauncherDialog& d) { d.showCouldNotStartSeeLog(*path); });
  EXPECT_EQ(box.title, "Varnel2");
  EXPECT_EQ(box.body, "Varnel2 could not start. See C:\\Suite \xC3\xA9\\updater\\update.log");
}

}  // namespace
}  // namespace varnel2::launcher
