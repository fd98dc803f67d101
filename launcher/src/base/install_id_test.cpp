/*
 * Tests install id formatting, including which ArgumentError wins when both the count and a value
 * are wrong, and which file contents parse back to an id.
 */
#include "base/install_id.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <vector>

namespace varnel2::launcher {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(FormatInstallId, WritesTwoLowerCaseDigitsPerByte) {
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(formatInstallId(zeros), std::string(32, '0'));
  std::array<std::uint8_t, 16> ascending{};
  for (int i = 0; i < 16; ++i) ascending[i] = std::uint8_t(i);
  EXPECT_EQ(formatInstallId(ascending), "000102030405060708090a0b0c0d0e0f");
  const std::vector<int> high(16, 255);
  EXPECT_EQ(formatInstallId(high), std::string(32, 'f'));
}

TEST(FormatInstallId, RefusesWrongCountBeforeBadByte) {
  // Yields the argument name of the ArgumentError thrown by the call, or "no error" when the call
  // returns normally; any other exception propagates.
  const auto nameOfError = [](auto call) -> std::string {
    try {
      call();
    } catch (const ArgumentError& e) {
      return e.name();
    }
    return "no error";
  };
  EXPECT_EQ(nameOfError([] { formatInstallId(std::vector<int>(15, 0)); }), "bytes.length");
  // Seventeen values that are all out of range still report the count.
  EXPECT_EQ(nameOfError([] { formatInstallId(std::vector<int>(17, 999)); }), "bytes.length");
  EXPECT_EQ(nameOfError([] { formatInstallId(std::vector<std::uint8_t>(0)); }), "bytes.length");
  std::vector<int> bad(16, 1);
  bad[7] = 256;
  EXPECT_EQ(nameOfError([&] { formatInstallId(bad); }), "bytes");
  bad[7] = -1;
  EXPECT_EQ(nameOfError([&] { formatInstallId(bad); }), "bytes");
  try {
    formatInstallId(std::vector<int>(3, 0));
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "bytes.length: an install id needs exactly 16 bytes");
  }
}

TEST(ParseInstallId, AcceptsOnlyThirtyTwoLowerHexDigits) {
  // Every accepted id is also matched against kInstallIdPattern, so the parser and the pattern are
  // checked against each other.
  const std::regex pattern{std::string(kInstallIdPattern)};
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {kId, true},
      {kId + "\n", true},
      {kId + "\r\n", true},
      {"  \t" + kId + " \n\n", true},
      {"\xEF\xBB\xBF" + kId + "\n", true},  // a byte-order mark is trimmed as white space
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {kId.substr(1), false},
      {kId + "0", false},
      {kId.substr(0, 16) + " " + kId.substr(16), false},
      {"g" + kId.substr(1), false},
      {"", false},
      {kId + "\n\xFF", false},              // malformed UTF-8 anywhere
      {kId + std::string(96, ' '), true},   // 128 bytes
      {kId + std::string(97, ' '), false},  // 129 bytes, whatever they hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The 128-byte case (32 digits and 96 blanks) is accepted, and the 129-byte case is refused by
    // the size check before any trimming.
    const auto id = parseInstallId(c.bytes);
    EXPECT_EQ(id.has_value(), c.valid);
    if (id) {
      // Every accepted case trims to the same id, so surrounding white space never changes the
      // value.
      EXPECT_EQ(*id, kId);
      EXPECT_TRUE(std::regex_match(*id, pattern));
    }
  }
  EXPECT_EQ(parseInstallId(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace varnel2::launcher
