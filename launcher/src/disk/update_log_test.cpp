/*
 * Tests the log's time stamps, sanitising and rotation against an in-memory UpdaterFs and a fake
 * Win32 facade. The fixture fixes the clock at a time ending 10:20:24.123 and numbers unique names
 * 0-1f, 1-1f and so on, which makes rotation paths predictable. Failures are injected per
 * operation and, where given, per path. Sanitising is table-driven over UTF-8 inputs and checks
 * both the text and the 200-byte bound. Rotation cases check the bound, the line-start cut and
 * what remains on disk after failed renames, failed writes and guarded cleanups.
 */
#include "disk/update_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_win32_facade.h"
#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

using namespace std::chrono;
using Op = MemoryUpdaterFs::Op;

// 2026-12-16T10:20:24Z
const system_clock::time_point kNoon = sys_days{2026y / December / 16} + 10h + 20min + 24s;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A 7 ms offset pads to three digits, while any non-zero microsecond part, even 5 µs, forces six.
TEST(LogTimestamp, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(formatLogTimestamp(kNoon), "2026-12-16T10:20:24.000Z");
  EXPECT_EQ(formatLogTimestamp(kNoon + 7ms), "2026-12-16T10:20:24.007Z");
  EXPECT_EQ(formatLogTimestamp(kNoon + 123456us), "2026-12-16T10:20:24.123456Z");
  EXPECT_EQ(formatLogTimestamp(kNoon + 5us), "2026-12-16T10:20:24.000005Z");
  EXPECT_EQ(formatLogTimestamp(sys_days{2001y / January / 2} + 3h + 4min + 5s),
            "2001-01-02T03:04:05.000Z");
}

// `name` becomes the test name through the instantiation's name generator, so each must be unique
// and usable as a test name.
struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SanitizeLogText : public ::testing::TestWithParam<SanitizeCase> {};

// Every case also checks the output's byte size against kMaxLogFieldBytes.
TEST_P(SanitizeLogText, KeepsOneShortLine) {
  const std::string out = sanitizeLogText(std::string_view(GetParam().input));
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_LE(out.size(), kMaxLogFieldBytes);
}

