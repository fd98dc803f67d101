/*
 * Exercises the ZIP reader against archives that the testzip helpers build in memory. The tests
 * cover entry order and fields, ZIP64 values, and a table of small corruptions, each of which must
 * give an error and no entries. They also cover the entry limit judged before decoding, local
 * header reads, deflate faults, CRC-32 against the standard check value, and RawInflater handing
 * out good bytes before a fault.
 */
#include "net/zip_reader.h"

#include <gtest/gtest.h>

#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

using testzip::bytesOf;
using testzip::Entry;

// Collects every piece the sink receives into one vector.
std::vector<std::uint8_t> inflateAll(ByteSpan data) {
  std::vector<std::uint8_t> out;
  inflateRaw(data, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

TEST(ZipReader, ReadsEntriesInDirectoryOrder) {
  std::vector<std::uint8_t> big(200000);
  // A pattern repeating every 13 bytes, so deflate has something to compress.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 13);
  auto archive = testzip::build({{.name = "dir/", .unixMode = 040755},
                                 {.name = "dir/a.txt", .data = bytesOf("hello"), .method = 0},
                                 {.name = "b.bin", .data = big}},
                                {.comment = "a comment"});
  auto d = readZipDirectory(archive, 100);
  ASSERT_FALSE(d.error) << *d.error;
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].name, "dir/");
  // The Unix mode sits in the upper 16 bits of the external attributes.
  EXPECT_EQ(d.entries[0].externalAttributes >> 16, 040755u);
  const ZipEntry& a = d.entries[1];
  EXPECT_EQ(a.method, 0);
  EXPECT_EQ(a.uncompressedSize, 5u);
  EXPECT_EQ(a.localName, "dir/a.txt");
  auto sizes = readLocalHeaderSizes(archive, a.localHeaderOffset);
  ASSERT_TRUE(sizes);
  // 30 fixed bytes plus the 9-byte name "dir/a.txt", with no extra field.
  EXPECT_EQ(sizes->headerLength, 30u + 9u);
  const ZipEntry& b = d.entries[2];
  EXPECT_EQ(b.method, 8);
  EXPECT_EQ(b.uncompressedSize, big.size());
  auto bs = readLocalHeaderSizes(archive, b.localHeaderOffset);
  ASSERT_TRUE(bs);
  // The data is placed from the local header length and the central compressed size, since this
  // entry is not ZIP64.
  ByteSpan data =
      ByteSpan(archive).subspan(b.localHeaderOffset + bs->headerLength, b.compressedSize);
  auto out = inflateAll(data);
  EXPECT_EQ(out, big);
  // The CRC of the inflated bytes must equal the one stored in the central entry.
  EXPECT_EQ(crc32Update(0, out.data(), out.size()), b.crc32);
}

TEST(ZipReader, AppliesZip64Values) {
  auto archive = testzip::build({{.name = "x", .data = bytesOf("zip64 content"), .zip64 = true},
                                 {.name = "y", .data = bytesOf("plain")}},
                                {.zip64End = true});
  auto d = readZipDirectory(archive, 100);
  ASSERT_FALSE(d.error) << *d.error;
  ASSERT_EQ(d.entries.size(), 2u);
  // 13 is the length of "zip64 content", read from the ZIP64 extra field.
  EXPECT_EQ(d.entries[0].uncompressedSize, 13u);
  EXPECT_EQ(d.entries[0].localHeaderOffset, 0u);
  EXPECT_GT(d.entries[1].localHeaderOffset, 0u);
  // The local header of a ZIP64 entry has all-ones sizes: its data cannot be placed from it.
  EXPECT_FALSE(readLocalHeaderSizes(archive, 0));
}

