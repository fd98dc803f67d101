/*
 * Drives downloadResumable against a TransportDouble server and an in-memory part, checking the
 * ranges requested, the validators bound, the pauses taken and the final bytes. The fixture's
 * download builds a ResumableDownload whose bind and pause callbacks record their arguments in an
 * Outcome. Its guard accepts every redirect. rangesAsked reads back the Range header of each
 * request sent. The last test exercises FilePartialPayload on a real temporary file.
 */
#include "net/resumable_download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "transaction_test_support.h"

namespace varnel2::launcher {
namespace {

using test_support::headerOf;
using test_support::RangeFault;
using test_support::Route;
using test_support::TransportDouble;

const std::string kUrl = "https://updates.example.invalid/p.zip";
// With a cut every 10 bytes, this length needs resumes at 10, 20 and 30.
const std::string kPayload = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
// A quoted strong ETag, unlike the W/ form used where the part cannot be continued.
const std::string kEtag = "\"v1\"";

// A partial payload held in memory.
class MemoryPartial final : public PartialPayload {
 public:
  // Public so that tests can seed the part with prior bytes and inspect the result.
  std::string bytes;
  int restarts = 0;
  void add(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  // Nothing is buffered, so close has nothing to flush or fail on.
  void close() override {}
  std::int64_t size() override { return static_cast<std::int64_t>(bytes.size()); }
  void restart() override {
    bytes.clear();
    ++restarts;
  }
};

struct Outcome {
  ResumableResult result;
  // Every argument passed to bind, in call order.
  std::vector<std::optional<std::string>> bound;
  std::vector<Millis> pauses;
};

class ResumableDownloadTest : public ::testing::Test {
 protected:
  TransportDouble server;
  MemoryPartial part;

  // With no validator, any bytes already held are emptied and the whole file is asked for.
  Outcome download(std::optional<std::string> validator = std::nullopt) {
    Outcome run;
    const ResumableDownload request{
        kUrl, static_cast<std::int64_t>(kPayload.size()), std::move(validator),
        [&](const std::optional<std::string>& v) { run.bound.push_back(v); },
        [&](Millis span) { run.pauses.push_back(span); }};
    run.result = downloadResumable(server, request, part, [](const std::string&) { return true; });
    return run;
  }

