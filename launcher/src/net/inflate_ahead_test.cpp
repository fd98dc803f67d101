/*
 * Tests InflateAhead with jobs packed by the test zip helper: order, bytes and CRC of several jobs
 * including empty and stored ones, corrupt deflate data that must not stop the jobs after it, and
 * destruction after any number of pieces taken.
 */
#include "net/inflate_ahead.h"

#include <gtest/gtest.h>

#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

// Deterministic content that depends on the seed, so each job's bytes differ.
std::vector<std::uint8_t> sample(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * seed) >> 3);
  return out;
}

// Takes one job's pieces: its bytes, the CRC-32 combined from the pieces, and how it ended.
struct Taken {
  std::vector<std::uint8_t> bytes;
  std::uint32_t crc = 0;
  InflateAhead::Piece::Kind last = InflateAhead::Piece::bytes;
};
Taken take(InflateAhead& ahead) {
  Taken t;
  for (;;) {
    const auto p = ahead.next();
    if (p.kind != InflateAhead::Piece::bytes) {
      t.last = p.kind;
      return t;
    }
    t.bytes.insert(t.bytes.end(), p.data, p.data + p.size);
    // Combining the per-piece CRCs by length gives the whole entry's CRC, which the test compares
    // against one crc32Update over the contents.
    t.crc = crc32Combine(t.crc, p.crc, p.size);
  }
}

TEST(InflateAhead, JobsComeOutInOrderWithTheirCrc) {
  // More deflated bytes than the pieces held ahead, stored bytes of several pieces, empty entries.
  const std::vector<std::vector<std::uint8_t>> contents = {
      sample(3 << 20, 13), sample(2500000, 1), {}, sample(70000, 5), {}};
  const bool deflated[] = {true, false, true, true, false};
  std::vector<std::vector<std::uint8_t>> packed;
  for (std::size_t i = 0; i < contents.size(); ++i)
    packed.push_back(deflated[i] ? testzip::pack({.name = "x", .data = contents[i]}).bytes
                                 : contents[i]);
  std::vector<InflateAhead::Job> jobs;
  for (std::size_t i = 0; i < contents.size(); ++i) jobs.push_back({packed[i], deflated[i]});

  InflateAhead ahead(jobs);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Taken t = take(ahead);
    EXPECT_EQ(t.last, InflateAhead::Piece::end) << i;
    EXPECT_EQ(t.bytes, contents[i]) << i;
    EXPECT_EQ(t.crc, crc32Update(0, contents[i].data(), contents[i].size())) << i;
  }
  EXPECT_EQ(ahead.next().kind, InflateAhead::Piece::corrupt) << "nothing past the last job";
}

TEST(InflateAhead, BadDeflateDataEndsItsJobAsCorruptAndTheNextJobStillComes) {
  const auto good = sample(400000, 3);
  auto packed = testzip::pack({.name = "x", .data = good}).bytes;
  // Dropping the last 10 bytes cuts the deflate stream, so inflation fails only after some good
  // output.
  auto cut = std::vector<std::uint8_t>(packed.begin(), packed.end() - 10);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0x01};
  InflateAhead ahead({{cut, true}, {garbage, true}, {packed, true}});
  const Taken first = take(ahead);
  EXPECT_EQ(first.last, InflateAhead::Piece::corrupt);
  EXPECT_LT(first.bytes.size(), good.size());
  EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), good.begin()))
      << "the bytes before the fault are good";
  // Whether the garbage fails when the inflater starts or at its first read, the job ends as
  // corrupt and the third still follows.
  EXPECT_EQ(take(ahead).last, InflateAhead::Piece::corrupt);
  const Taken third = take(ahead);
  EXPECT_EQ(third.last, InflateAhead::Piece::end);
  EXPECT_EQ(third.bytes, good);
}

TEST(InflateAhead, TheWriterMayStopAnywhere) {
  const auto big = sample(8 << 20, 11);
  const auto packed = testzip::pack({.name = "x", .data = big}).bytes;
  // Destroyed before any take, after one or after five: with 8 MiB of deflated data the producer
  // is still working or waiting for a buffer, and the destructor must return either way.
  for (int taken : {0, 1, 5}) {
    // Gone while the second thread waits for a free piece, or before it has started.
    InflateAhead ahead({{packed, true}, {big, false}, {packed, true}});
    for (int i = 0; i < taken; ++i) EXPECT_EQ(ahead.next().kind, InflateAhead::Piece::bytes);
  }
}

}  // namespace
}  // namespace varnel2::launcher
