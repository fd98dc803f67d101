/*
 * Runs the planning functions on a four-entry sample. It covers candidate choice and order, ranges
 * under different gap and request bounds, the share test, and a binding that round-trips through
 * JSON and follows the list and payload but not a republish.
 */
#include "net/delta_plan.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

FileListEntry entry(std::string path, std::int64_t size, std::int64_t offset,
                    std::int64_t compressed) {
  return {std::move(path), size, std::string(64, 'a'), offset, compressed, 8};
}

// Three entries back to back (header 30 + name), then one far out.
FileList sampleList() {
  // The first three are back to back: 0+30+12+18 = 60 and 60+30+11+1500 = 1601. ggml.dll lies far
  // beyond them.
  return {{entry("version.json", 20, 0, 18), entry("varnel2.exe", 4000, 60, 1500),
           entry("plugins/board.dll", 9000, 1601, 3000),
           entry("ggml.dll", 500000, 200000, 180000)}};
}

TEST(DeltaPlan, CopiesFromFilesOfTheSameSizeSamePathFirstAndFetchesTheRest) {
  const FileList list = sampleList();
  const std::vector<HeldFile> held = {
      {"version.json", "app\\1.0.79\\version.json", 20},  // same size: a candidate, hashed
      {"varnel2.exe", "app\\1.0.79\\varnel2.exe", 3999},  // size differs: fetched
      {"plugins\\Board.dll", "app\\1.0.79\\plugins\\Board.dll", 9000},
      {"plugins\\board.dll", "app\\1.0.78\\plugins\\board.dll", 9000},
      {"old\\ggml.dll", "app\\1.0.79\\old\\ggml.dll", 500000},  // moved: found by its size
  };
  const DeltaPlan plan = planDelta(list, held);
  // varnel2.exe has only a 3999-byte file, so it alone is fetched.
  ASSERT_EQ(plan.copies.size(), 3u);
  EXPECT_EQ(plan.copies[0].entry, 0u);
  EXPECT_EQ(plan.copies[0].from, std::vector<std::string>{"app\\1.0.79\\version.json"});
  EXPECT_EQ(plan.copies[1].entry, 2u);
  // Both board.dll files match by path after case folding, and they keep the held order.
  EXPECT_EQ(plan.copies[1].from, (std::vector<std::string>{"app\\1.0.79\\plugins\\Board.dll",
                                                           "app\\1.0.78\\plugins\\board.dll"}));
  // The held ggml.dll sits under another path and is reached through the size index only.
  EXPECT_EQ(plan.copies[2].from, std::vector<std::string>{"app\\1.0.79\\old\\ggml.dll"});
  EXPECT_EQ(plan.fetches, std::vector<std::size_t>{1});

  // Nothing held: everything is fetched, in archive order.
  EXPECT_EQ(planDelta(list, {}).fetches, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Many files of one size: the hashing per entry stays bounded.
  std::vector<HeldFile> many;
  for (int i = 0; i < 10; ++i)
    many.push_back({std::string("x").append(std::to_string(i)),
                    std::string("app\\x").append(std::to_string(i)), 20});
  // All ten 20-byte files match version.json by size, but only four are kept.
  EXPECT_EQ(planDelta(list, many).copies.at(0).from.size(), 4u);
}

TEST(DeltaPlan, RangesCoverWholeEntriesAndAreCoalescedWithinBounds) {
  const FileList list = sampleList();
  const std::int64_t payload = 400000;
  struct Case {
    const char* name;
    std::vector<std::size_t> fetches;
    std::int64_t maxGap;
    std::size_t maxRequests;
    std::vector<ByteRange> ranges;
  };
  // plugins/board.dll has 17 characters: 1601+30+17+3000+64-1 = 4711.
  const std::int64_t boardEnd = 1601 + 30 + 17 + 3000 + kDeltaExtraAllowance - 1;
  // 200000+30+8+180000+64-1 = 380101.
  const std::int64_t ggmlEnd = 200000 + 30 + 8 + 180000 + kDeltaExtraAllowance - 1;
  // version.json gives [0,123], which overlaps varnel2.exe from 60, and that range reaches 1664,
  // past board's 1601. So with gap 0 the first three still merge. ggml at 200000 exceeds 124+65536
  // but not 124+300000.
  const std::vector<Case> cases = {
      {"none", {}, 65536, 16, {}},
      {"one entry with its header, name and allowance",
       {1},
       0,
       16,
       {{60, 60 + 30 + 11 + 1500 + kDeltaExtraAllowance - 1, {1}}}},
      {"adjacent entries as one", {2, 0, 1}, 0, 16, {{0, boardEnd, {0, 1, 2}}}},
      {"a far entry apart",
       {0, 3},
       65536,
       16,
       {{0, 30 + 12 + 18 + kDeltaExtraAllowance - 1, {0}}, {200000, ggmlEnd, {3}}}},
      {"a gap within reach taken along", {0, 3}, 300000, 16, {{0, ggmlEnd, {0, 3}}}},
      {"one request at most", {0, 2, 3}, 0, 1, {{0, ggmlEnd, {0, 2, 3}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coalesceRanges(list, c.fetches, payload, c.maxGap, c.maxRequests), c.ranges)
        << c.name;
  }
  // The smallest gap goes first when requests must be saved.
  const FileList spread = {{entry("a", 1, 0, 1), entry("b", 1, 1000, 1), entry("c", 1, 1100, 1),
                            entry("d", 1, 5000, 1)}};
  // Ranges [0,95], [1000,1095], [1100,1195] and [5000,5095]: the 5-byte gap is the smallest, so b
  // and c merge.
  const auto three = coalesceRanges(spread, {0, 1, 2, 3}, 10000, 0, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].entries, (std::vector<std::size_t>{1, 2}));
  // The allowance never reaches past the payload.
  EXPECT_EQ(coalesceRanges(list, {3}, 380038, 0, 16).at(0).last, 380037);
}

TEST(DeltaPlan, TheWholePayloadIsFetchedWhenTheRangesComeToMoreThanItsShare) {
  // 400 bytes each.
  const std::vector<ByteRange> ranges = {{0, 399, {}}, {1000, 1399, {}}};  // 800 bytes
  EXPECT_EQ(bytesOf(ranges), 800);
  EXPECT_TRUE(worthFetchingApart(ranges, 1000));
  // 80000 > 999*80 = 79920.
  EXPECT_FALSE(worthFetchingApart(ranges, 999));
  // No ranges are zero bytes and always pass.
  EXPECT_TRUE(worthFetchingApart({}, 1000));
}

TEST(DeltaPlan, StagedEntriesAreBoundToTheListTheyWereStagedFor) {
  const FileList list = sampleList();
  const UpdateManifest manifest{*AppVersion::parse("1.0.80"), "https://h/u/1.0.80.zip",
                                std::string(64, 'b'),         400000,
                                *AppVersion::parse("1.0.70"), 1765000000};
  const DeltaBinding binding = deltaBindingFor(list, manifest);
  EXPECT_EQ(parseDeltaBinding(writeDeltaBinding(binding)), binding);

  FileList changed = list;
  changed.entries[1].sha256 = std::string(64, 'c');
  UpdateManifest republished = manifest;
  // Only publishedAt changes, and the binding stays equal.
  republished.publishedAt += 1;  // the same payload published again: the same binding
  UpdateManifest otherPayload = manifest;
  otherPayload.sha256 = std::string(64, 'd');
  EXPECT_EQ(deltaBindingFor(list, republished), binding);
  EXPECT_NE(deltaBindingFor(changed, manifest), binding);
  EXPECT_NE(deltaBindingFor(list, otherPayload), binding);

  // In turn: not JSON, an array rather than an object, schema 2 out of range, fields missing, and
  // sizeBytes 0 below the minimum of 1.
  for (const char* bad : {"", "[]", "{\"schema\":2}", "{\"schema\":1,\"url\":\"u\"}",
                          "{\"schema\":1,\"url\":\"u\",\"sha256\":\"s\",\"sizeBytes\":0,"
                          "\"list\":\"l\"}"})
    EXPECT_EQ(parseDeltaBinding(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace varnel2::launcher
