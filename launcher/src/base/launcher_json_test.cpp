/*
 * Checks the JSON reader and compact writer from outside. It covers which texts parse at all, how
 * numbers keep their text and map to 64-bit integers, and how string escapes decode to UTF-8. It
 * also checks that object members keep their order, that null differs from a missing member, and
 * that writing then reparsing gives an equal value. Each table-driven test loops over its cases
 * and tags a failure with the case's name or text, so one bad case does not hide the others.
 */
#include "base/launcher_json.h"

#include <gtest/gtest.h>

namespace varnel2::launcher::json {
namespace {

using namespace std::string_literals;

// One input for DecidesWhatIsJson: `name` labels a failure and `json` says whether parse must
// return a value.
struct TextCase {
  const char* name;
  std::string text;
  bool json;
};

// Gives `depth` opening brackets followed by as many closing ones; nested(3) is "[[[]]]", three
// arrays deep, used to probe exactly at and one past kMaxDepth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The cases show that any value may stand at top level and that only space, tab, CR and LF count
// as white space. A name repeated in one object is refused even when one copy is escaped, while
// sibling objects may reuse it. Any byte after the value is refused, including a NUL, as is
// malformed UTF-8 inside or outside a string. A huge exponent is still accepted.
TEST(JsonReader, DecidesWhatIsJson) {
  const TextCase cases[] = {
      TextCase{"EmptyObject", "{}", true},
      TextCase{"EmptyArray", " [ ] ", true},
      TextCase{"TopLevelScalars", "\"x\"", true},
      TextCase{"TopLevelNull", "null", true},
      TextCase{"AllWhiteSpaceKinds", "\t\r\n {\"a\" : [ 1 , true , false , null ] } \n", true},
      TextCase{"Empty", "", false},
      TextCase{"OnlyBlanks", "   \n", false},
      TextCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
      TextCase{"DuplicateName", R"({"a":1,"a":2})", false},
      TextCase{"DuplicateNameAfterUnescaping", R"({"a":1,"\u0061":2})", false},
      TextCase{"DuplicateNameInNestedObject", R"({"o":{"b":1,"c":2,"b":3}})", false},
      TextCase{"SameNameInSiblingObjects", R"([{"a":1},{"a":2}])", true},
      TextCase{"TrailingCommaInObject", R"({"a":1,})", false},
      TextCase{"TrailingCommaInArray", "[1,]", false},
      TextCase{"MissingColon", R"({"a" 1})", false},
      TextCase{"UnquotedName", "{a:1}", false},
      TextCase{"SingleQuotes", "['a']", false},
      TextCase{"Comment", "{} // x", false},
      TextCase{"TwoValues", "1 2", false},
      TextCase{"GarbageAfterValue", "{}x", false},
      TextCase{"NulAfterValue", "{}\0"s, false},
      TextCase{"VerticalTabIsNoWhiteSpace", "\v{}", false},
      TextCase{"NoBreakSpaceIsNoWhiteSpace", "\xC2\xA0{}", false},
      TextCase{"TruncatedLiteral", "tru", false},
      TextCase{"LiteralWithTail", "nulls", false},
      TextCase{"CapitalLiteral", "True", false},
      TextCase{"LeadingZero", "01", false},
      TextCase{"LeadingPlus", "+1", false},
      TextCase{"BareFraction", ".5", false},
      TextCase{"FractionWithoutDigits", "1.", false},
      TextCase{"ExponentWithoutDigits", "1e+", false},
      TextCase{"LoneMinus", "-", false},
      TextCase{"NaN", "NaN", false},
      TextCase{"Infinity", "-Infinity", false},
      TextCase{"HugeExponent", "1e999999999", true},
      TextCase{"RawControlCharInString", "\"a\tb\"", false},
      TextCase{"RawDelInString",
               "\"a\x7f"
               "b\"",
               true},
      TextCase{"UnknownEscape", R"("\x41")", false},
      TextCase{"ShortUnicodeEscape", R"("\u41")", false},
      TextCase{"NonHexUnicodeEscape", R"("\u00g1")", false},
      TextCase{"UnterminatedString", "\"abc", false},
      TextCase{"MalformedUtf8InString", "\"\xC3\"", false},
      TextCase{"EncodedSurrogateInString", "\"\xED\xA0\x80\"", false},
      TextCase{"MalformedUtf8OutsideString", "{}\xFF", false},
      TextCase{"DeepestNesting", nested(kMaxDepth), true},
      TextCase{"TooDeep", nested(kMaxDepth + 1), false},
      TextCase{"TooDeepObjects",
               std::string(kMaxDepth, '[') + "{\"a\":[]}" + std::string(kMaxDepth, ']'), false},
  };
  // Only acceptance is checked here, not the value that was built.
  for (const TextCase& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.json) << c.name;
}

// asInteger answers only for numbers written without fraction or exponent that fit in int64. "1.0"
// and "1e0" give none although they are whole, and one past INT64_MAX gives none rather than
// wrapping.
TEST(JsonNumbers, IntegersAreWholeNumbersWithinSigned64Bits) {
  const struct {
    std::string text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"1", 1},
      {"-0", 0},
      {"4102444800", 4102444800},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"100000000000000000000000000000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e0", std::nullopt},
      {"1E2", std::nullopt},
      {"-1.5e-3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isNumber());
    // "-0" yields integer 0.
    EXPECT_EQ(v->asInteger(), c.integer);
    // The kept text is exact in every case, so "1E2" stays "1E2" and is not rewritten as "100".
    EXPECT_EQ(v->numberText(), c.text);
  }
  // Strings and literals never yield an integer, even when their text looks numeric.
  EXPECT_EQ(parse("\"1\"")->asInteger(), std::nullopt);
  EXPECT_EQ(parse("true")->asInteger(), std::nullopt);
}

TEST(JsonStrings, DecodeEscapesToUtf8) {
  const struct {
    std::string literal;
    std::string value;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      // An escaped surrogate without its partner stands for one replacement character.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto v = parse(c.literal);
    ASSERT_TRUE(v);
    // asString returns null for a non-string, so it is asserted before being dereferenced.
    ASSERT_NE(v->asString(), nullptr);
    EXPECT_EQ(*v->asString(), c.value);
  }
}

// An Object is a sequence of members in text order, indexable by position. member returns a
// pointer even when the value is null, presentMember treats null as absent, and member on a
// non-object returns null.
TEST(JsonObjects, KeepMemberOrderAndTellNullFromMissing) {
  const auto v = parse(R"({"z":1,"a":null,"m":[3,"x",{}],"n":1.5})");
  ASSERT_TRUE(v);
  const Object* members = v->asObject();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].name, "z");
  EXPECT_EQ((*members)[1].name, "a");
  EXPECT_EQ((*members)[2].name, "m");
  EXPECT_EQ((*members)[3].name, "n");

  ASSERT_NE(v->member("a"), nullptr);
  EXPECT_TRUE(v->member("a")->isNull());
  EXPECT_EQ(v->presentMember("a"), nullptr);
  EXPECT_EQ(v->member("missing"), nullptr);
  EXPECT_EQ(v->member("z")->asInteger(), 1);
  const Array* m = v->member("m")->asArray();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(*(*m)[1].asString(), "x");
  EXPECT_EQ((*m)[2].kind(), Kind::object);
  EXPECT_EQ(v->member("m")->member("x"), nullptr);  // not an object
  EXPECT_EQ(v->member("n")->asInteger(), std::nullopt);
  EXPECT_EQ(v->member("n")->numberText(), "1.5");
}

