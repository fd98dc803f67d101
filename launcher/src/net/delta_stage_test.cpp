/*
 * Tests stageFromFileList on an in-memory disk and a transport double. Each Fixture builds the
 * next release as a zip, derives its file list, installs a 1.0.79 whose host differs, and serves
 * the new archive with Range answers. A test changes the fixture (the route, the installed files
 * or the binding), calls stage(), then checks the result's counts, the requests sent and the
 * staged tree. stage() may be called twice on one fixture, which is how a cut run followed by a
 * later run is exercised.
 */
#include "net/delta_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "fake_win32_facade.h"
#include "file_list_document.h"
#include "memory_extract_files.h"
#include "memory_updater_fs.h"
#include "transaction_test_support.h"
#include "trust/sha256.h"
#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

using test_support::MemoryExtractFiles;
using test_support::Route;
using test_support::TransportDouble;

const std::string kUrl = "https://updates.example/varnel2/1.0.80.zip";
const std::string kOld = "C:\\V\\app\\1.0.79";
const std::string kUnpacked = "C:\\V\\updater\\staging\\1.0.80\\unpacked";
const std::string kBinding = "C:\\V\\updater\\staging\\1.0.80\\files.binding.json";

// Deterministic bytes from a linear congruential step, the same for the same seed, so release()
// gives identical libraries for 1.0.79 and 1.0.80 (seeds 1 and 2 in both).
std::vector<std::uint8_t> pseudoRandom(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

// A release whose libraries stay and whose host changes: the libraries are large and do not
// compress, so the host's entry is a small share of the payload.
struct Release {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::string archive;
};
Release release(const std::string& host) {
  Release r;
  r.files = {{"version.json", testzip::bytesOf("{\"version\":\"1.0.80\"}")},
             {"varnel2.exe", testzip::bytesOf(host)},
             {"ggml.dll", pseudoRandom(200000, 1)},
             {"plugins/board.dll", pseudoRandom(100000, 2)}};
  std::vector<testzip::Entry> entries;
  // The host stored: a host of the same length makes a payload of the same size.
  for (const auto& [name, bytes] : r.files)
    entries.push_back(
        {.name = name, .data = bytes, .method = std::uint16_t(name == "varnel2.exe" ? 0 : 8)});
  const auto zip = testzip::build(entries);
  r.archive.assign(zip.begin(), zip.end());
  return r;
}

// Zip names use '/', the disk paths '\\': "plugins/board.dll" becomes "plugins\\board.dll" under
// kOld or kUnpacked.
std::string windowsName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

struct Fixture {
  Release next = release("MZ host of 1.0.80, changed");
  // The list is derived from the very archive the route serves, so every entry digest matches
  // unless an arrangement swaps the body.
  FileList list = *publish::fileListOfPayload(next.archive).list;
  UpdateManifest manifest{
      *AppVersion::parse("1.0.80"), kUrl,
      sha256Hex(next.archive),      static_cast<std::int64_t>(next.archive.size()),
      *AppVersion::parse("1.0.70"), 1765000000};
  MemoryUpdaterFs fs;
  MemoryExtractFiles files{fs};
  test_support::FakeWin32Facade win32;
  TransportDouble transport;
  std::vector<Millis> pauses;

  Fixture() {
    // The installed 1.0.79: the same libraries, another host.
    for (const auto& [name, bytes] : release("MZ host of 1.0.79").files)
      fs.addFile(kOld + "\\" + windowsName(name), Bytes(bytes.begin(), bytes.end()));
    // Without servesRanges the double answers with the whole body; the "ignores Range" case relies
    // on that.
    transport.routes[kUrl] = Route{200, next.archive};
    transport.routes[kUrl].servesRanges = true;
  }

  DeltaStageResult stage() {
    // Pauses are recorded instead of waited for, so the retry test can compare the exact sequence
    // without sleeping.
    DeltaStageIo io{transport,        [](const std::string&) { return false; }, files, fs, win32,
                    DownloadLimits{}, [this](Millis m) { pauses.push_back(m); }};
    return stageFromFileList({list, manifest, kUrl, kUnpacked, {kOld}, kBinding}, io);
  }

  // The staged tree is the release's files, byte for byte, and nothing else.
  void expectStagedTree() {
    // Only listed files are compared here; a file outside the list is staging's own fault
    // ("files:tree:extra").
    for (const auto& [name, bytes] : next.files)
      EXPECT_EQ(fs.fileBytes(kUnpacked + "\\" + windowsName(name)),
                Bytes(bytes.begin(), bytes.end()))
          << name;
  }
};

// The three unchanged entries match the installed 1.0.79 by hash and are copied; only the host is
// fetched, in a single Range request.
TEST(DeltaStage, OnlyTheChangedHostIsFetchedAndTheTreeEqualsTheList) {
  Fixture f;
  const DeltaStageResult result = f.stage();
  ASSERT_TRUE(result.staged) << result.fallback.value_or("");
  EXPECT_EQ(result.copied, 3u);
  EXPECT_EQ(result.fetched, 1u);
  EXPECT_EQ(result.requests, 1u);
  // Under one percent of the archive: the stored host is a few dozen bytes against about 300 KB of
  // libraries.
  EXPECT_LT(result.networkBytes * 100, static_cast<std::int64_t>(f.next.archive.size()));
  ASSERT_EQ(f.transport.sentHeaders.size(), 1u);
  EXPECT_TRUE(test_support::headerOf(f.transport.sentHeaders[0], "Range")->starts_with("bytes="));
  f.expectStagedTree();
}

TEST(DeltaStage, ACorruptedInstalledFileIsFetchedInsteadOfCopied) {
  Fixture f;
  Bytes bad = *f.fs.fileBytes(kOld + "\\plugins\\board.dll");
  // One flipped bit at offset 5000 keeps the size, so staging must hash the copy; board.dll is
  // then fetched too, giving 2 copied and 2 fetched.
  bad[5000] ^= 1;  // same size, other bytes: only the hash tells
  f.fs.addFile(kOld + "\\plugins\\board.dll", bad);
  const DeltaStageResult result = f.stage();
  ASSERT_TRUE(result.staged) << result.fallback.value_or("");
  EXPECT_EQ(result.copied, 2u);
  EXPECT_EQ(result.fetched, 2u);
  f.expectStagedTree();
}

TEST(DeltaStage, EveryFaultEndsInAFallbackToTheWholePayload) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string fallback;
  };
  // Each case runs on a fresh Fixture, and fallbacks are compared by prefix, since "files:share="
  // carries a percentage.
  const std::vector<Case> cases = {
      {"a server that ignores Range",
       [](Fixture& f) { f.transport.routes[kUrl].servesRanges = false; }, "files:range:status=200"},
      {"another payload of another size behind the same address",
       [](Fixture& f) {
         // The longer host changes the archive's size, so the total in the Content-Range answer no
         // longer fits.
         f.transport.routes[kUrl].body = release("MZ host of 1.0.81, a longer one").archive;
       },
       "files:range:contentRange"},
      {"another payload of the same size behind the same address",
       [](Fixture& f) {
         // "chanGed" has the same length, so size and offsets still fit and only the fetched
         // host's hash tells it apart.
         f.transport.routes[kUrl].body = release("MZ host of 1.0.80, chanGed").archive;
       },
       "files:entry:sha"},
      {"a connection cut mid-entry, every time",
       [](Fixture& f) { f.transport.routes[kUrl].cutAfter = 40; }, "files:range:cut"},
      {"nothing installed to copy from", [](Fixture& f) { f.fs.deleteEntity(kOld, true); },
       "files:share="},
      {"a file the list does not name in the staged tree",
       [](Fixture& f) {
         // Under a binding to this list, so the tree is kept rather than started afresh.
         f.fs.addFile(kBinding, writeDeltaBinding(deltaBindingFor(f.list, f.manifest)));
         f.fs.addFile(kUnpacked + "\\stray.dll", "x");
       },
       "files:tree:extra"},
  };
  // A new Fixture per case keeps one arrangement from leaking into the next.
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(f);
    const DeltaStageResult result = f.stage();
    EXPECT_FALSE(result.staged) << c.name;
    EXPECT_TRUE(result.fallback.value_or("").starts_with(c.fallback))
        << c.name << ": " << result.fallback.value_or("");
  }
}