TEST(ZipReader, RefusesMalformedDirectories) {
  auto good = testzip::build({{.name = "a", .data = bytesOf("abc")}});
  auto mutate = [&](auto change) {
    auto copy = good;
    change(copy);
    return copy;
  };
  // With no archive comment, the end record is the last 22 bytes, and the lone central entry for
  // the one-byte name takes the 47 bytes before it.
  std::size_t end = good.size() - 22;
  std::size_t central = good.size() - 22 - (46 + 1);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty file", {}},
      {"not a zip", bytesOf("just some text that is long enough to hold a record")},
      {"truncated end", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte", mutate([](auto& b) { b.push_back(0); })},
      {"comment length lies", mutate([&](auto& b) { b[end + 20] = 5; })},
      {"entry count too high", mutate([&](auto& b) { b[end + 8] = b[end + 10] = 2; })},
      {"multi disk", mutate([&](auto& b) { b[end + 4] = 1; })},
      {"directory offset", mutate([&](auto& b) { b[end + 16] += 1; })},
      {"directory size", mutate([&](auto& b) { b[end + 12] -= 1; })},
      {"central signature", mutate([&](auto& b) { b[central] = 'Q'; })},
      {"name runs past directory", mutate([&](auto& b) { b[central + 28] = 40; })},
      {"extra runs past directory", mutate([&](auto& b) { b[central + 30] = 2; })},
      {"zip64 values without locator", mutate([&](auto& b) { b[end + 10] = b[end + 11] = 0xFF; })},
      {"zip64 offset without extra", mutate([&](auto& b) {
         // An all-ones local header offset with no ZIP64 extra field behind it must be refused.
         for (int i = 0; i < 4; ++i) b[central + 42 + i] = 0xFF;
       })},
  };
  // Each corruption must fail without leaving any partial entries behind.
  for (const auto& c : cases) {
    auto d = readZipDirectory(c.bytes, 100);
    EXPECT_TRUE(d.error) << c.name;
    EXPECT_TRUE(d.entries.empty()) << c.name;
  }
}

TEST(ZipReader, DeclaredCountIsJudgedBeforeAnyEntry) {
  auto archive = testzip::build({{.name = "a", .data = bytesOf("1")},
                                 {.name = "b", .data = bytesOf("2")},
                                 {.name = "c", .data = bytesOf("3")}});
  // The limit is inclusive: three entries pass a limit of three.
  EXPECT_FALSE(readZipDirectory(archive, 3).error);
  // declaredOnly gives a count and directory size backed by zeros. 20001 over 20000 trips the
  // count limit first. 3 within the limit fails later on the missing central signature. One entry
  // with 46 + 3 * 65535 + 1 bytes fails the size bound, not the limit.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t limit;
    bool tooMany;
  } cases[] = {
      {"one over the limit", archive, 2, true},
      {"zeros behind a count over the limit", testzip::declaredOnly(20001, 20001 * 46), 20000,
       true},
      {"zeros behind a count within the limit", testzip::declaredOnly(3, 3 * 46), 20000, false},
      {"directory larger than its count allows", testzip::declaredOnly(1, 46 + 3 * 65535 + 1),
       20000, false},
  };
  for (const auto& c : cases) {
    auto d = readZipDirectory(c.bytes, c.limit);
    EXPECT_TRUE(d.error) << c.what;
    // tooManyEntries is set only by the count check, not by the later failures.
    EXPECT_EQ(d.tooManyEntries, c.tooMany) << c.what;
    EXPECT_TRUE(d.entries.empty()) << c.what;
  }
}

TEST(ZipReader, LocalHeaderReads) {
  auto archive =
      testzip::build({{.name = "a", .data = bytesOf("abc"), .method = 0, .badLocalSignature = true},
                      {.name = "b", .data = bytesOf("abc"), .method = 0, .localName = "other"}});
  auto d = readZipDirectory(archive, 100);
  ASSERT_FALSE(d.error);
  // A bad local signature removes only the local name; the directory still decodes.
  EXPECT_FALSE(d.entries[0].localName);
  EXPECT_FALSE(readLocalHeaderSizes(archive, 0));
  EXPECT_EQ(d.entries[1].localName, "other");
  // Ten bytes from the end cannot hold a 30-byte header.
  EXPECT_FALSE(readLocalHeaderSizes(archive, archive.size() - 10)) << "past the end";
  // fits compares the offset with the size first, so an all-ones offset cannot wrap the sum.
  EXPECT_FALSE(readLocalHeaderSizes(archive, ~0ull)) << "offset overflow";

  // Data that would run past the end of the buffer.
  auto lying =
      testzip::build({{.name = "c", .data = bytesOf("abc"), .method = 0, .localCompressed = 1000}});
  // A declared compressed size of 1000 would run past this archive's end.
  EXPECT_FALSE(readLocalHeaderSizes(lying, 0));
}