  std::vector<std::optional<std::string>> rangesAsked() const {
    std::vector<std::optional<std::string>> out;
    // nullopt stands for a request that carried no Range header.
    for (const HttpHeaders& headers : server.sentHeaders) out.push_back(headerOf(headers, "Range"));
    return out;
  }
};

// A plain 200 binds its ETag once; the only headers sent are Accept-Encoding and User-Agent.
TEST_F(ResumableDownloadTest, WholeFileFromAServerThatHonoursRangeIsOneRequestAsBefore) {
  server.routes[kUrl] = Route{200, kPayload, false, kEtag};
  const Outcome run = download();
  EXPECT_TRUE(run.result.result.ok);
  EXPECT_EQ(part.bytes, kPayload);
  EXPECT_EQ(run.bound, (std::vector<std::optional<std::string>>{kEtag}));
  ASSERT_EQ(server.sentHeaders.size(), 1u);
  EXPECT_EQ(server.sentHeaders[0],
            (HttpHeaders{{"Accept-Encoding", "identity"}, {"User-Agent", updaterUserAgent()}}));
}

TEST_F(ResumableDownloadTest, CutConnectionIsContinuedWithinTheRunAfterGrowingPauses) {
  // The fifth Route field breaks each response after that many bytes, as the expected ranges show.
  server.routes[kUrl] = Route{200, kPayload, false, kEtag, 10};
  const Outcome run = download();
  ASSERT_TRUE(run.result.result.ok) << *run.result.result.detail;
  EXPECT_EQ(part.bytes, kPayload);
  // Counts bytes across all four attempts, not just the last one.
  EXPECT_EQ(run.result.result.bytesWritten, 36);
  EXPECT_EQ(rangesAsked(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=10-",
                                                                    "bytes=20-", "bytes=30-"}));
  EXPECT_EQ(headerOf(server.sentHeaders[1], "If-Range"), kEtag);
  // One pause after each of the three cuts, growing each time.
  EXPECT_EQ(run.pauses, (std::vector<Millis>{Millis(1000), Millis(2000), Millis(4000)}));
}

TEST_F(ResumableDownloadTest, MoreCutsThanRetriesEndTheRunAndKeepThePart) {
  server.routes[kUrl] = Route{200, kPayload, false, kEtag, 4};
  const Outcome run = download();
  EXPECT_FALSE(run.result.result.ok);
  EXPECT_EQ(run.result.result.code, UpdateCode::downloadFailed);
  EXPECT_EQ(run.result.result.detail, "stream");
  EXPECT_TRUE(run.result.keepPart);
  // Each of the kDownloadRetries+1 attempts adds 4 bytes before its cut. The last cut is a stream
  // error, hence "stream", and the bound validator keeps the part.
  EXPECT_EQ(part.bytes, kPayload.substr(0, 4 * (kDownloadRetries + 1)));
  EXPECT_EQ(run.result.result.bytesWritten, 4 * (kDownloadRetries + 1));
}

TEST_F(ResumableDownloadTest, EveryAnswerToARequestForTheRestEndsInTheRightBytes) {
  struct Row {
    const char* name;
    Route route;
    std::vector<std::optional<std::string>> ranges;  // what was asked, in order
    std::vector<std::optional<std::string>> bound;   // what the part was bound to
  };
  // Every row starts from 16 held bytes under kEtag and ends with the whole payload.
  const std::vector<Row> rows{
      {"honoured", Route{200, kPayload, false, kEtag}, {"bytes=16-"}, {}},
      {"range ignored: a 200 is written from byte zero",
       Route{200, kPayload, false, kEtag, 0, RangeFault::ignore},
       {"bytes=16-"},
       {kEtag}},
      {"206 at the wrong offset: the part goes, the whole file is asked for",
       Route{200, kPayload, false, kEtag, 0, RangeFault::wrongOffset},
       {"bytes=16-", std::nullopt},
       {std::nullopt, kEtag}},
      {"416: the part goes, the whole file is asked for",
       Route{200, kPayload, false, kEtag, 0, RangeFault::refuse},
       {"bytes=16-", std::nullopt},
       {std::nullopt, kEtag}},
      {"file changed behind the URL: a 200 under the new validator",
       Route{200, kPayload, false, "\"v2\""},
       {"bytes=16-"},
       {"\"v2\""}},
  };
  for (const Row& row : rows) {
    server.routes[kUrl] = row.route;
    server.sentHeaders.clear();
    part.bytes = kPayload.substr(0, 16);
    // Bytes from elsewhere, which only a correct resume would keep out of the result.
    if (row.route.rangeFault != RangeFault::none || row.route.etag != kEtag)
      part.bytes = std::string(16, '#');
    // Asks with kEtag, so every row's first request carries bytes=16- and If-Range.
    const Outcome run = download(kEtag);
    EXPECT_TRUE(run.result.result.ok) << row.name;
    EXPECT_EQ(part.bytes, kPayload) << row.name;
    EXPECT_EQ(rangesAsked(), row.ranges) << row.name;
    EXPECT_EQ(run.bound, row.bound) << row.name;
  }
}

TEST_F(ResumableDownloadTest, PartsThatCannotBeContinuedAreNotKept) {
  // A weak ETag and no date: nothing to bind the bytes to, so a cut is not asked about again.
  server.routes[kUrl] = Route{200, kPayload, false, "W/\"v1\"", 10};
  Outcome run = download();
  EXPECT_EQ(run.result.result.detail, "stream");
  EXPECT_FALSE(run.result.keepPart);
  // With nothing bound, the cut is not retried.
  EXPECT_EQ(server.requested.size(), 1u);
  EXPECT_EQ(run.bound, (std::vector<std::optional<std::string>>{std::nullopt}));

  // More bytes than the manifest signs for.
  server.routes[kUrl] = Route{200, kPayload + "!", false, kEtag};
  part.bytes.clear();
  run = download();
  EXPECT_EQ(run.result.result.code, UpdateCode::sizeMismatch);
  EXPECT_EQ(run.result.result.detail, "overshoot");
  // A part that overshot is never kept.
  EXPECT_FALSE(run.result.keepPart);
}

TEST_F(ResumableDownloadTest, APartAsLongAsTheFileIsNeverContinued) {
  server.routes[kUrl] = Route{200, kPayload, false, kEtag};
  // 41 bytes is at least the 36-byte size, so the part is emptied and no Range is sent.
  part.bytes = kPayload + "extra";
  const Outcome run = download(kEtag);
  EXPECT_TRUE(run.result.result.ok);
  EXPECT_EQ(part.bytes, kPayload);
  EXPECT_EQ(rangesAsked(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(FilePartialPayload, KeepsWhatItHoldsAddsAtTheEndAndRestartsEmpty) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "varnel2-partial-payload-test.part";
  // Removed first so the constructor has to create the file.
  std::filesystem::remove(path);
  const std::string text = path.string();
  {
    FilePartialPayload part(text);
    EXPECT_EQ(part.size(), 0);
    part.add(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    part.close();
  }
  // Reopening in append mode keeps the 3 bytes written before.
  FilePartialPayload again(text);
  EXPECT_EQ(again.size(), 3);
  again.add(reinterpret_cast<const std::uint8_t*>("de"), 2);
  EXPECT_EQ(again.size(), 5);
  // After restart, the next add writes from byte zero.
  again.restart();
  EXPECT_EQ(again.size(), 0);
  again.add(reinterpret_cast<const std::uint8_t*>("x"), 1);
  again.close();
  // Measured on disk after close, so the flushed length is checked.
  EXPECT_EQ(std::filesystem::file_size(path), 1u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace varnel2::launcher