TEST(DeltaStage, ACutRangeIsAskedForAgainWithinTheRetries) {
  Fixture f;
  f.transport.routes[kUrl].cutAfter = 40;
  (void)f.stage();
  // The first request plus kDownloadRetries (4) retries makes 5 requests, each retry preceded by
  // its pause: 1000, 2000, 4000, 8000 ms.
  EXPECT_EQ(f.transport.requested.size(), static_cast<std::size_t>(kDownloadRetries) + 1);
  EXPECT_EQ(f.pauses,
            std::vector<Millis>(kDownloadRetryPauses.begin(), kDownloadRetryPauses.end()));
}

TEST(DeltaStage, EntriesOfACutRunCountOnlyUnderTheSameListAndOnceTheyHashRight) {
  Fixture f;
  f.transport.routes[kUrl].cutAfter = 40;
  // The cut host leaves the run unstaged, yet the three copies and their binding remain for the
  // next run.
  ASSERT_FALSE(f.stage().staged);  // cut: the copies stay, bound to the list
  f.transport.routes[kUrl].cutAfter = 0;
  Bytes tampered = *f.fs.fileBytes(kUnpacked + "\\ggml.dll");
  tampered[0] ^= 1;
  // Tampering with a kept copy in the tree: the next run must hash it again and copy it anew.
  f.fs.addFile(kUnpacked + "\\ggml.dll", tampered);

  const DeltaStageResult next = f.stage();
  ASSERT_TRUE(next.staged) << next.fallback.value_or("");
  // Of the three copies the first run left, two hash right and are kept; ggml.dll is copied again
  // and the host fetched.
  EXPECT_EQ(next.kept, 2u);    // the board plug-in and version.json, hashed again
  EXPECT_EQ(next.copied, 1u);  // the tampered library copied once more
  EXPECT_EQ(next.fetched, 1u);
  f.expectStagedTree();

  // Staged for another list (another payload): nothing counts, the tree starts afresh.
  Fixture other;
  other.transport.routes[kUrl].cutAfter = 40;
  (void)other.stage();
  // Another digest makes the kept binding name another payload, so nothing of the first run
  // counts: kept 0 and all three copied again.
  other.manifest.sha256 = std::string(64, 'e');
  other.transport.routes[kUrl].cutAfter = 0;
  const DeltaStageResult afresh = other.stage();
  EXPECT_EQ(afresh.kept, 0u);
  EXPECT_EQ(afresh.copied, 3u);
}

}  // namespace
}  // namespace varnel2::launcher