// No white space is written, and members come out in the order they were given, not sorted.
TEST(JsonWriter, WritesCompactlyInMemberOrder) {
  const Value doc = Value::object({
      {"schema", Value::integer(1)},
      {"version", Value::string("1.0.79")},
      {"previousVersion", Value::null()},
      {"list", Value::array({Value::string("a"), Value::boolean(true), Value::integer(-7)})},
      {"empty", Value::object({})},
  });
  EXPECT_EQ(
      writeCompact(doc),
      R"({"schema":1,"version":"1.0.79","previousVersion":null,"list":["a",true,-7],"empty":{}})");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The NUL is appended as a char so that it is the last byte of the text.
  const std::string text = "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80"s + '\0';
  const std::string written = writeCompact(Value::string(text));
  EXPECT_EQ(written,
            "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\\u0000\"");
  // Reading the output back restores the exact original bytes, NUL included.
  EXPECT_EQ(*parse(written)->asString(), text);
  // Malformed UTF-8 in a string made in code never reaches the output.
  EXPECT_EQ(writeCompact(Value::string("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
}

TEST(JsonWriter, RoundTripsParsedDocuments) {
  const std::string text = R"({"b":[1,-0,1.50,2E+3,"\u00e9\n",{"k":null}],"a":false,"":{}})";
  const auto v = parse(text);
  ASSERT_TRUE(v);
  const std::string written = writeCompact(*v);
  EXPECT_EQ(written, "{\"b\":[1,-0,1.50,2E+3,\"\xC3\xA9\\n\",{\"k\":null}],\"a\":false,\"\":{}}");
  EXPECT_EQ(parse(written), v);
}

}  // namespace
}  // namespace varnel2::launcher::json
