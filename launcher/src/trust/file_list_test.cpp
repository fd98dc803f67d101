/*
 * Tests that a small zip built in memory yields a file list from the publisher, that the list
 * survives signing into a channel document, and that loadFileList reads it back or refuses it. The
 * helpers build the archive, a manifest of that exact archive, and a channel document that can be
 * signed for one payload and read for another. The tests then check the entries against the
 * archive's bytes and show which parts of the payload and key generation the signatures bind. They
 * also show which textual edits of the signed JSON give which refusal detail, and where
 * fileListDefect's caps lie.
 */
#include "trust/file_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include "file_list_document.h"
#include "signed_documents.h"
#include "transaction_test_support.h"
#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

using test_support::kTxnPayloadUrl;
using test_support::kTxnPublicKey;
using test_support::numberedKey;
using test_support::publicKeyText;
using test_support::testKey;

// A payload of three files, one stored, in a folder, and one directory entry.
std::string payload() {
  // Four archive entries: a directory entry with no data, a file in a folder that takes the
  // builder's default method (the test below sees 8), and a stored file (method 0) whose
  // compressed size therefore equals its 7 bytes.
  const std::vector<std::uint8_t> zip = testzip::build({
      {.name = "version.json", .data = testzip::bytesOf("{\"version\":\"1.0.80\"}")},
      {.name = "plugins/", .unixMode = 040755},
      {.name = "plugins/board.dll", .data = std::vector<std::uint8_t>(5000, 'b')},
      {.name = "varnel2.exe", .data = testzip::bytesOf("MZ host"), .method = 0},
  });
  return std::string(zip.begin(), zip.end());
}

// The digest and size come from the archive itself, so a list signed for this manifest matches the
// payload; the URL can be varied to make a manifest for another address.
UpdateManifest manifestOf(const std::string& archive, std::string url = kTxnPayloadUrl) {
  return UpdateManifest{*AppVersion::parse("1.0.80"), std::move(url),
                        sha256Hex(archive),           static_cast<std::int64_t>(archive.size()),
                        *AppVersion::parse("1.0.70"), 1765000000};
}

FileList listOf(const std::string& archive) {
  const publish::FileListBuild built = publish::fileListOfPayload(archive);
  // EXPECT rather than ASSERT because the helper must return a value; on failure the empty list it
  // returns makes the caller's own checks fail.
  EXPECT_TRUE(built.list) << built.error.value_or("");
  return built.list.value_or(FileList{});
}

// The channel document of `signedFor` with `list` signed by `key`, read as if it served `served`.
FileListLoad loadSigned(const FileList& list, const UpdateManifest& signedFor,
                        const UpdateManifest& served, const publish::PrivateKey& key,
                        const KeySet& trusted, std::int64_t generation = 0) {
  // The channel document is always signed for signedFor with testKey, and only the list's signer
  // and generation vary. Loading against `served` while signing for `signedFor` is how a list made
  // for another payload is simulated.
  const publish::SignedDocument channel = publish::signedManifestDocument(signedFor, testKey());
  const publish::SignedDocument listed =
      publish::withFileList(*channel.text, signedFor, list, {generation, {&key}, 0});
  EXPECT_TRUE(listed.text) << listed.error.value_or("");
  // If signing failed, "{}" parses to a root with no "files" member, so the load reports absent
  // instead of dereferencing an empty text.
  return loadFileList(*json::parse(listed.text.value_or("{}")), served, trusted);
}

TEST(FileList, ThePublisherListsEveryFileOfThePayloadAsItLies) {
  const std::string archive = payload();
  const FileList list = listOf(archive);
  // Entries keep archive order with the directory skipped, so index 1 is plugins/board.dll and
  // index 2 is varnel2.exe.
  ASSERT_EQ(list.entries.size(), 3u);  // the directory entry is not a file
  const FileListEntry& board = list.entries[1];
  EXPECT_EQ(board.path, "plugins/board.dll");
  EXPECT_EQ(board.size, 5000);
  EXPECT_EQ(board.sha256, sha256Hex(std::string(5000, 'b')));
  EXPECT_EQ(board.method, 8);
  // Five thousand equal bytes deflate to fewer bytes than they hold.
  EXPECT_LT(board.compressedSize, 5000);
  const FileListEntry& host = list.entries[2];
  EXPECT_EQ(host.method, 0);
  EXPECT_EQ(host.compressedSize, 7);
  // The offset names the entry's local header and its data follows the name.
  EXPECT_EQ(archive.substr(host.offset, 4), std::string("PK\x03\x04", 4));
  // Data starts after the 30 fixed header bytes plus the 11-byte name "varnel2.exe", so at
  // host.offset + 41; this holds only because the builder writes no extra field.
  EXPECT_EQ(archive.substr(host.offset + kZipLocalHeaderBytes + host.path.size(), 7), "MZ host");
}