TEST(ZipReader, InflateRefusesBadStreams) {
  Entry e{.name = "x", .data = std::vector<std::uint8_t>(5000, 'z')};
  auto packed = testzip::pack(e).bytes;
  EXPECT_EQ(inflateAll(packed).size(), 5000u);
  // Dropping the last two bytes leaves a stream that wants more input.
  auto cut = std::vector<std::uint8_t>(packed.begin(), packed.end() - 2);
  EXPECT_THROW(inflateAll(cut), ZipDataError);
  auto trailing = packed;
  trailing.push_back(0);
  // One byte after the stream end is refused.
  EXPECT_THROW(inflateAll(trailing), ZipDataError);
  EXPECT_THROW(inflateAll(bytesOf("\xff\xff\xff garbage")), ZipDataError);
  // Empty input is a stream cut short before it starts.
  EXPECT_THROW(inflateAll({}), ZipDataError);
  // What the sink throws passes through.
  EXPECT_THROW(
      inflateRaw(packed, [](const std::uint8_t*, std::size_t) { throw std::out_of_range("cap"); }),
      std::out_of_range);
}

TEST(ZipReader, Crc32IsTheZipOne) {
  std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  // The CRC-32 of "123456789" is the standard check value for this CRC.
  EXPECT_EQ(crc32Update(0, bytes, check.size()), 0xCBF43926u);
  // Worked out in two stretches and combined, as the extraction does across threads.
  for (std::size_t cut : {0u, 1u, 4u, 9u}) {
    // Cuts 0 and 9 make one stretch empty, whose CRC from crc32Update(0, ..., 0) is 0.
    EXPECT_EQ(
        crc32Combine(crc32Update(0, bytes, cut), crc32Update(0, bytes + cut, 9 - cut), 9 - cut),
        0xCBF43926u)
        << cut;
  }
}

TEST(ZipReader, RawInflaterHandsOutGoodBytesBeforeAFault) {
  std::vector<std::uint8_t> data(300000);
  // A period of 251 bytes, longer than the earlier pattern.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  auto packed = testzip::pack({.name = "x", .data = data}).bytes;
  // Any buffer size gives the same bytes, then 0 for good.
  for (std::size_t size : {1u, 4096u, 1u << 20}) {
    // A 1-byte buffer forces one call per output byte; 1 MiB is larger than the whole output.
    RawInflater inflater(packed);
    std::vector<std::uint8_t> out, buf(size);
    while (std::size_t n = inflater.read(buf.data(), buf.size()))
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(out, data) << size;
    // Once the stream has ended, further reads keep returning 0.
    EXPECT_EQ(inflater.read(buf.data(), buf.size()), 0u);
  }
  // Trailing garbage: every decompressed byte first, then the fault, on every later read too.
  auto trailing = packed;
  trailing.push_back(0);
  RawInflater inflater(trailing);
  std::vector<std::uint8_t> out, buf(1 << 20);
  // The trailing byte is found along with the last output bytes, but the throw comes only on the
  // following read.
  EXPECT_THROW(
      {
        while (std::size_t n = inflater.read(buf.data(), buf.size()))
          out.insert(out.end(), buf.begin(), buf.begin() + n);
      },
      ZipDataError);
  EXPECT_EQ(out, data);
  // The recorded fault is raised again on each later read.
  EXPECT_THROW((void)inflater.read(buf.data(), buf.size()), ZipDataError);
}

}  // namespace
}  // namespace varnel2::launcher