// Expected texts escape backslashes, so "\\x0d" is the four characters \x0d. Worked bounds: 101
// two-byte characters are 202 bytes and one drop gives 200; 70 three-byte characters are 210, and
// only 66 fit (198, as 67 would be 201). In PairDroppedWhole, 198 + 4 is 202: dropping the low
// half gives 201, still over, so the high half goes as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeLogText,
    ::testing::Values(
        SanitizeCase{"CrLf", "bad\r\nline", "bad\\x0d\\x0aline"},
        SanitizeCase{"Tab", "a\tb", "a\\x09b"},
        SanitizeCase{"LineSeparator",
                     "a\xE2\x80\xA8"
                     "b",
                     "a\\x2028b"},
        SanitizeCase{"ParagraphSeparatorAndNel", "\xE2\x80\xA9\xC2\x85", "\\x2029\\x0085"},
        SanitizeCase{"DelAndNul", std::string("\x7f\0", 2), "\\x7f\\x00"},
        SanitizeCase{"BackslashKept", "C:\\Suite\\app", "C:\\Suite\\app"},
        SanitizeCase{"Ascii300", std::string(300, 'x'), std::string(200, 'x')},
        SanitizeCase{"TwoByte100Whole", repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 100)},
        SanitizeCase{"TwoByte101CutTo100", repeat("\xC3\xA9", 101), repeat("\xC3\xA9", 100)},
        SanitizeCase{"ThreeByte70CutTo66", repeat("\xE2\x82\xAC", 70), repeat("\xE2\x82\xAC", 66)},
        // The cut may split an escape.
        SanitizeCase{"CutInsideEscape", std::string(198, 'a') + "\n",
                     std::string(198, 'a') + "\\x"},
        // 197 + 4 bytes: dropping the low half leaves a lone high half (3 bytes, written as
        // U+FFFD).
        SanitizeCase{"CutBetweenPairHalves", std::string(197, 'a') + "\xF0\x9F\x98\x80",
                     std::string(197, 'a') + "\xEF\xBF\xBD"},
        SanitizeCase{"PairDroppedWhole", std::string(198, 'a') + "\xF0\x9F\x98\x80",
                     std::string(198, 'a')},
        // Bytes that are not UTF-8 arrive as U+FFFD.
        SanitizeCase{"MalformedUtf8",
                     "a\xFF"
                     "b",
                     "a\xEF\xBF\xBD"
                     "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks counts on UTF-16 directly, including a lone high surrogate at 3 bytes, and the UTF-16
// overload's four-digit escape.
TEST(SanitizeLogText16, CountsUtf8BytesPerCodeUnit) {
  EXPECT_EQ(_utf8Length(u"a\u00e9\u20ac"), 1u + 2 + 3);
  EXPECT_EQ(_utf8Length(u"\U0001F600"), 4u);
  EXPECT_EQ(_utf8Length(std::u16string(1, char16_t(0xD83D))), 3u);
  EXPECT_EQ(sanitizeLogText(std::u16string_view(u"\u2028")), u"\\x2028");
}

class UpdateLogTest : public ::testing::Test {
 protected:
  // Creates the updater folder up front, so the log and rotation files have a parent folder.
  UpdateLogTest() { fs_.addDirectory(layout_.updaterDir()); }

  UpdateLog makeLog() {
    return UpdateLog(
        layout_, fs_, win32_, [this] { return now_; },
        [this] { return std::to_string(names_++) + "-1f"; });
  }
  // "<absent>" lets a missing log compare as an ordinary string.
  std::string logText() const { return fs_.fileBytes(layout_.logPath()).value_or("<absent>"); }
  std::string rotationPath(int n) const {
    return layout_.updaterDir() + "\\update.log.rot-" + std::to_string(n) + "-1f";
  }

  UpdateLayout layout_{"C:\\Suite"};
  MemoryUpdaterFs fs_;
  test_support::FakeWin32Facade win32_;
  // Fixed clock, so every line's stamp ends in .123Z.
  system_clock::time_point now_ = kNoon + 123ms;
  int names_ = 0;
};

// The STATE_UNREADABLE line shows CR LF escaped inside detail, and the NO_MANIFEST line shows that
// an empty remote still writes its prefix.
TEST_F(UpdateLogTest, LinesCarryTimeCodeAndTheGivenFieldsInOrder) {
  UpdateLog log = makeLog();
  log.write(UpdateCode::launcherPromoted, {.local = "1.4.2"});
  log.write(UpdateCode::upToDate);
  log.write(UpdateCode::ioFailed, {.local = "1.4.2", .remote = "1.4.3", .detail = "staging:mkdir"});
  log.write(UpdateCode::stateUnreadable, {.detail = "body:notUtf8\r\n"});
  log.write(UpdateCode::noManifest, {.remote = ""});
  EXPECT_EQ(logText(),
            "2026-12-16T10:20:24.123Z LAUNCHER_PROMOTED local=1.4.2\n"
            "2026-12-16T10:20:24.123Z UP_TO_DATE\n"
            "2026-12-16T10:20:24.123Z IO_FAILED local=1.4.2 remote=1.4.3 staging:mkdir\n"
            "2026-12-16T10:20:24.123Z STATE_UNREADABLE body:notUtf8\\x0d\\x0a\n"
            "2026-12-16T10:20:24.123Z NO_MANIFEST remote=\n");
}

// First the append fails, so no file appears; then a throwing clock stops write before anything is
// appended, and neither throws.
TEST_F(UpdateLogTest, WriteSwallowsEveryFailure) {
  fs_.failOn(Op::appendString);
  UpdateLog log = makeLog();
  EXPECT_NO_THROW(log.write(UpdateCode::upToDate));
  EXPECT_EQ(logText(), "<absent>");

  UpdateLog throwingClock(
      layout_, fs_, win32_, []() -> system_clock::time_point { throw std::runtime_error("clock"); },
      [] { return std::string("0-1"); });
  fs_.clearFailures();
  EXPECT_NO_THROW(throwingClock.write(UpdateCode::upToDate));
  EXPECT_EQ(logText(), "<absent>");
}

TEST_F(UpdateLogTest, RotationKeepsTheLogWithinItsBoundAtALineStart) {
  struct Case {
    std::string log;
    std::string expected;
  };
  const std::string line = std::string(99, 'x') + "\n";  // 100 bytes
  // In the last case 1000 lines make 100000 bytes; the 65537-byte tail starts 63 bytes into a
  // line, so its first 37 bytes are dropped, leaving 65500 bytes, 655 whole lines.
  const std::vector<Case> cases = {
      {std::string(65536, 'a'), std::string(65536, 'a')},  // at the bound: untouched
      {std::string(65535, 'a') + "\n" + "b", "b"},         // 65537 bytes: tail is the whole file
      {"first\n" + std::string(65531, 'c'), std::string(65531, 'c')},
      {std::string(1 << 20, 'z'), ""},          // 1 MiB without a line feed
      {repeat(line, 1000), repeat(line, 655)},  // 100 000 bytes of 100-byte lines
  };
  // Each case replaces the log and uses a fresh UpdateLog, while names_ keeps counting across
  // cases.
  for (const Case& c : cases) {
    fs_.addFile(layout_.logPath(), c.log);
    makeLog().rotate();
    EXPECT_EQ(logText().size(), c.expected.size());
    EXPECT_EQ(logText(), c.expected);
  }
  // After every case only update.log remains: successful rotations leave neither a rotation file
  // nor its temporary behind.
  auto names = fs_.childNames(layout_.updaterDir());
  EXPECT_EQ(names->next(), "update.log");
  EXPECT_EQ(names->next(), std::nullopt);
}

// With no log, readTail answers none and no file is created; with readTail failing, the 70000-byte
// log stays whole.
TEST_F(UpdateLogTest, NoLogMeansNoRotation) {
  makeLog().rotate();
  EXPECT_FALSE(fs_.exists(layout_.logPath()));
  fs_.failOn(Op::readTail);
  fs_.addFile(layout_.logPath(), std::string(70000, 'a'));
  makeLog().rotate();
  EXPECT_EQ(logText().size(), 70000u);
}

// Only the final rename fails: writeAtomic finished its own .tmp rename, and the cleanup then
// deleted the rotation file, so neither remains.
TEST_F(UpdateLogTest, FailedRenameKeepsTheLogAndRemovesTheRotationFile) {
  const std::string log = "old\n" + std::string(65536, 'a');
  fs_.addFile(layout_.logPath(), log);
  fs_.failOn(Op::renameEntity, rotationPath(0));
  makeLog().rotate();
  EXPECT_EQ(logText(), log);
  EXPECT_FALSE(fs_.exists(rotationPath(0)));
  EXPECT_FALSE(fs_.exists(rotationPath(0) + ".tmp"));
}

// writeAtomic's own rename fails, so the rotation file never exists, the cleanup has nothing to
// delete and the .tmp sibling stays.
TEST_F(UpdateLogTest, FailedRotationWriteLeavesOnlyTheTemporaryAndTheLog) {
  const std::string log = "old\n" + std::string(65536, 'a');
  fs_.addFile(layout_.logPath(), log);
  fs_.failOn(Op::writeAtomicRename, rotationPath(0));
  makeLog().rotate();
  EXPECT_EQ(logText(), log);
  EXPECT_FALSE(fs_.exists(rotationPath(0)));
  EXPECT_TRUE(fs_.exists(rotationPath(0) + ".tmp"));
}

// The fake's attributes on the updater folder's extended-length path make the reparse-point guard
// refuse, so the rotation file is kept.
TEST_F(UpdateLogTest, CleanupDeletesNothingBelowAReparsePoint) {
  const std::string log = "old\n" + std::string(65536, 'a');
  fs_.addFile(layout_.logPath(), log);
  fs_.failOn(Op::renameEntity);
  win32_.attributes["\\\\?\\C:\\Suite\\updater"] = 0x410;
  makeLog().rotate();
  EXPECT_EQ(logText(), log);
  EXPECT_TRUE(fs_.exists(rotationPath(0)));
}

TEST_F(UpdateLogTest, CleanupNeverTouchesTheLiveLogWhateverTheUniqueName) {
  // A unique name that is empty would make the rotation file's name the bare prefix, which the
  // deletion guard refuses; the live log is never a candidate.
  const std::string log = "old\n" + std::string(65536, 'a');
  fs_.addFile(layout_.logPath(), log);
  fs_.failOn(Op::renameEntity);
  UpdateLog log2(
      layout_, fs_, win32_, [this] { return now_; }, [] { return std::string(); });
  log2.rotate();
  EXPECT_EQ(logText(), log);
  // Left behind because the guard refused; the live log keeps all its bytes.
  EXPECT_TRUE(fs_.exists(layout_.updaterDir() + "\\update.log.rot-"));
}

}  // namespace
}  // namespace varnel2::launcher
