#include "update_hold.h"

#include <gtest/gtest.h>

#include "memory_updater_fs.h"

namespace varnel2::launcher {
namespace {

TEST(ParseHoldDocument, OneVersionTextWithBlanksAroundIt) {
  struct Case {
    std::string bytes;
    std::optional<AppVersion> held;
  };
  const AppVersion v142{1, 4, 2};
  const Case cases[] = {
      {"1.4.2", v142},
      {"1.4.2\n", v142},
      {"\r\n\t 1.4.2 \r\n", v142},
      {"\xEF\xBB\xBF"
       "1.4.2\n",
       v142},  // byte-order mark
      {"\xE3\x80\x80"
       "1.4.2\xC2\xA0",
       v142},  // ideographic and no-break spaces
      {"x1.4.2", std::nullopt},
      {"1.4", std::nullopt},
      {"1.4.2\n1.4.3\n", std::nullopt},
      {"01.4.2", std::nullopt},
      {"", std::nullopt},
      {"1.4.2\xFF", std::nullopt},
      {std::string(150, ' ') + "1.4.2" + std::string(145, ' '), std::nullopt},  // 300 bytes
      {std::string(251, ' ') + "1.4.2", v142},                                  // exactly 256
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseHoldDocument(std::string_view(c.bytes)), c.held) << c.bytes;
  EXPECT_EQ(parseHoldDocument(std::nullopt), std::nullopt);
}

TEST(ReadHold, EveryFailureIsNoHold) {
  const UpdateLayout layout{"C:\\Suite"};
  MemoryUpdaterFs fs;
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
  fs.addFile(layout.holdPath(), "2.0.0\n");
  EXPECT_EQ(readHold(fs, layout), (AppVersion{2, 0, 0}));
  fs.failOn(MemoryUpdaterFs::Op::readCapped, layout.holdPath());
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
  fs.clearFailures();
  fs.deleteEntity(layout.holdPath());
  fs.addDirectory(layout.holdPath());
  EXPECT_EQ(readHold(fs, layout), std::nullopt);
}

}  // namespace
}  // namespace varnel2::launcher