TEST(FileList, OnlyAListSignedForThisPayloadByTheTrustedGenerationVerifies) {
  const KeySet builtIn = builtInKeySet(kTxnPublicKey);
  const std::string archive = payload();
  const UpdateManifest m = manifestOf(archive);
  const FileList list = listOf(archive);

  const FileListLoad good = loadSigned(list, m, m, testKey(), builtIn);
  ASSERT_EQ(good.kind, FileListLoad::Kind::list) << good.detail.value_or("");
  EXPECT_EQ(*good.list, list);

  UpdateManifest otherUrl = m;
  otherUrl.url = test_support::kTxnBase + "payload-other.zip";
  UpdateManifest otherDigest = m;
  otherDigest.sha256 = std::string(64, 'c');
  UpdateManifest otherSize = m;
  otherSize.sizeBytes += 1;
  // The list covers the payload, not the publication: a refreshed manifest keeps it.
  UpdateManifest republished = m;
  // A later publishedAt still verifies, because the signing message covers the payload's URL,
  // SHA-256 and size but not the publication time.
  republished.publishedAt += 86400;
  EXPECT_EQ(loadSigned(list, m, republished, testKey(), builtIn).kind, FileListLoad::Kind::list);

  const publish::PrivateKey other = numberedKey(7);
  struct Case {
    const char* name;
    FileListLoad load;
    std::string detail;
  };
  // The first four cases change the signing message (another signer, or a list signed for another
  // URL, digest or size), so no trusted key approves it. Generation 0 lists fail against a trusted
  // generation 1, and a generation-1 list fails when that generation's keys are empty.
  const std::vector<Case> cases = {
      {"another key", loadSigned(list, m, m, other, builtIn), "files:signatures:belowThreshold"},
      {"another payload address", loadSigned(list, otherUrl, m, testKey(), builtIn),
       "files:signatures:belowThreshold"},
      {"another payload digest", loadSigned(list, otherDigest, m, testKey(), builtIn),
       "files:signatures:belowThreshold"},
      {"another payload size", loadSigned(list, otherSize, m, testKey(), builtIn),
       "files:signatures:belowThreshold"},
      {"a retired generation",
       loadSigned(list, m, m, testKey(), KeySet{1, {publicKeyText(other)}, 1, 0}),
       "files:keyGeneration:other"},
      {"the keys of the generation lost", loadSigned(list, m, m, testKey(), KeySet{1, {}, 1, 0}, 1),
       "files:keysUnknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.load.kind, FileListLoad::Kind::refused) << c.name;
    EXPECT_EQ(c.load.detail, c.detail) << c.name;
  }
  // A channel document without the "files" member loads as absent, not refused.
  EXPECT_EQ(
      loadFileList(*json::parse(*publish::signedManifestDocument(m, testKey()).text), m, builtIn)
          .kind,
      FileListLoad::Kind::absent);
}

TEST(FileList, AlteredOrMalformedListsAreRefused) {
  const KeySet builtIn = builtInKeySet(kTxnPublicKey);
  const std::string archive = payload();
  const UpdateManifest m = manifestOf(archive);
  const publish::PrivateKey key = testKey();
  const FileList list = listOf(archive);
  const FileListEntry& board = list.entries.at(1);
  // The whole signed channel document as text; each case below rewrites the first occurrence of a
  // substring in it.
  const std::string text =
      *publish::withFileList(*publish::signedManifestDocument(m, key).text, m, list, {0, {&key}, 0})
           .text;
  const std::string hostSha = "\"sha256\":\"" + sha256Hex(std::string("MZ host"));
  struct Case {
    std::string from;
    std::string to;
    std::string detail;
  };
  // Same-type value edits leave the form valid, so only the signatures fail. Type changes and a
  // size one byte over kMaxFileListEntryBytes fail while the members are read, and rule breaks are
  // found before any signature is checked. "Plugins/Board.DLL" shows duplicates are compared
  // without case. The first "offset":0 is version.json's header, and moving it 40 bytes before
  // board's overlaps, since its header and 12-byte name alone span 42 bytes.
  const std::vector<Case> cases = {
      {"\"size\":5000", "\"size\":5001", "files:signatures:belowThreshold"},
      {hostSha, "\"sha256\":\"" + std::string(64, '0'), "files:signatures:belowThreshold"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"varnel3.exe\"", "files:signatures:belowThreshold"},
      {"\"entries\":[", "\"entries\":[1,", "files:entries:entryMalformed"},
      {"\"size\":5000", "\"size\":\"5000\"", "files:entries:entryMalformed"},
      {"\"keyGeneration\":0", "\"keyGeneration\":\"0\"", "files:keyGeneration:notInt"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"../varnel2.exe\"", "files:name:dotSegment"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"/varnel2.exe\"", "files:name:emptySegment"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"C:/varnel2.exe\"", "files:name:driveRoot"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"varnel2.exe:x\"", "files:name:colon"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"var\\tnel2.exe\"", "files:name:controlChar"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"nul\"", "files:name:reservedDevice"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"plugins/\"", "files:path:directory"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"" + std::string(261, 'a') + "\"",
       "files:path:tooLong"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"Plugins/Board.DLL\"", "files:name:duplicate"},
      {"\"path\":\"varnel2.exe\"", "\"path\":\"plugins/board.dll/x\"", "files:name:ancestorIsFile"},
      {"\"size\":5000", "\"size\":268435457", "files:entries:entryMalformed"},
      {"\"method\":0", "\"method\":12", "files:method:unsupported"},
      {"\"size\":7", "\"size\":8", "files:stored:sizeMismatch"},
      {"\"offset\":0", "\"offset\":" + std::to_string(archive.size()), "files:offset:outOfRange"},
      {"\"offset\":0", "\"offset\":" + std::to_string(board.offset), "files:offset:overlap"},
      {"\"offset\":0", "\"offset\":" + std::to_string(board.offset - 40), "files:offset:overlap"},
  };
  for (const Case& c : cases) {
    std::string altered = text;
    // ASSERT stops the case if the substring is not in the document, so a changed document layout
    // cannot pass silently.
    const std::size_t at = altered.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    altered.replace(at, c.from.size(), c.to);
    const auto root = json::parse(altered);
    ASSERT_TRUE(root) << altered;
    const FileListLoad load = loadFileList(*root, m, builtIn);
    EXPECT_EQ(load.kind, FileListLoad::Kind::refused) << c.to;
    EXPECT_EQ(load.detail, c.detail) << c.to;
  }
  std::string notObject = text;
  // Wraps the "files" object in an array: the 9 characters `"files":{` become `"files":[{` and "]"
  // goes before the document's last "}". This relies on "files" being the root's last member.
  notObject.replace(notObject.find("\"files\":{"), 9, "\"files\":[{");
  notObject.insert(notObject.rfind('}'), "]");
  EXPECT_EQ(loadFileList(*json::parse(notObject), m, builtIn).detail, "files:notObject");
}

TEST(FileList, CapsOnEntriesAndBytes) {
  // Aggregate order is path, size, sha256, offset, compressedSize, method; method 0 is stored, so
  // size and compressedSize must stay equal.
  const FileListEntry one{"a.dll", 10, std::string(64, 'a'), 0, 10, 0};
  auto spaced = [&](std::size_t count, std::int64_t size) {
    FileList list;
    for (std::size_t i = 0; i < count; ++i) {
      FileListEntry e = one;
      e.path = std::string("f").append(std::to_string(i)).append(".dll");
      e.size = e.compressedSize = size;
      // Each entry is spaced size + 64 bytes apart, which leaves room for the 30-byte header and a
      // name of at most 9 units ("f1023.dll"), so entries never overlap.
      e.offset = static_cast<std::int64_t>(i) * (size + 64);
      list.entries.push_back(e);
    }
    return list;
  };
  const std::int64_t big = kMaxFileListEntryBytes;
  EXPECT_EQ(fileListDefect(spaced(1, 10), 1000), std::nullopt);
  EXPECT_EQ(fileListDefect(FileList{}, 1000), "entries:empty");
  // With 1024 entries of 10 bytes, the last one ends at 1023 × 74 + 30 + 9 + 10 = 75751, well
  // inside 1 MiB, so only the count is tested.
  EXPECT_EQ(fileListDefect(spaced(kMaxFileListEntries, 10), 1 << 20), std::nullopt);
  EXPECT_EQ(fileListDefect(spaced(kMaxFileListEntries + 1, 10), 1 << 20), "entries:tooMany");
  EXPECT_EQ(fileListDefect(spaced(1, big + 1), big * 2), "size:outOfRange");
  // Four entries of 256 MiB total exactly 1 GiB, which is allowed; a fifth goes past
  // kMaxFileListTotalBytes.
  EXPECT_EQ(fileListDefect(spaced(4, big), big * 5), std::nullopt);
  EXPECT_EQ(fileListDefect(spaced(5, big), big * 6), "total:tooLarge");
  // The entry's header, name and data must end inside the payload.
  EXPECT_EQ(fileListDefect(spaced(1, 10), 30 + 6 + 10), std::nullopt);  // "f0.dll"
  EXPECT_EQ(fileListDefect(spaced(1, 10), 30 + 6 + 9), "offset:outOfRange");
}

}  // namespace
}  // namespace varnel2::launcher
