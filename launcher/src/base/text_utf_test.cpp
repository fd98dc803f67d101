/*
 * Tests the UTF-8 and UTF-16 helpers. A table of byte strings checks that isValidUtf8, the strict
 * decoder and the replacing decoder agree on each input. Separate tests cover UTF-16 length
 * counting, round trips with lone and swapped surrogates, and white-space trimming at both ends.
 */
#include "base/text_utf.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

using namespace std::string_literals;

// One table row: the expected validity and the exact output of decodeUtf8Replacing for the same
// input bytes.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string replaced;  // decodeUtf8Replacing
};

// The UTF-8 bytes of the replacement character. The expected outputs below are built from it, so
// each count of kFffd is the number of ill-formed subparts the decoder must find.
const std::string kFffd = "\xEF\xBF\xBD";

// Overlong, surrogate and above-maximum forms expect one U+FFFD per byte, because no prefix of
// them starts a well-formed sequence. A truncated but well-begun sequence expects a single U+FFFD.
// That is the maximal-subpart rule from the header.
TEST(Utf8Decoding, StrictAndReplacing) {
  const Utf8Case cases[] = {
      Utf8Case{"Empty", "", true, ""},
      Utf8Case{"Ascii", "1.0.79", true, "1.0.79"},
      Utf8Case{"NulIsValid", "a\0b"s, true, "a\0b"s},
      Utf8Case{"TwoThreeFourBytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      Utf8Case{"Bom", "\xEF\xBB\xBF{}", true, "\xEF\xBB\xBF{}"},
      Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      Utf8Case{"LoneContinuation", "a\x80z", false, "a" + kFffd + "z"},
      Utf8Case{"OverlongTwoByte", "\xC0\xAF", false, kFffd + kFffd},
      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
      Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      Utf8Case{"AboveMaxCodePoint", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      Utf8Case{"InvalidLeadF5", "\xF5", false, kFffd},
      // A truncated sequence is one maximal ill-formed subpart: one replacement character.
      Utf8Case{"TruncatedFourByte", "\xF0\x9F\x98z", false, kFffd + "z"},
      Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", false, "ab" + kFffd},
  };
  // SCOPED_TRACE tags any failing expectation with the case name, since the four checks share one
  // loop.
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(decodeUtf8Strict(c.bytes).has_value(), c.valid);
    EXPECT_EQ(decodeUtf8Replacing(c.bytes), c.replaced);
    // Whatever the input, the replacing decoder's output must itself pass strict validation.
    EXPECT_TRUE(isValidUtf8(decodeUtf8Replacing(c.bytes)));
  }
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);          // U+00E9
  EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);      // U+20AC
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // U+1F600: a surrogate pair
  // A malformed tail counts as the one U+FFFD that would replace it, not as its three bytes.
  EXPECT_EQ(utf16Length("\xF0\x9F\x98"), 1u);      // malformed: one U+FFFD
}

TEST(Utf16Conversion, RoundTripsAndHandlesLoneSurrogates) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  const std::u16string wide = utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToUtf8Strict(wide), text);

  const std::u16string lone{u'x', 0xD800, u'y'};
  EXPECT_EQ(utf16ToUtf8Strict(lone), std::nullopt);
  EXPECT_EQ(utf16ToUtf8Replacing(lone), "x" + kFffd + "y");
  // A low surrogate before a high one pairs with nothing, so each becomes its own replacement
  // character.
  const std::u16string swapped{0xDE00, 0xD83D};
  EXPECT_EQ(utf16ToUtf8Replacing(swapped), kFffd + kFffd);
}

TEST(TrimUnicodeWhiteSpace, TrimsBothEndsIncludingByteOrderMark) {
  EXPECT_EQ(trimUnicodeWhiteSpace("  1.0.79\r\n"), "1.0.79");
  EXPECT_EQ(trimUnicodeWhiteSpace("\xEF\xBB\xBF"
                                  "1.0.79\xE3\x80\x80"),
            "1.0.79");                                                 // BOM, U+3000
  EXPECT_EQ(trimUnicodeWhiteSpace("\xC2\x85x y\xE2\x80\xA8"), "x y");  // U+0085, U+2028
  // Text made only of white space trims to empty rather than to a one-sided remainder.
  EXPECT_EQ(trimUnicodeWhiteSpace(" \t\n"), "");
  EXPECT_EQ(trimUnicodeWhiteSpace(""), "");
  EXPECT_EQ(trimUnicodeWhiteSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is no white space
}

}  // namespace
}  // namespace varnel2::launcher
