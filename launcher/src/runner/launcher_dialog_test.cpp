/*
 * Tests the launcher's message boxes through a double of the Win32 facade that records each box. A
 * table of observations checks which row selectRow picks, then each row's exact title and body are
 * compared, along with the updates-disabled notice, the single proof of the log path,
 * proveRegularFile's refusals and a message box that throws. Each case builds its own
 * TerminalFacts through factsWith, whose proof always names kLog and answers with the case's
 * logExists.
 */
#include "runner/launcher_dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel2::launcher {
namespace {

// A facade double that records every box it is asked to show, or fails like a missing user32.
struct RecordingBoxes final : Win32Facade {
  std::vector<std::pair<std::string, std::string>> shown;
  bool fail = false;
  // When fail is set it throws instead of recording, standing for a box that cannot be shown;
  // otherwise it records the pair and returns 1.
  int messageBox(const std::string& title, const std::string& body) override {
    if (fail) throw std::runtime_error("MessageBoxW not found");
    shown.emplace_back(title, body);
    return 1;
  }
  // Every path reports kInvalidFileAttributes, so no lookup through this double finds a file.
  std::uint32_t getFileAttributes(const std::string&) override { return kInvalidFileAttributes; }
  // The returned dialog holds a reference to this double, so each test keeps both in the same
  // scope.
  Win32LauncherDialog dialog() { return Win32LauncherDialog(*this); }
};

const std::string kLog = "C:\\Varnel2\\updater\\update.log";

TerminalFacts factsWith(PointerObservation pointer, std::vector<std::string> candidates,
                        Observation flat, Observation scan, bool logExists, int* proofs = nullptr) {
  // [=] copies logExists and the proofs pointer into the proof, so the facts stay usable after
  // factsWith returns; a counter passed in must outlive them.
  return TerminalFacts(pointer, std::move(candidates), flat, scan, [=] {
    if (proofs) ++*proofs;
    return proveRegularFile(kLog, [&](const std::string&) { return logExists; });
  });
}

struct RowCase {
  const char* name;
  PointerObservation pointer;
  std::vector<std::string> candidates;
  Observation flat;
  Observation scan;
  bool logExists;
  DialogRow expected;
};

TEST(SelectRow, FirstMatchingRuleWins) {
  using P = PointerObservation;
  using O = Observation;
  // The table follows the rule order. An unknown observation gives damaged even with a log
  // present. Nothing found gives notInstalled whether or not the log exists. Anything found gives
  // couldNotStartSeeLog only when the log exists, otherwise damaged; "candidates seen" is found
  // through scan yes and no log.
  const std::vector<RowCase> cases = {
      {"unreadable pointer beats an existing log",
       P::unknown,
       {},
       O::no,
       O::no,
       true,
       DialogRow::damaged},
      {"flat legacy check failed", P::absent, {}, O::unknown, O::no, true, DialogRow::damaged},
      {"scan failed", P::absent, {}, O::no, O::unknown, true, DialogRow::damaged},
      {"empty folder", P::absent, {}, O::no, O::no, true, DialogRow::notInstalled},
      {"empty folder without log", P::absent, {}, O::no, O::no, false, DialogRow::notInstalled},
      {"version-named incomplete dir with log",
       P::absent,
       {},
       O::no,
       O::yes,
       true,
       DialogRow::couldNotStartSeeLog},
      {"version-named incomplete dir without log",
       P::absent,
       {},
       O::no,
       O::yes,
       false,
       DialogRow::damaged},
      {"invalid pointer file", P::invalid, {}, O::no, O::no, false, DialogRow::damaged},
      {"valid pointer, starts failed, log",
       P::valid,
       {},
       O::no,
       O::no,
       true,
       DialogRow::couldNotStartSeeLog},
      {"candidates seen", P::absent, {"1.0.7"}, O::no, O::yes, false, DialogRow::damaged},
      {"flat legacy present", P::absent, {}, O::yes, O::no, true, DialogRow::couldNotStartSeeLog},
  };
  for (const auto& c : cases) {
    auto facts = factsWith(c.pointer, c.candidates, c.flat, c.scan, c.logExists);
    EXPECT_EQ(selectRow(facts), c.expected) << c.name;
  }
}

TEST(ShowTerminalDialog, ShowsExactTextsOfEachRow) {
  struct Case {
    TerminalFacts facts;
    DialogRow row;
    std::string title;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back(
      {factsWith(PointerObservation::absent, {}, Observation::no, Observation::no, false),
       DialogRow::notInstalled, "Varnel2 \u2014 not installed",
       "No Varnel2 installation was found in this folder.\n\nThis is varnel2-launcher.exe on "
       "its own; the Varnel2 program files are missing."});
  cases.push_back(
      {factsWith(PointerObservation::unknown, {}, Observation::no, Observation::no, true),
       DialogRow::damaged, "Varnel2",
       "Varnel2 could not start.\n\nThe Varnel2 program files in this folder are damaged or "
       "incomplete."});
  cases.push_back({factsWith(PointerObservation::valid, {}, Observation::no, Observation::no, true),
                   DialogRow::couldNotStartSeeLog, "Varnel2",
                   "Varnel2 could not start. See C:\\Varnel2\\updater\\update.log"});
  // The reference is non-const because showTerminalDialog takes TerminalFacts&, whose logPath
  // caches its proof.
  for (auto& c : cases) {
    // A fresh recorder per case means the size check below counts only this row's box.
    RecordingBoxes boxes;
    auto dialog = boxes.dialog();
    EXPECT_EQ(showTerminalDialog(dialog, c.facts), c.row);
    // ASSERT ends the case before shown[0] is read when no box was recorded.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].first, c.title);
    EXPECT_EQ(boxes.shown[0].second, c.body);
  }
}

TEST(LauncherDialogText, UpdatesDisabledNoticeAndEmDashBytes) {
  RecordingBoxes boxes;
  boxes.dialog().show(PathFreeMessage::updatesDisabledLink);
  ASSERT_EQ(boxes.shown.size(), 1u);
  // The em dash is spelled as its UTF-8 bytes, so the expected title does not depend on the
  // compiler's execution character set.
  EXPECT_EQ(boxes.shown[0].first, "Varnel2 \xE2\x80\x94 updates disabled");
  EXPECT_EQ(
      boxes.shown[0].second,
      "Varnel2 is installed in a folder that is redirected or linked, so automatic updates are "
      "disabled. The app works normally.\n\nTo enable updates, install Varnel2 in an ordinary "
      "folder such as C:\\Varnel2.");
}

// With a valid pointer and a log present, both the row choice and the box use the log path; proofs
// equal to 1 shows the second use reads the kept result instead of testing again.
TEST(TerminalFactsTest, LogPathIsProvenOnceAndRowAndPathAgree) {
  int proofs = 0;
  auto facts =
      factsWith(PointerObservation::valid, {}, Observation::no, Observation::no, true, &proofs);
  RecordingBoxes boxes;
  auto dialog = boxes.dialog();
  EXPECT_EQ(showTerminalDialog(dialog, facts), DialogRow::couldNotStartSeeLog);
  EXPECT_EQ(proofs, 1);
  // The body is the see-log prefix followed directly by the proven path, with nothing after it.
  EXPECT_EQ(boxes.shown.at(0).second, "Varnel2 could not start. See " + kLog);
}

// A test that throws yields no path instead of propagating, and a proven path with a space comes
// back byte for byte.
TEST(ProveRegularFile, ThrowingOrNegativeTestProvesNothing) {
  EXPECT_FALSE(
      proveRegularFile("x", [](const std::string&) -> bool { throw std::runtime_error("io"); }));
  EXPECT_FALSE(proveRegularFile("x", [](const std::string&) { return false; }));
  auto proven = proveRegularFile("C:\\a b\\update.log", [](const std::string&) { return true; });
  ASSERT_TRUE(proven);
  EXPECT_EQ(proven->text(), "C:\\a b\\update.log");
}

TEST(Win32LauncherDialogTest, FailingMessageBoxIsSwallowed) {
  RecordingBoxes boxes;
  // With fail set, every messageBox throws; the dialog must absorb it.
  boxes.fail = true;
  EXPECT_NO_THROW(boxes.dialog().show(PathFreeMessage::notInstalled));
}

}  // namespace
}  // namespace varnel2::launcher
