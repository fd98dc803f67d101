/*
 * Checks the JSON reader and writer against the strict grammar the worker's wire format relies on.
 * ParseAll demands that one value use up the whole text with no surrounding whitespace, so
 * leftovers such as the "1" in "01" count as failure. Quoted wraps AppendJsonString so each writer
 * case compares the whole literal, quotation marks included.
 */
#include "worker_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnel2::dictation {
namespace {

// Nothing is skipped before or after the value; the parse must stop exactly at the end of the
// text.
std::optional<JsonValue> ParseAll(std::string_view text) {
  std::size_t pos = 0;
  auto v = ParseJsonValue(text, pos, 0);
  if (v && pos != text.size()) return std::nullopt;
  return v;
}

std::string Quoted(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

TEST(WorkerJson, AcceptsStrictGrammar) {
  for (std::string_view ok :
       {"0", "-0", "1.5", "1e0", "1E+2", "-12.25e-3", "true", "false", "null", "\"\"", "[]", "{}",
        "[1, 2 ,3]", "{\"a\" : 1 , \"b\":[{}]}", "\"\\u00e9\\/\""}) {
    EXPECT_TRUE(ParseAll(ok)) << ok;
  }
}

// Each entry fails either inside ParseJsonValue, as "[1 2]" does at the missing comma, or in
// ParseAll's end check, as "01" does.
TEST(WorkerJson, RefusesWhatStrictJsonRefuses) {
  for (std::string_view bad : {"+1",
                               ".5",
                               "1.",
                               "-",
                               "01",
                               "1e",
                               "1e+",
                               "tru",
                               "True",
                               "nul",
                               "[1,]",
                               "{\"a\":1,}",
                               "{a:1}",
                               "[1 2]",
                               "\"abc",
                               "\"\\x\"",
                               "\"\\u12\"",
                               "\"a\tb\"",
                               "\"\\ud800\"",
                               "\"\\udc00\\ud800\"",
                               "\"\\ud800\\u0041\"",
                               "",
                               "{\"a\"}",
                               "{\"a\":}",
                               "[",
                               "{"}) {
    EXPECT_FALSE(ParseAll(bad)) << bad;
  }
}

TEST(WorkerJson, DecodesEscapesIntoUtf8) {
  auto v = ParseAll(R"("\u00e9\/\n\u0000\ud83d\ude00\"\\")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, std::string("\xC3\xA9/\n", 4) + std::string(1, '\0') + "\xF0\x9F\x98\x80\"\\");
  // The reader checks neither UTF-8 validity nor DEL inside strings; only bytes below 0x20 are
  // refused.
  auto raw = ParseAll("\"\xFF\x80 \x7F\"");  // raw bytes >= 0x20 pass unchecked
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "\xFF\x80 \x7F");
}

TEST(WorkerJson, NumbersUseDecimalConversion) {
  EXPECT_EQ(ParseAll("1e0")->number, 1.0);
  EXPECT_EQ(ParseAll("-2.5E1")->number, -25.0);
  // 1e999 is beyond double's range, so strtod yields infinity.
  EXPECT_TRUE(std::isinf(ParseAll("1e999")->number));
}

TEST(WorkerJson, LastDuplicateMemberWins) {
  auto v = ParseAll(R"({"id":"a","x":1,"id":"b"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->member("id")->text, "b");
  EXPECT_EQ(v->member("nope"), nullptr);
}

// nested(n) puts the number n levels below the top value, so the depth check passes at 32 and
// fails at 33. The run of 100000 brackets stops at depth 33 instead of recursing all the way.
TEST(WorkerJson, DepthLimitIs32BelowTheTop) {
  auto nested = [](int levels) {
    return std::string(levels, '[') + "0" + std::string(levels, ']');
  };
  EXPECT_TRUE(ParseAll(nested(32)));  // the number sits 32 levels inside the top-level value
  EXPECT_FALSE(ParseAll(nested(33)));
  EXPECT_FALSE(ParseAll(std::string(100000, '[')));  // no unbounded recursion
}

TEST(WorkerJson, WriterEscapesByTable) {
  // '/' comes out unescaped, although the reader accepts \/.
  EXPECT_EQ(Quoted("\b\t\n\f\r\"\\/"), R"("\b\t\n\f\r\"\\/")");
  EXPECT_EQ(Quoted(std::string("\x01\x1f\x7f", 3)), R"("\u0001\u001f\u007f")");
  EXPECT_EQ(Quoted(std::string(1, '\0')), R"("\u0000")");
}

// Each bad byte maps to one U+FFFD. In C3 followed by 'A', only the lead byte is replaced and the
// 'A' is kept. F5 80 gives two, because F5 is no lead and 80 is a lone continuation. Only
// well-formedness is checked, so EF BF BF passes unchanged.
TEST(WorkerJson, WriterReplacesEachBadUtf8ByteWithFffd) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"\xFF", fffd},
      {"\x80", fffd},
      {"\xC0\xAF", fffd + fffd},  // overlong
      {"\xC3", fffd},             // cut short at the end
      {"\xC3"
       "A",
       fffd + "A"},
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong 3-byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\x80", fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.in;
}

}  // namespace
}  // namespace varnel2::dictation
