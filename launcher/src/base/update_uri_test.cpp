/*
 * Exercises parseUri and decodePathSegments: splitting without normalising, default ports and
 * empty parts, refusal of malformed text, and segment decoding with its UTF-8 check.
 */
#include "base/update_uri.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

TEST(ParseUri, SplitsAnHttpsUrlWithoutNormalising) {
  // The upper-case scheme is lowered, but the host's case and the %41 escape in the path stay as
  // written.
  const auto uri = parseUri("HTTPS://user:pw@Updates.Example.com:8443/a/%41b?q=1#frag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "https");
  EXPECT_EQ(uri->userInfo, "user:pw");
  EXPECT_EQ(uri->host, "Updates.Example.com");
  EXPECT_EQ(uri->port, 8443);
  EXPECT_EQ(uri->effectivePort, 8443);
  EXPECT_EQ(uri->path, "/a/%41b");
  EXPECT_EQ(uri->query, "q=1");
  EXPECT_EQ(uri->fragment, "frag");
}

TEST(ParseUri, DefaultsThePortAndKeepsEmptyParts) {
  const auto plain = parseUri("https://h/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->effectivePort, 443);
  EXPECT_EQ(plain->userInfo, std::nullopt);
  EXPECT_EQ(plain->query, std::nullopt);

  // An '@', ':', '?' and '#' with nothing after them still give present but empty parts, and the
  // empty port falls back to 443.
  const auto empties = parseUri("https://@h:/x?#");
  ASSERT_TRUE(empties);
  EXPECT_EQ(empties->userInfo, "");
  EXPECT_EQ(empties->effectivePort, 443);
  EXPECT_EQ(empties->query, "");
  EXPECT_EQ(empties->fragment, "");

  const auto literal = parseUri("https://[::1]:444/x");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host, "[::1]");
  EXPECT_EQ(literal->effectivePort, 444);
  EXPECT_EQ(parseUri("http://h/")->effectivePort, 80);
}

TEST(ParseUri, RefusesTextThatIsNotAUri) {
  // Each entry breaks one rule: no scheme, a bad scheme character, a space, a short or non-hex
  // escape, a port over 65535 or with a letter, '@' or backslash in the host, an unclosed bracket,
  // a control character, invalid UTF-8, or a character outside every set.
  const char* bad[] = {
      "",
      "no-scheme/x",
      "1https://h/x",
      "ht tps://h/x",
      "https://h/a b",
      "https://h/a%4",
      "https://h/a%zz",
      "https://h:99999/x",
      "https://h:44a/x",
      "https://a@b@h/x",
      "https://h\\evil/x",
      "https://[::1/x",
      "https://h/x\n",
      "https://h/x\x7f",
      "https://h/\xff",
      "https://h/x?a b",
      "https://h/x#a|b",
      "https://h/<x>",
  };
  for (const char* text : bad) EXPECT_FALSE(parseUri(text)) << text;
}

TEST(ParseUri, AllowsNonAsciiAndRawBackslashesInThePathForTheGuardToJudge) {
  EXPECT_TRUE(parseUri("https://h\xC3\xA9.example/x"));
  EXPECT_TRUE(parseUri("https://h/a\\b"));
}

TEST(DecodePathSegments, SplitsThenDecodes) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(decodePathSegments(""), Segments{});
  EXPECT_EQ(decodePathSegments("/"), Segments{});
  EXPECT_EQ(decodePathSegments("/a/"), (Segments{"a", ""}));
  // %2F decodes to '/' inside the first segment because the split happens before decoding.
  EXPECT_EQ(decodePathSegments("/a%2Fb/%41%c3%a9"), (Segments{"a/b", "A\xC3\xA9"}));
  EXPECT_EQ(decodePathSegments("/a//b"), (Segments{"a", "", "b"}));
  // A decoded NUL is kept: only UTF-8 validity is checked, and a lone zero byte is valid UTF-8.
  EXPECT_EQ(decodePathSegments("/%00"), (Segments{std::string(1, '\0')}));
  EXPECT_FALSE(decodePathSegments("/a%"));
  EXPECT_FALSE(decodePathSegments("/a%2"));
  EXPECT_FALSE(decodePathSegments("/a%g1"));
  EXPECT_FALSE(decodePathSegments("/%ff"));
  EXPECT_FALSE(decodePathSegments("/%c0%af"));  // overlong "/"
}

}  // namespace
}  // namespace varnel2::launcher
