/*
 * Tests the hold parser against a table of byte inputs, each expecting either the version or the
 * defect. It also tests the reader against an in-memory file system that can lack the file, fail
 * its read, or hold a directory in its place.
 */
#include "disk/update_hold.h"

#include <gtest/gtest.h>

#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

// The bytes PowerShell 5.1's `"1.4.2" > file` writes: UTF-16LE with its byte-order mark.
std::string utf16le(std::string_view ascii) {
  // Only ASCII is widened: each character gets a zero high byte after the byte-order mark.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(ParseHoldDocument, OneVersionTextWithBlanksAroundItOrWhyNot) {
  struct Case {
    std::string bytes;
    std::optional<AppVersion> held;
    std::optional<std::string> defect;
  };
  const AppVersion v142{1, 4, 2};
  // The last two cases put 300 and 256 bytes around the same version, one past the bound and one
  // exactly at it.
  const Case cases[] = {
      {"1.4.2", v142, std::nullopt},
      {"1.4.2\n", v142, std::nullopt},
      {"\r\n\t 1.4.2 \r\n", v142, std::nullopt},
      {"\xEF\xBB\xBF"
       "1.4.2\n",
       v142, std::nullopt},  // UTF-8 byte-order mark (PowerShell 7's -Encoding utf8BOM)
      {"\xE3\x80\x80"
       "1.4.2\xC2\xA0",
       v142, std::nullopt},  // ideographic and no-break spaces
      {utf16le("1.4.2\r\n"), v142, std::nullopt},
      {utf16le("x1.4.2\r\n"), std::nullopt, "version"},
      {utf16le("1.4.2") + "\n", std::nullopt, "encoding"},  // an odd number of bytes
      {"\xFE\xFF" + std::string("\0"
                                "1\0.\0"
                                "4\0.\0"
                                "2",
                                10),
       std::nullopt, "encoding"},  // BE
      {"x1.4.2", std::nullopt, "version"},
      {"1.4", std::nullopt, "version"},
      {"1.4.2\n1.4.3\n", std::nullopt, "version"},
      {"01.4.2", std::nullopt, "version"},
      {"", std::nullopt, "version"},
      {"1.4.2\xFF", std::nullopt, "encoding"},
      {std::string(150, ' ') + "1.4.2" + std::string(145, ' '), std::nullopt, "tooLarge"},
      {std::string(251, ' ') + "1.4.2", v142, std::nullopt},  // exactly 256
  };
  for (const Case& c : cases) {
    const HoldDocument hold = parseHoldDocument(c.bytes);
    EXPECT_EQ(hold.version, c.held) << c.bytes;
    EXPECT_EQ(hold.defect, c.defect) << c.bytes;
  }
}

TEST(ReadHold, EveryFailureIsNoHoldWithItsReason) {
  const UpdateLayout layout{"C:\\Suite"};
  MemoryUpdaterFs fs;
  // With no file, readHold gives no hold and readHoldDocument gives nothing at all, unlike a
  // failed read.
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
  EXPECT_FALSE(readHoldDocument(fs, layout).has_value()) << "no file is no defect";
  fs.addFile(layout.holdPath(), "2.0.0\n");
  EXPECT_EQ(readHold(fs, layout), (AppVersion{2, 0, 0}));
  // A failing read must surface as the unreadable defect while readHold still reports no hold.
  fs.failOn(MemoryUpdaterFs::Op::readCapped, layout.holdPath());
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
  EXPECT_EQ(readHoldDocument(fs, layout)->defect, "unreadable");
  fs.clearFailures();
  fs.deleteEntity(layout.holdPath());
  // A directory where the file should be makes the read fail, which also gives the unreadable
  // defect.
  fs.addDirectory(layout.holdPath());
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
  EXPECT_EQ(readHoldDocument(fs, layout)->defect, "unreadable");
}

}  // namespace
}  // namespace varnel2::launcher
