/*
 * Tests the publishing tool's pieces: Ed25519 signing against the RFC 8032 vectors and fresh keys,
 * the private key file's round trip, permissions and refusals, atomic output writing, and the zip
 * writer and entry reader. Tests that touch the disk derive from TempDir, which creates a folder
 * under the system temp directory in SetUp and removes it in TearDown, so fileCount can show that
 * no temporary file was left behind. Zip output is checked by readBack, a parser separate from the
 * writer that walks the end record, the central directory and the local headers, and inflates
 * deflated entries with zlib.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ed25519_sign.h"
#include "ed25519_test_vectors.h"
#include "key_file.h"
#include "output_file.h"
#include "trust/ed25519.h"
#include "zip_entry_reader.h"
#include "zip_writer.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace varnel2::publish {
namespace {

using varnel2::launcher::test_support::fromHex;
using varnel2::launcher::test_support::kRfc8032Vectors;

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix on the folder name keeps tests that run at the same time out of each other's
    // folders.
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("varnel2-publish-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t fileCount() const {
    // Counts the direct entries of the folder, directories included, so a stray temporary file or
    // subfolder changes the count.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  std::filesystem::path dir;
};

// Turns the vector's hex secret into a key; the decoded secret must be at least 32 bytes for the
// span to be valid.
PrivateKey keyOf(const launcher::test_support::Ed25519Vector& v) {
  const auto seed = fromHex(v.secretKey);
  return PrivateKey(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// Ed25519 signing is deterministic, so for each vector both the derived public key and the
// signature must match the published bytes exactly.
TEST(Ed25519Signing, ReproducesRfc8032Tests1To3) {
  for (const auto& v : kRfc8032Vectors) {
    const PrivateKey key = keyOf(v);
    const auto publicKey = publicKeyOf(key);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(std::vector<std::uint8_t>(publicKey->begin(), publicKey->end()),
              fromHex(v.publicKey));
    const auto signature = signEd25519(key, fromHex(v.message));
    ASSERT_TRUE(signature);
    EXPECT_EQ(std::vector<std::uint8_t>(signature->begin(), signature->end()),
              fromHex(v.signature));
  }
}

TEST(Ed25519Signing, GeneratedKeysDifferAndVerify) {
  const PrivateKey a = PrivateKey::generate();
  const PrivateKey b = PrivateKey::generate();
  // Two generated seeds must differ, and a signature by key a verifies only under a's public key,
  // not under b's.
  EXPECT_FALSE(std::equal(a.seed().begin(), a.seed().end(), b.seed().begin()));
  const std::vector<std::uint8_t> message = {'h', 'i'};
  const auto signature = signEd25519(a, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(launcher::verifyEd25519(*publicKeyOf(a), message, *signature));
  EXPECT_FALSE(launcher::verifyEd25519(*publicKeyOf(b), message, *signature));
}

using KeyFile = TempDir;

TEST_F(KeyFile, RoundTripsAndIsOwnerOnly) {
  const PrivateKey key = keyOf(kRfc8032Vectors[1]);
  const auto path = dir / "release.key";
  ASSERT_EQ(writePrivateKeyFile(path, key), std::nullopt);
#ifndef _WIN32
  // Only the permission bits are compared (mode & 0777), and they must be exactly 0600: owner read
  // and write, nothing for group or other.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  PrivateKey loaded;
  ASSERT_EQ(readPrivateKeyFile(path, loaded), std::nullopt);
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), loaded.seed().begin()));
  // A single entry shows that whatever the write used along the way is gone and only the key file
  // remains.
  EXPECT_EQ(fileCount(), 1u);  // no temporary left behind
}

TEST_F(KeyFile, ExistingFileIsNeverReplaced) {
  const auto path = dir / "release.key";
  ASSERT_EQ(writePrivateKeyFile(path, keyOf(kRfc8032Vectors[0])), std::nullopt);
  const std::string before = read(path);
  // A second write to the same path must fail, name the reason "already exists", and leave the
  // first key's bytes and the file count unchanged.
  const auto failure = writePrivateKeyFile(path, keyOf(kRfc8032Vectors[1]));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("already exists"), std::string::npos);
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(fileCount(), 1u);
}

TEST_F(KeyFile, BadFilesAreRefusedWithoutShowingKeyMaterial) {
  const PrivateKey key = keyOf(kRfc8032Vectors[2]);
  const auto good = dir / "good.key";
  ASSERT_EQ(writePrivateKeyFile(good, key), std::nullopt);
  const std::string text = read(good);
  // The line after the header holds the key: 32 bytes in base64 take ceil(32/3)*4 = 44 characters.
  // Each error message below is checked not to contain this text.
  const std::string encoded = text.substr(text.find('\n') + 1, 44);

  struct Case {
    const char* name;
    std::string content;  // empty: the file is not created
    const char* expected;
  };
  // From top to bottom: a missing file, a file without the header, a key that is too short, and a
  // valid encoding preceded by a space. The last one must still be refused as damaged.
  const Case cases[] = {
      {"missing.key", "", "does not exist"},
      {"other.key", "hello\n", "not a varnel2-publish private key file"},
      {"short.key", std::string(kKeyFileHeader) + "\nAAAA\n", "damaged private key"},
      {"blank.key", std::string(kKeyFileHeader) + "\n " + encoded + "\n", "damaged private key"},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name;
    // The missing.key case has empty content, so no file is written and the read must report "does
    // not exist".
    if (!c.content.empty()) {
      ASSERT_EQ(writeOutputFile(path, c.content, OutputAccess::ownerOnly, OutputReplace::allowed),
                std::nullopt);
    }
    PrivateKey loaded;
    const auto failure = readPrivateKeyFile(path, loaded);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(failure->find(c.expected), std::string::npos) << *failure;
    EXPECT_EQ(failure->find(encoded), std::string::npos);
  }
}

#ifndef _WIN32
TEST_F(KeyFile, GroupOrOtherAccessIsRefused) {
  const auto path = dir / "release.key";
  ASSERT_EQ(writePrivateKeyFile(path, keyOf(kRfc8032Vectors[0])), std::nullopt);
  // Each mode gives group or other read or write access (0640 group read, 0604 other read, 0620
  // group write, 0660 group read and write). Every one must be refused with advice containing
  // "chmod 600".
  for (mode_t mode : {0640, 0604, 0620, 0660}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    PrivateKey loaded;
    const auto failure = readPrivateKeyFile(path, loaded);
    ASSERT_TRUE(failure) << std::oct << mode;
    EXPECT_NE(failure->find("chmod 600"), std::string::npos);
  }
}
#endif

using OutputFile = TempDir;

TEST_F(OutputFile, ReplacesAtomicallyAndCleansUpOnFailure) {
  const auto path = dir / "channel.json";
  ASSERT_EQ(writeOutputFile(path, "one", OutputAccess::shared, OutputReplace::allowed),
            std::nullopt);
  ASSERT_EQ(writeOutputFile(path, "two", OutputAccess::shared, OutputReplace::allowed),
            std::nullopt);
  EXPECT_EQ(read(path), "two");
  EXPECT_EQ(fileCount(), 1u);
  // The parent folder does not exist, so the write must return an error.
  EXPECT_TRUE(writeOutputFile(dir / "missing" / "x.json", "x", OutputAccess::shared,
                              OutputReplace::allowed));
  // A directory in the way: the rename fails and the temporary file goes again.
  std::filesystem::create_directory(dir / "taken");
  std::filesystem::create_directory(dir / "taken" / "inner");
  EXPECT_TRUE(writeOutputFile(dir / "taken", "x", OutputAccess::shared, OutputReplace::allowed));
  // The two entries are channel.json and the taken folder. The failed writes left nothing else
  // behind.
  EXPECT_EQ(fileCount(), 2u);
}

// The pieces of an archive a reader looks at, read back independently of the writer.
struct ReadEntry {
  std::string name;
  std::uint16_t flags, method;
  std::uint32_t crc, compressed, uncompressed, external;
  std::uint32_t localCompressed, localUncompressed;
  std::string data;
};

// Reads n bytes at offset at as a little-endian number; the bytes 50 4b 05 06 give 0x06054b50.
// b.at throws if the read runs past the end.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

std::vector<ReadEntry> readBack(const std::vector<std::uint8_t>& zip) {
  // Assumes the archive has no comment, so the end-of-central-directory record is exactly the last
  // 22 bytes. Its entry count is at offset 10 and the central directory's offset at 16.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
  const std::uint32_t count = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  std::vector<ReadEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    ReadEntry e;
    e.flags = static_cast<std::uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.crc = le(zip, at + 16, 4);
    e.compressed = le(zip, at + 20, 4);
    e.uncompressed = le(zip, at + 24, 4);
    const std::uint32_t nameLength = le(zip, at + 28, 2);
    const std::uint32_t extra = le(zip, at + 30, 2), comment = le(zip, at + 32, 2);
    e.external = le(zip, at + 38, 4);
    const std::uint32_t local = le(zip, at + 42, 4);
    // A central header has 46 fixed bytes followed by the name. The offsets read above come from
    // that fixed layout.
    e.name.assign(zip.begin() + at + 46, zip.begin() + at + 46 + nameLength);
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    e.localCompressed = le(zip, local + 18, 4);
    e.localUncompressed = le(zip, local + 22, 4);
    // The data starts after the local header's 30 fixed bytes plus its own name and extra lengths,
    // which are read from offsets 26 and 28 rather than taken from the central header.
    const std::size_t dataAt = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    std::string raw(zip.begin() + dataAt, zip.begin() + dataAt + e.compressed);
    if (e.method == 8) {
      e.data.resize(e.uncompressed);
      z_stream s{};
      // Window bits of -15 select raw deflate with no zlib header or trailer, which is how method
      // 8 stores data in a zip.
      inflateInit2(&s, -15);
      s.next_in = reinterpret_cast<Bytef*>(raw.data());
      s.avail_in = static_cast<uInt>(raw.size());
      s.next_out = reinterpret_cast<Bytef*>(e.data.data());
      s.avail_out = static_cast<uInt>(e.data.size());
      EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
      inflateEnd(&s);
    } else {
      e.data = raw;
    }
    entries.push_back(e);
    // Moves to the next central header: the fixed 46 bytes plus the variable name, extra and
    // comment fields.
    at += 46 + nameLength + extra + comment;
  }
  return entries;
}

TEST(ZipWriter, WritesSizesInLocalHeadersAndNoDataDescriptors) {
  ZipWriter zip;
  const std::string text(5000, 'a');
  const std::vector<std::uint8_t> compressible(text.begin(), text.end());
  std::vector<std::uint8_t> noise(300);
  std::mt19937 random(7);
  // Seed 7 makes the 300 noise bytes the same on every run; they should not shrink under deflate,
  // so the writer is expected to store them.
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  zip.addDirectory("lib");
  zip.addFile("lib/a.txt", compressible);
  zip.addFile("noise.bin", noise);
  zip.addFile("empty", {});
  const auto entries = readBack(zip.finish());
  ASSERT_EQ(entries.size(), 4u);

  EXPECT_EQ(entries[0].name, "lib/");
  // The upper 16 bits of the external attributes hold a Unix mode. File type 0x4000 marks a
  // directory and 0x8000, checked below, a regular file.
  EXPECT_EQ(entries[0].external >> 16 & 0xF000, 0x4000u);
  EXPECT_EQ(entries[1].method, 8);
  EXPECT_LT(entries[1].compressed, compressible.size());
  EXPECT_EQ(entries[1].data, text);
  EXPECT_EQ(entries[2].method, 0);  // deflate would not shrink it
  EXPECT_EQ(entries[2].data, std::string(noise.begin(), noise.end()));
  EXPECT_EQ(entries[3].uncompressed, 0u);
  for (const auto& e : entries) {
    // Flag bit 0 marks encryption and bit 3 a data descriptor, so the mask 0x9 must be zero. Equal
    // local and central sizes then show that the sizes were written up front.
    EXPECT_EQ(e.flags & 0x9, 0) << e.name;  // neither encrypted nor with a data descriptor
    EXPECT_EQ(e.localCompressed, e.compressed) << e.name;
    EXPECT_EQ(e.localUncompressed, e.uncompressed) << e.name;
    // The stored CRC must match zlib's crc32 of the decoded contents, which for the empty entry is
    // the CRC of no bytes.
    EXPECT_EQ(e.crc, crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                           static_cast<uInt>(e.data.size())));
    if (!e.name.ends_with('/')) {
      EXPECT_EQ(e.external >> 16 & 0xF000, 0x8000u) << e.name;
    }
  }
}

TEST(ZipEntryReader, ReadsStoredAndDeflatedEntriesBack) {
  ZipWriter zip;
  const std::string text(3000, 'v');
  zip.addFile("version.json",
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  zip.addFile("tiny", std::vector<std::uint8_t>{'t'});
  const auto bytes = zip.finish();
  const std::string archive(bytes.begin(), bytes.end());
  // The third argument caps the entry size: 3000 bytes pass at 4096 but fail at 2999. A missing
  // name, a truncated archive, shifted offsets and an end record alone full of 0xff bytes must all
  // give nullopt.
  EXPECT_EQ(readZipEntry(archive, "version.json", 4096), text);
  EXPECT_EQ(readZipEntry(archive, "tiny", 4096), "t");
  EXPECT_EQ(readZipEntry(archive, "missing", 4096), std::nullopt);
  EXPECT_EQ(readZipEntry(archive, "version.json", 2999), std::nullopt);  // larger than allowed
  EXPECT_EQ(readZipEntry(archive.substr(0, archive.size() - 1), "tiny", 4096), std::nullopt);
  EXPECT_EQ(readZipEntry(archive.substr(40), "tiny", 4096), std::nullopt);  // offsets no longer fit
  EXPECT_EQ(readZipEntry("PK\x05\x06" + std::string(18, '\xff'), "tiny", 4096), std::nullopt);
}

}  // namespace
}  // namespace varnel2::publish
