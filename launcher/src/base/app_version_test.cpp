/*
 * Tests AppVersion: parsing and printing, numeric ordering, max, and hashing. The same table of
 * texts is judged by the hand-written parser and by kCanonicalVersionPattern through std::regex,
 * so the two cannot drift apart.
 */
#include "base/app_version.h"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace varnel2::launcher {
namespace {

using namespace std::string_literals;

TEST(AppVersion, ParsesAndPrintsCanonicalText) {
  const auto v = AppVersion::parse("1.0.79");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (AppVersion{1, 0, 79}));
  EXPECT_EQ(v->toString(), "1.0.79");
  // Six-digit components at kMaxComponent are the top of the accepted range.
  EXPECT_EQ(AppVersion::parse("999999.999999.999999"), (AppVersion{999999, 999999, 999999}));
  EXPECT_EQ(AppVersion::parse("0.0.0"), AppVersion{});
}

// Every text here is judged by the hand-written parser and by the published pattern itself.
TEST(AppVersion, CanonicalTextAgreesWithPattern) {
  // regex_match must match the whole text, so the pattern's anchors and the parser's end-of-text
  // check are held to the same answers.
  const std::regex pattern{std::string(kCanonicalVersionPattern)};
  const struct {
    // A std::string, so the "\0"s row keeps its NUL and the parser must refuse it rather than stop
    // there.
    std::string text;
    bool canonical;
  } cases[] = {
      {"0.0.0", true},         {"1.0.79", true},       {"999999.999999.999999", true},
      {"10.200.3000", true},   {"01.0.0", false},      {"1.00.0", false},
      {"1.0.079", false},      {"1000000.0.0", false}, {"1.0.1000000", false},
      {"1.2", false},          {"1.2.3.4", false},     {"v1.2.3", false},
      {"1.2.3-beta", false},   {" 1.2.3", false},      {"1.2.3 ", false},
      {"1.2.3\n", false},      {"1.2.3\r\n", false},   {"", false},
      {"1..3", false},         {".1.2", false},        {"1.2.", false},
      {"-1.2.3", false},       {"+1.2.3", false},      {"1.2.3\0"s, false},
      {"\xD9\xA1.2.3", false},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AppVersion::isCanonical(c.text), c.canonical);
    EXPECT_EQ(std::regex_match(c.text, pattern), c.canonical);
    if (c.canonical) {
      // Printing a canonical text gives the same text back, since canonical components have no
      // leading zeros to lose.
      EXPECT_EQ(AppVersion::parse(c.text)->toString(), c.text);
    }
  }
}

TEST(AppVersion, OrdersNumerically) {
  const auto v = [](const char* text) { return *AppVersion::parse(text); };
  // Numeric order: "1.10.0" is the higher version, although as text it sorts before "1.9.9".
  EXPECT_GT(v("1.10.0"), v("1.9.9"));
  EXPECT_GT(v("2.0.0"), v("1.999999.999999"));
  EXPECT_LT(v("1.0.79"), v("1.0.80"));
  EXPECT_GE(v("1.0.79"), v("1.0.79"));
  // compareTo yields exactly -1, 0 or 1, not any negative or positive number.
  EXPECT_EQ(v("1.10.0").compareTo(v("1.9.9")), 1);
  EXPECT_EQ(v("1.9.9").compareTo(v("1.10.0")), -1);
  EXPECT_EQ(v("3.2.1").compareTo(v("3.2.1")), 0);
}

TEST(AppVersion, MaxPicksTheHigher) {
  // On a tie either argument is the same value.
  EXPECT_EQ(AppVersion::max(AppVersion{1, 2, 3}, AppVersion{1, 2, 3}), (AppVersion{1, 2, 3}));
  EXPECT_EQ(AppVersion::max(AppVersion{1, 0, 0}, AppVersion{1, 0, 1}), (AppVersion{1, 0, 1}));
  EXPECT_EQ(AppVersion::max(AppVersion{2, 0, 0}, AppVersion{1, 9, 9}), (AppVersion{2, 0, 0}));
}

TEST(AppVersion, EqualVersionsHashAlikeAndKeySets) {
  // The parsed "1.0.79" equals the braced {1, 0, 79}, so the set keeps two entries, not three.
  std::unordered_set<AppVersion> seen{{1, 0, 79}, {1, 0, 80}, *AppVersion::parse("1.0.79")};
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ((AppVersion{4, 5, 6}.hashCode()), AppVersion::parse("4.5.6")->hashCode());
  // Each component is shifted into its own bit range, so swapping major and patch changes the
  // hash.
  EXPECT_NE((AppVersion{1, 2, 3}.hashCode()), (AppVersion{3, 2, 1}.hashCode()));
}

}  // namespace
}  // namespace varnel2::launcher
