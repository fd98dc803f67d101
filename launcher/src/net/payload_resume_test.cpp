/*
 * Table-driven checks of the resume rules: each table row pairs inputs for judgeResumeAnswer or
 * planResume with the verdict, detail or offset it expects, and a loop runs every row, naming the
 * row in any failure. Against a signed size of 1000, a request for the rest from offset 400 is
 * accepted only as "bytes 400-999/1000". Further tests cover strongValidator's preference order,
 * the binding document's round trip and refusals, and strict Content-Range reading.
 */
#include "net/payload_resume.h"

#include <gtest/gtest.h>

#include "trust/update_manifest.h"

namespace varnel2::launcher {
namespace {

// The signed payload size used by every table: with offset 400, the only acceptable range is bytes
// 400 to 999 of a total of 1000.
constexpr std::int64_t kSize = 1000;
// Quoted and without a "W/" prefix, so strongValidator keeps it.
const std::string kEtag = "\"v1\"";
// A Last-Modified value, used as the If-Range validator when no strong ETag is given; rows compare
// it as text with the answer's date.
const std::string kDate = "Wed, 16 Dec 2026 08:00:00 GMT";

// An answer's own validator is compared only with a sent validator of the same kind: an ETag in
// the answer does not spoil a date resume, and a missing one does not spoil an ETag resume. A 416
// and a misfitting 206 have different details. A 206 to offset 0 and a 503 give "status", which
// keeps the part.
TEST(PayloadResume, JudgesEveryAnswerToARequestForTheRest) {
  struct Row {
    const char* name;
    std::int64_t offset;
    std::optional<std::string> validator;
    PayloadAnswerHead answer;
    ResumeVerdict verdict;
    std::optional<std::string> detail;
  };
  const std::vector<Row> rows{
      {"206 at the offset asked for",
       400,
       kEtag,
       {206, "bytes 400-999/1000", kEtag, {}},
       ResumeVerdict::append,
       {}},
      {"206 without a validator of its own",
       400,
       kEtag,
       {206, "bytes 400-999/1000", {}, {}},
       ResumeVerdict::append,
       {}},
      {"206 by date",
       400,
       kDate,
       {206, "bytes 400-999/1000", {}, kDate},
       ResumeVerdict::append,
       {}},
      {"206 by date, answer with an ETag",
       400,
       kDate,
       {206, "bytes 400-999/1000", kEtag, kDate},
       ResumeVerdict::append,
       {}},
      {"206 at another offset",
       400,
       kEtag,
       {206, "bytes 0-999/1000", kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 one byte late",
       400,
       kEtag,
       {206, "bytes 401-999/1000", kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 with another total",
       400,
       kEtag,
       {206, "bytes 400-1999/2000", kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 that stops short of the end",
       400,
       kEtag,
       {206, "bytes 400-899/1000", kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 with an unknown total",
       400,
       kEtag,
       {206, "bytes 400-999/*", kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 without Content-Range",
       400,
       kEtag,
       {206, {}, kEtag, {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 of a changed file",
       400,
       kEtag,
       {206, "bytes 400-999/1000", "\"v2\"", {}},
       ResumeVerdict::discard,
       "resume:range"},
      {"206 of a file changed by date",
       400,
       kDate,
       {206, "bytes 400-999/1000", {}, "Thu, 17 Dec 2026 08:00:00 GMT"},
       ResumeVerdict::discard,
       "resume:range"},
      {"200 to a request for the rest",
       400,
       kEtag,
       {200, {}, "\"v2\"", {}},
       ResumeVerdict::restart,
       {}},
      {"200 to a fresh request", 0, {}, {200, {}, {}, {}}, ResumeVerdict::restart, {}},
      {"416", 400, kEtag, {416, "bytes */1000", {}, {}}, ResumeVerdict::discard, "resume:416"},
      {"206 nobody asked for",
       0,
       {},
       {206, "bytes 0-999/1000", kEtag, {}},
       ResumeVerdict::status,
       {}},
      {"503 keeps the part", 400, kEtag, {503, {}, {}, {}}, ResumeVerdict::status, {}},
  };
  // Each row is judged against kSize; the streamed name identifies the failing row.
  for (const Row& row : rows) {
    const ResumeJudgement judged = judgeResumeAnswer(row.offset, row.validator, row.answer, kSize);
    EXPECT_EQ(judged.verdict, row.verdict) << row.name;
    EXPECT_EQ(judged.detail, row.detail) << row.name;
  }
}

// A part is continued only when the binding's URL, digest and size all match and the part holds 1
// to 999 of the 1000 bytes; 0, 1000 and 1001 all start afresh.
TEST(PayloadResume, ContinuesOnlyAPartOfThisVeryManifestWithinItsSize) {
  const ResumeBinding bound{"https://u/p.zip", "ab12", kSize, kEtag};
  struct Row {
    const char* name;
    std::optional<ResumeBinding> binding;
    std::int64_t part;
    std::int64_t offset;
  };
  // Each copy differs from `bound` in one field, so each row tests one comparison in names().
  ResumeBinding otherSha = bound, otherSize = bound, otherUrl = bound;
  otherSha.sha256 = "cd34";
  otherSize.sizeBytes = 2000;
  otherUrl.url = "https://u/q.zip";
  const std::vector<Row> rows{
      {"the manifest's part", bound, 400, 400},
      {"no binding", std::nullopt, 400, 0},
      {"another manifest's digest", otherSha, 400, 0},
      {"another manifest's size", otherSize, 400, 0},
      {"another URL", otherUrl, 400, 0},
      {"an empty part", bound, 0, 0},
      {"a part as long as the payload", bound, kSize, 0},
      {"a part beyond the cap", bound, kSize + 1, 0},
  };
  for (const Row& row : rows) {
    const ResumePlan plan = planResume(row.binding, row.part, "https://u/p.zip", "ab12", kSize);
    EXPECT_EQ(plan.offset, row.offset) << row.name;
    // If-Range is sent exactly when resuming; a fresh start carries no validator.
    EXPECT_EQ(plan.validator.has_value(), row.offset > 0) << row.name;
  }
}

TEST(PayloadResume, TakesAStrongEtagElseTheDateElseNothing) {
  EXPECT_EQ(strongValidator(kEtag, kDate), kEtag);
  // A weak ETag is not strong enough, so the date is used; an unquoted ETag is refused too, and
  // with no date nothing is left and the download is not resumed.
  EXPECT_EQ(strongValidator("W/\"v1\"", kDate), kDate);
  EXPECT_EQ(strongValidator("W/\"v1\"", std::nullopt), std::nullopt);
  EXPECT_EQ(strongValidator("v1", std::nullopt), std::nullopt);
  EXPECT_EQ(strongValidator(std::nullopt, std::nullopt), std::nullopt);
}

TEST(PayloadResume, BindingReadsBackAndRefusesAnythingElse) {
  const ResumeBinding binding{"https://u/p.zip", "ab12", kSize, kEtag};
  // The defaulted operator== compares all four fields, so the write-then-parse round trip must
  // keep each of them.
  EXPECT_EQ(parseResumeBinding(writeResumeBinding(binding)), binding);
  // Refused in turn: empty text, an empty object, an array, another schema, an empty URL, a zero
  // size, too large a size, an unknown key and a missing validator.
  for (const char* text :
       {"", "{}", "[]", R"({"schema":2,"url":"u","sha256":"s","sizeBytes":5,"validator":"v"})",
        R"({"schema":1,"url":"","sha256":"s","sizeBytes":5,"validator":"v"})",
        R"({"schema":1,"url":"u","sha256":"s","sizeBytes":0,"validator":"v"})",
        R"({"schema":1,"url":"u","sha256":"s","sizeBytes":314572801,"validator":"v"})",
        R"({"schema":1,"url":"u","sha256":"s","sizeBytes":5,"validator":"v","x":1})",
        R"({"schema":1,"url":"u","sha256":"s","sizeBytes":5})"})
    EXPECT_EQ(parseResumeBinding(text), std::nullopt) << text;
}

TEST(PayloadResume, ContentRangeIsReadStrictly) {
  const auto range = parseContentRange("bytes 5-9/10");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 5);
  EXPECT_EQ(range->last, 9);
  EXPECT_EQ(range->total, 10);
  for (const char* text : {"bytes 9-5/10", "bytes 5-10/10", "bytes -5-9/10", "bytes 5-9/",
                           "items 5-9/10", "bytes 5 - 9/10", "bytes */10", "bytes 5-9/1x"})
    EXPECT_EQ(parseContentRange(text), std::nullopt) << text;
}

}  // namespace
}  // namespace varnel2::launcher
