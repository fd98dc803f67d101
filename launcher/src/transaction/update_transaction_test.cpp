/*
 * Drives the live update transaction end to end against in-memory doubles: a MemoryUpdaterFs for
 * the install's disk, a fake Win32 facade, a TransportDouble whose routes map URLs to answers, and
 * lambdas standing in for extraction, hashing and payload sinks. Each test arranges an install of
 * 1.0.77–1.0.79 running 1.0.79, serves documents on the routes, calls run() and checks the
 * returned code, the exact log lines, the pointer, the stored state and what was or was not
 * requested. Derived fixtures add a fixed clock and key rotation, resumable partial payloads, or a
 * signed file list with a stager double. Tables that reuse one fixture call startOver() between
 * rows, which rebuilds SetUp's install while keeping the same transaction object.
 */
#include "transaction/update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>

#include "base/update_paths.h"
#include "fake_win32_facade.h"
#include "memory_updater_fs.h"
#include "signed_document_test_keys.h"
#include "file_list_document.h"
#include "transaction_test_support.h"
#include "trust/rollout_gate.h"
#include "trust/sha256.h"
#include "zip_test_archive.h"

namespace varnel2::launcher {
namespace {

using Op = MemoryUpdaterFs::Op;

using namespace varnel2::launcher::test_support;

// Root of the in-memory install; every path of the layout, store and log hangs below it.
const std::string kRoot = "C:\\inst";
const std::string& kChannelUrl = kTxnChannelUrl;
const std::string& kRevocationUrl = kTxnRevocationUrl;
const std::string& kPayloadUrl = kTxnPayloadUrl;
const std::string& kPublicKey = kTxnPublicKey;
// What the transaction's install id source returns; tests find it in the manifest request header
// and, followed by a newline, in the install id file.
const std::string kInstallId = "0123456789abcdef0123456789abcdef";

// Parses version text and dereferences the result unchecked, so only valid literals may be passed.
AppVersion v(std::string_view text) { return *AppVersion::parse(text); }

// A payload sink on the in-memory file system.
class MemorySink final : public PayloadSink {
 public:
  // The file is created empty at once, so the path exists even before the first bytes arrive.
  MemorySink(MemoryUpdaterFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    fs_.addFile(path_, "");
  }
  // Each chunk is appended to the kept buffer and the whole file is rewritten with it, so the file
  // always holds every byte received so far.
  void add(const std::uint8_t* data, std::size_t size) override {
    bytes_.append(reinterpret_cast<const char*>(data), size);
    fs_.addFile(path_, bytes_);
  }
  void close() override {}

 private:
  MemoryUpdaterFs& fs_;
  std::string path_;
  Bytes bytes_;
};

// A partial payload on the in-memory file system.
class MemoryPartial final : public PartialPayload {
 public:
  // An existing file is kept as it is, so a part left by an earlier run is continued rather than
  // emptied; only a missing one is created empty.
  MemoryPartial(MemoryUpdaterFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    if (!fs_.exists(path_)) fs_.addFile(path_, "");
  }
  // Appends by reading the current file and writing it back with the new bytes, so the file alone
  // carries the state and a second MemoryPartial on the same path sees the same bytes.
  void add(const std::uint8_t* data, std::size_t size) override {
    fs_.addFile(path_,
                *fs_.fileBytes(path_) + std::string(reinterpret_cast<const char*>(data), size));
  }
  void close() override {}
  // The part's length is read from the file each time, which is what a resumed download asks for
  // as its Range start.
  std::int64_t size() override { return static_cast<std::int64_t>(fs_.fileBytes(path_)->size()); }
  // Truncates the part to nothing, for a download that must start over at byte zero.
  void restart() override { fs_.addFile(path_, ""); }

 private:
  MemoryUpdaterFs& fs_;
  std::string path_;
};

// Members are initialised in declaration order: store and log need layout and fs, and the
// transaction made by make() needs all doubles above it, so new members must keep that order.
class LiveUpdateTransactionTest : public ::testing::Test {
 public:  // the failure table below reaches into the fixture
  MemoryUpdaterFs fs;
  test_support::FakeWin32Facade win32;
  UpdateLayout layout{kRoot};
  UpdateStore store{layout, fs};
  int names = 0;
  // A counter makes each name distinct: "0-ab", "1-ab" and so on. The log and the transaction call
  // this member through lambdas, so a test that reassigns it changes the names both of them get.
  std::function<std::string()> uniqueName = [this] { return std::to_string(names++) + "-ab"; };
  UpdateLog log{layout, fs, win32, [] { return std::chrono::system_clock::time_point{}; },
                [this] { return uniqueName(); }};
  // Answers requests from its routes table and records each requested URL and its headers in
  // order.
  TransportDouble server;

  // What the extractor double puts into the unpacked root, and what it answers.
  std::map<std::string, Bytes> archiveFiles = {{"varnel2.exe", "host"},
                                               {"varnel2-launcher.exe", "launcher"},
                                               {"version.json", versionJson("1.0.80")}};
  // Returned by the extractor double after it has written its files, so a refusal still leaves a
  // tree behind to be cleaned up.
  ExtractOutcome extractAnswer = ExtractOutcome::success();
  int extractions = 0;
  // When set, the sink factory throws instead of returning a sink.
  bool sinkFails = false;
  // When set, the digest double answers none as if the file could not be read.
  bool digestUnreadable = false;

  // Twenty-six bytes, which is where network=26 payload=26 in the install lines comes from.
  Bytes payload = "the 1.0.80 payload archive";
  UpdaterState state;

  // A transaction on this fixture's doubles with the given endpoints.
  // Serves the channel, payload and revocation list on `mirror` only; the endpoints read from it.
  UpdateEndpoints serveFromMirror(const std::string& mirror) {
    // The channel document is copied before the table is cleared, so its signed content is served
    // unchanged from the mirror address.
    const Route channel = server.routes[kChannelUrl];
    server.routes.clear();
    server.routes[onMirror(mirror, kChannelUrl)] = channel;
    server.routes[onMirror(mirror, kPayloadUrl)] = {200, payload};
    // The same revocation list SetUp serves, naming only 1.0.60.
    server.routes[onMirror(mirror, kRevocationUrl)] = {200, revocationList({v("1.0.60")})};
    // The key document URL also moves to the mirror, so no request goes to the original host.
    UpdateEndpoints endpoints{kPublicKey, onMirror(mirror, kChannelUrl),
                              onMirror(mirror, kRevocationUrl), onMirror(mirror, kTxnKeysUrl)};
    endpoints.mirrorBaseUrl = mirror;
    return endpoints;
  }
  // `url`'s path on the mirror's scheme, host and port.
  static std::string onMirror(const std::string& mirror, const std::string& url) {
    return mirror + url.substr(url.find('/', url.find("://") + 3));
  }

  // Builds a transaction on this fixture's doubles; every callback captures this, so later changes
  // to archiveFiles, extractAnswer, sinkFails or digestUnreadable reach transactions built
  // earlier.
  std::unique_ptr<LiveUpdateTransaction> make(UpdateEndpoints endpoints) {
    return std::make_unique<LiveUpdateTransaction>(
        fs, store, log, win32, server, [this] { return uniqueName(); },
        [this](const std::string&, const std::string& unpackedRoot, const std::string&,
               Win32Facade&) {
          ++extractions;
          // The unpacked root is created first so the files below it have a parent directory.
          fs.addDirectory(unpackedRoot);
          for (const auto& [name, bytes] : archiveFiles)
            fs.addFile(joinWindowsPath(unpackedRoot, name), bytes);
          return extractAnswer;
        },
        [this](const std::string& path, std::size_t chunk) -> std::optional<std::string> {
          // The transaction must hash in chunks of kDigestChunkBytes; any other size fails the
          // test where it is asked.
          EXPECT_EQ(chunk, 65536u);
          const std::optional<Bytes> bytes = fs.fileBytes(path);
          // A missing file and the digestUnreadable switch give the same answer: none.
          if (!bytes || digestUnreadable) return std::nullopt;
          return sha256Hex(*bytes);
        },
        [this](const std::string& path) -> std::unique_ptr<PayloadSink> {
          // Throwing rather than returning null checks that the transaction survives an exception
          // from its sink factory.
          if (sinkFails) throw std::runtime_error("sink");
          return std::make_unique<MemorySink>(fs, path);
        },
        std::move(endpoints), [] { return kInstallId; });
  }
  // The fixture's own transaction uses the standard endpoints; tests that need other endpoints
  // call make() again.
  std::unique_ptr<LiveUpdateTransaction> owned =
      make(UpdateEndpoints{kPublicKey, kChannelUrl, kRevocationUrl, kTxnKeysUrl});
  LiveUpdateTransaction& transaction = *owned;

  // The retry pauses the transaction asked for, instead of sleeping through them.
  std::vector<std::chrono::milliseconds> pauses;

  void SetUp() override {
    // Pauses are recorded instead of slept, so retry tests run at once and can compare the exact
    // sequence of waits.
    transaction.setPause([this](std::chrono::milliseconds span) { pauses.push_back(span); });
    for (const char* version : {"1.0.77", "1.0.78", "1.0.79"}) addVersion(version);
    fs.addDirectory(layout.updaterDir());
    // The stored state starts with its ratchet at the running 1.0.79, which the ratchet checks
    // compare against.
    state = UpdaterState::firstRun().flooredAt(v("1.0.79"));
    store.writeState(state);
    // Running 1.0.79 with 1.0.78 as the fall-back a revocation rolls back to.
    store.writePointer(CurrentPointer::of(v("1.0.79"), v("1.0.78")));
    // 1.0.80 is on offer by default, so a plain runOnce() installs it.
    publish(v("1.0.80"));
    // A valid list naming only 1.0.60, below every installed version, so by default revocation
    // changes nothing.
    server.routes[kRevocationUrl] = {200, revocationList({v("1.0.60")})};
  }

  // The three files make a version directory complete: host, launcher and a version.json naming
  // that version.
  void addVersion(const std::string& name) {
    fs.addFile(layout.appExePath(name), "host");
    fs.addFile(joinWindowsPath(layout.versionDir(name), "varnel2-launcher.exe"), "launcher");
    fs.addFile(layout.versionJsonPath(name), versionJson(name));
  }

  // Puts a signed manifest for `version` (and the payload) on the server double.
  void publish(const AppVersion& version, std::int64_t publishedAt = 1765000000) {
    // The channel manifest and the payload route are replaced together, so the manifest's digest
    // and size always match the bytes served.
    server.routes[kChannelUrl] = {200, signedManifest(version, payload, publishedAt)};
    server.routes[kPayloadUrl] = {200, payload};
  }

  // Signed with the test key, so the transaction accepts it unless a test changes the key or the
  // body.
  std::string revocationList(std::vector<AppVersion> versions) {
    return signedRevocation(std::move(versions));
  }

  std::optional<UpdateCode> runOnce(const AppVersion& current = v("1.0.79")) {
    // Uses the fixture's state member, which is not reread from the store; tests that run twice
    // assign storedState() to it first.
    return transaction.run(state, layout, current);
  }

  // The log's lines without their time stamps.
  std::vector<std::string> logLines() const { return logLinesOf(fs, layout); }

  // The install and server of SetUp again, for the next row of a table.
  void startOver() {
    // Removes what a previous row wrote and SetUp does not rewrite, so leftover rollout,
    // revocation, trust or key chain files cannot carry into the next row.
    for (const std::string& path : {layout.logPath(), layout.versionDir("1.0.80"),
                                    joinWindowsPath(layout.updaterDir(), "rollout.json"),
                                    joinWindowsPath(layout.updaterDir(), "revocation.json"),
                                    layout.trustPath(), layout.keyChainPath()}) {
      if (fs.exists(path)) fs.deleteEntity(path, true);
    }
    // Virtual, so derived fixtures redo their own set-up too, for example the fixed clock of
    // TrustedTransactionTest.
    SetUp();
    // Clears only the request list; recorded headers and pauses stay from earlier rows.
    server.requested.clear();
  }

  std::optional<CurrentPointer> pointer() const { return store.readPointer().pointer; }
  // Dereferenced unchecked, so it may only be called when a readable state file exists.
  UpdaterState storedState() const { return *store.readState().state; }
  bool stagingOf(const std::string& version) {
    return fs.exists(layout.stagingVersionDir(version));
  }

  // Sorted so comparisons do not depend on the order the file system lists children in.
  std::vector<std::string> appNames() {
    std::vector<std::string> out;
    auto cursor = fs.childNames(layout.appDir());
    while (auto name = cursor->next()) out.push_back(*name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LiveUpdateTransactionTest, UpToDateWritesOneLineAndChangesNothingButTheInstallId) {
  // Offering the running version makes the run end at the decision step.
  publish(v("1.0.79"));
  const auto stateBefore = fs.fileBytes(layout.statePath());
  const auto pointerBefore = fs.fileBytes(layout.pointerPath());

  EXPECT_EQ(runOnce(), UpdateCode::upToDate);

  EXPECT_EQ(logLines(), std::vector<std::string>{"UP_TO_DATE local=1.0.79 remote=1.0.79"});
  // Byte-for-byte equality shows neither the state nor the pointer file was rewritten, not even
  // with the same content.
  EXPECT_EQ(fs.fileBytes(layout.statePath()), stateBefore);
  EXPECT_EQ(fs.fileBytes(layout.pointerPath()), pointerBefore);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.77", "1.0.78", "1.0.79"}));
  EXPECT_FALSE(fs.exists(layout.stagingDir()));
  // The install id is created and stored on the first run even when nothing is installed.
  EXPECT_EQ(fs.fileBytes(layout.installIdPath()), kInstallId + "\n");
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

TEST_F(LiveUpdateTransactionTest,
       ManifestRequestCarriesInstallIdAndVersionTheOtherDocumentRequestsDoNot) {
  publish(v("1.0.79"));
  runOnce();
  // The key document, then the revocation list, then the channel manifest: only the third request,
  // the channel, carries the identifying headers.
  ASSERT_EQ(server.requested, (std::vector<std::string>{kTxnKeysUrl, kRevocationUrl, kChannelUrl}));
  const auto has = [](const HttpHeaders& headers, const std::string& name,
                      const std::string& value) {
    return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
  };
  EXPECT_TRUE(has(server.sentHeaders[2], "X-Varnel2-Install", kInstallId));
  EXPECT_TRUE(has(server.sentHeaders[2], "X-Varnel2-Version", "1.0.79"));
  for (std::size_t i : {0, 1}) {
    for (const auto& [name, value] : server.sentHeaders[i])
      EXPECT_EQ(name.rfind("X-Varnel2", 0), std::string::npos);
  }
}

// What an administrator's policy changes: no install id, a version prefix, a mirror.
TEST_F(LiveUpdateTransactionTest, PolicyKeepsTheInstallIdLocal) {
  publish(v("1.0.79"));
  UpdateEndpoints endpoints{kPublicKey, kChannelUrl, kRevocationUrl, kTxnKeysUrl};
  // The policy switch alone: endpoints otherwise match the fixture's.
  endpoints.sendInstallId = false;
  EXPECT_EQ(make(endpoints)->run(state, layout, v("1.0.79")), UpdateCode::upToDate);
  ASSERT_EQ(server.sentHeaders.size(), 3u);
  for (const auto& [name, value] : server.sentHeaders[2]) EXPECT_NE(name, "X-Varnel2-Install");
  // With the id not sent, it is not created on disk either.
  EXPECT_FALSE(fs.exists(layout.installIdPath()));
}

TEST_F(LiveUpdateTransactionTest, VersionOutsideThePolicyPrefixIsNotInstalledNorRatcheted) {
  struct Case {
    std::string prefix;
    std::optional<UpdateCode> outcome;
  } cases[] = {{"1.0.79", UpdateCode::policyHeldBack},
               {"1.1.", UpdateCode::policyHeldBack},
               {"1.0.80", std::nullopt},
               {"1.0.", std::nullopt}};
  for (const auto& c : cases) {
    // Each row starts from SetUp's install, since an installed row would leave 1.0.80 in place.
    startOver();
    UpdateEndpoints endpoints{kPublicKey, kChannelUrl, kRevocationUrl, kTxnKeysUrl};
    endpoints.targetVersionPrefix = c.prefix;
    EXPECT_EQ(make(endpoints)->run(state, layout, v("1.0.79")), c.outcome) << c.prefix;
    if (c.outcome) {
      EXPECT_EQ(logLines(), std::vector<std::string>{
                                "POLICY_HELD_BACK local=1.0.79 remote=1.0.80 TargetVersionPrefix"});
      EXPECT_FALSE(server.asked(kPayloadUrl));
      // A held-back offer is refused before the ratchet is written, so the next policy can still
      // take it.
      EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79"))
          << "a held-back offer moved the ratchet";
    } else {
      EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79"))) << c.prefix;
    }
  }
}

TEST_F(LiveUpdateTransactionTest, MirrorServesEverythingWhileTheSignedUrlKeepsItsPath) {
  // A mirror with its own port, so the check shows scheme, host and port are all replaced while
  // the path is kept.
  const std::string mirror = "https://mirror.example.invalid:8443";
  const auto onMirror = [&](const std::string& url) { return this->onMirror(mirror, url); };
  const Route channel = server.routes[kChannelUrl];
  const UpdateEndpoints endpoints = serveFromMirror(mirror);
  EXPECT_EQ(make(endpoints)->run(state, layout, v("1.0.79")), std::nullopt);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // Every request, documents included, starts with the mirror origin followed by a slash.
  for (const std::string& url : server.requested) EXPECT_EQ(url.rfind(mirror + "/", 0), 0u) << url;
  EXPECT_TRUE(server.asked(onMirror(kPayloadUrl)));

  // The signed payload address must still name the update server: one naming the mirror is
  // refused, as the same manifest is without a mirror.
  startOver();
  server.routes.clear();
  // The manifest signs a payload URL that already names the mirror, which is refused without the
  // payload being requested.
  server.routes[onMirror(kChannelUrl)] = {
      200, signedManifest(v("1.0.80"), payload, 1765000000, onMirror(kPayloadUrl))};
  server.routes[onMirror(kPayloadUrl)] = {200, payload};
  EXPECT_EQ(make(endpoints)->run(state, layout, v("1.0.79")), UpdateCode::urlRefused);
  EXPECT_FALSE(server.asked(onMirror(kPayloadUrl)));

  // The mirror's payload is held to the signed digest all the same.
  startOver();
  server.routes.clear();
  server.routes[onMirror(kChannelUrl)] = channel;
  // Same length as the real payload, last byte changed, so only the digest check can tell it
  // apart.
  server.routes[onMirror(kPayloadUrl)] = {200, "the 1.0.80 payload archivX"};
  // Only that some code came back is asserted; the pointer staying on 1.0.79 is what matters.
  EXPECT_TRUE(make(endpoints)->run(state, layout, v("1.0.79")).has_value());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), v("1.0.78")));
}

TEST_F(LiveUpdateTransactionTest, FullUpdateCommitsThePointerAndPrunesRetiredVersions) {
  // A plain file in app: pruning removes only retired versions and leaves other entries.
  fs.addFile(joinWindowsPath(layout.appDir(), "notes.txt"), "kept");

  EXPECT_EQ(runOnce(), std::nullopt);

  // One line says the update went in, how it was fetched and what it cost the network.
  EXPECT_EQ(logLines(),
            std::vector<std::string>{
                "UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole network=26 payload=26"});
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // 1.0.77 and 1.0.78 are pruned; the new version and the fall-back 1.0.79 stay.
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80", "notes.txt"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));
  // The publication-time ratchet takes the manifest's time, publish()'s default 1765000000.
  EXPECT_EQ(storedState().highestSeenPublishedAt, 1765000000);
}

TEST_F(LiveUpdateTransactionTest, SuccessfulCommitClearsFailedVersionsBelowTheNewOne) {
  // A failed mark on a version below the new one; the commit drops it.
  state = state.withFailedVersion(v("1.0.78"));
  store.writeState(state);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_TRUE(storedState().failedVersions.empty());
}

TEST_F(LiveUpdateTransactionTest, CompleteOrphanDirectoryIsCommittedWithoutDownload) {
  // A complete 1.0.80 directory already in app, as if a run had placed it and stopped before the
  // pointer.
  addVersion("1.0.80");
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_FALSE(server.asked(kPayloadUrl));
  EXPECT_EQ(extractions, 0);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
  // The size reported is the manifest's, 26, though nothing was fetched.
  EXPECT_EQ(logLines(), std::vector<std::string>{
                            "UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=earlier network=0 "
                            "payload=26"});
}

TEST_F(LiveUpdateTransactionTest, PlainFileInTheTargetIsMovedAsideAndTheUpdateProceeds) {
  // A file where the version directory should be.
  fs.addFile(layout.versionDir("1.0.80"), "stray");
  EXPECT_EQ(runOnce(), std::nullopt);
  // Moved into staging under "orphan-<version>-" plus a unique name; "0-ab" is the counter's first
  // value.
  EXPECT_EQ(fs.fileBytes(joinWindowsPath(layout.stagingDir(), "orphan-1.0.80-0-ab")), "stray");
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, IncompleteTargetDirectoryIsMovedAside) {
  fs.addFile(layout.appExePath("1.0.80"), "half");
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(fs.fileBytes(joinWindowsPath(joinWindowsPath(layout.stagingDir(), "orphan-1.0.80-0-ab"),
                                         "varnel2.exe")),
            "half");
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
}

TEST_F(LiveUpdateTransactionTest, NoFreeOrphanNameAfterThreeAttempts) {
  fs.addFile(layout.versionDir("1.0.80"), "stray");
  // Every unique name is the same, and that one name is already taken in staging.
  uniqueName = [] { return std::string("taken"); };
  fs.addFile(joinWindowsPath(layout.stagingDir(), "orphan-1.0.80-taken"), "earlier");
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=orphanNameExhausted"});
  // The stray file is not touched when no name is free.
  EXPECT_EQ(fs.fileBytes(layout.versionDir("1.0.80")), "stray");
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));  // the ratchet came first
}

TEST_F(LiveUpdateTransactionTest, UnsupportedEntryInTheTargetIsRefused) {
  // An entry that is neither file nor directory in the target's place.
  fs.addOther(layout.versionDir("1.0.80"));
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=unsupportedType"});
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));  // classified after the ratchet
}

TEST_F(LiveUpdateTransactionTest, TargetBelowAReparsePointIsRefusedBeforeTheRatchet) {
  // The attribute value the facade answers for the app directory, queried with the long path
  // prefix; the test names it a reparse point.
  win32.attributes[std::string(kLongPathQueryPrefix) + layout.appDir()] = 0x410;
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=unsupportedType"});
  // Unlike an entry in the target, a reparse point on app is refused before the ratchet is
  // written.
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79"));
}

TEST_F(LiveUpdateTransactionTest, StagingBelowAReparsePointIsRefused) {
  win32.attributes[std::string(kLongPathQueryPrefix) + layout.stagingDir()] = 0x410;
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED staging:reparse"});
  // Refused before any download begins.
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

TEST_F(LiveUpdateTransactionTest, HashMismatchRemovesStagingAndKeepsTheAdvancedRatchet) {
  // Right size, wrong bytes.
  server.routes[kPayloadUrl].body = std::string(payload.size(), 'x');
  EXPECT_EQ(runOnce(), UpdateCode::hashMismatch);
  EXPECT_EQ(logLines(), std::vector<std::string>{"HASH_MISMATCH sha"});
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), v("1.0.78")));
  // The digest is checked before extraction, so nothing is extracted.
  EXPECT_EQ(extractions, 0);
}

TEST_F(LiveUpdateTransactionTest, WrongPayloadLayoutIsPayloadInvalid) {
  const std::vector<std::map<std::string, Bytes>> layouts = {
      {{"varnel2.exe", "h"},
       {"varnel2-launcher.exe", "l"},
       {"version.json", versionJson("1.0.81")}},
      {{"varnel2.exe", "h"}, {"version.json", versionJson("1.0.80")}},
      {{"varnel2-launcher.exe", "l"}, {"version.json", versionJson("1.0.80")}},
      {{"varnel2.exe", "h"}, {"varnel2-launcher.exe", "l"}},
      {{"varnel2.exe", "h"}, {"varnel2-launcher.exe", "l"}, {"version.json", "[\"1.0.80\"]"}},
      {{"varnel2.exe", "h"},
       {"varnel2-launcher.exe", "l"},
       {"version.json", "{\"version\":\"1.0.8\xff\"}"}},
      {{"varnel2.exe", "h"},
       {"varnel2-launcher.exe", "l"},
       {"version.json", "{\"version\":\"1.0.80\"" + std::string(4100, ' ') + "}"}},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the log is reset between rows; each row must still remove its staging and leave no
    // 1.0.80 directory.
    fs.deleteEntity(layout.logPath());
    archiveFiles = layouts[i];
    EXPECT_EQ(runOnce(), UpdateCode::payloadInvalid);
    EXPECT_EQ(logLines(), std::vector<std::string>{"PAYLOAD_INVALID layout"});
    EXPECT_FALSE(stagingOf("1.0.80"));
    EXPECT_FALSE(fs.exists(layout.versionDir("1.0.80")));
  }
}

TEST_F(LiveUpdateTransactionTest, ExtractionRefusalIsLoggedWithItsCodeAndDetail) {
  // The extractor's code and detail go to the log unchanged.
  extractAnswer = ExtractOutcome::refused(UpdateCode::zipRefused, "entry:traversal");
  EXPECT_EQ(runOnce(), UpdateCode::zipRefused);
  EXPECT_EQ(logLines(), std::vector<std::string>{"ZIP_REFUSED entry:traversal"});
  EXPECT_FALSE(stagingOf("1.0.80"));
}

TEST_F(LiveUpdateTransactionTest, CommitRenameIsRetriedUpToFourTimesWithGrowingPauses) {
  const std::string unpacked = joinWindowsPath(layout.stagingVersionDir("1.0.80"), "unpacked");
  // The first three renames of the unpacked tree fail and the fourth succeeds.
  fs.failOn(Op::renameEntity, unpacked, 3);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // Three failures use every pause in kRetryPauses, one before each retry.
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>(kRetryPauses.begin(), kRetryPauses.end())));
}

// Sum of the recorded pauses, for tests that bound the total waiting rather than each pause.
std::chrono::milliseconds total(const std::vector<std::chrono::milliseconds>& pauses) {
  return std::accumulate(pauses.begin(), pauses.end(), std::chrono::milliseconds(0));
}

// Another app host runs 1.0.78 (a file of it is held open without delete sharing). Windows refuses
// to rename its folder, Wine renames it anyway: either way the version stays whole in app, the
// update commits, and pruning gives up on it after the pauses of one allowance.
class BusyVersionTest : public LiveUpdateTransactionTest,
                        public ::testing::WithParamInterface<MemoryUpdaterFs::BusyFolderRename> {};

TEST_P(BusyVersionTest, RetiredVersionInUseStaysWholeAndTheUpdateCommits) {
  // Runs once as a refused folder rename and once as an allowed one.
  fs.setBusyFolderRename(GetParam());
  // Holding a file of 1.0.78 open makes that version busy.
  fs.holdOpen(layout.versionJsonPath("1.0.78"));

  EXPECT_EQ(runOnce(), std::nullopt);

  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.78", "1.0.79", "1.0.80"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.78"));
  EXPECT_EQ(fs.fileBytes(layout.appExePath("1.0.78")), "host");
  // The first clause allows a missing staging directory; if it exists it must have no children.
  EXPECT_FALSE(fs.exists(layout.stagingDir()) && fs.childNames(layout.stagingDir())->next())
      << "1.0.77 went whole and nothing of it stayed behind";
  // Pruning gives up on the busy version after pauses that sum to 3000 ms.
  EXPECT_EQ(total(pauses), std::chrono::milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(FolderRenameRules, BusyVersionTest,
                         ::testing::Values(MemoryUpdaterFs::BusyFolderRename::refused,
                                           MemoryUpdaterFs::BusyFolderRename::allowed),
                         [](const auto& info) {
                           // Names the two instances after the rename rule they model.
                           return info.param == MemoryUpdaterFs::BusyFolderRename::refused
                                      ? "Windows"
                                      : "Wine";
                         });

// When the probe cannot see the holder (a file opened between the probe and the rename), Windows
// still refuses the rename: the version stays whole. Injected here as a rename refused for good.
TEST_F(LiveUpdateTransactionTest, RetiredVersionWhoseRenameIsRefusedStaysWhole) {
  // Every rename of 1.0.78's folder fails, without any file held open.
  fs.failOn(Op::renameEntity, layout.versionDir("1.0.78"));
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.78", "1.0.79", "1.0.80"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.78"));
  // The same 3000 ms of pauses as a busy version: pruning spends one allowance and moves on.
  EXPECT_EQ(total(pauses), std::chrono::milliseconds(3000));
}

// A scanner holds a file of 1.0.77 for a moment, then the rename of 1.0.78 is refused twice: both
// are pruned after short pauses, well within the allowance.
TEST_F(LiveUpdateTransactionTest, BriefRefusalsInPruningAreRetriedAfterAPause) {
  // One failed in-use probe for 1.0.77 and one failed rename for 1.0.78.
  fs.failOn(Op::useOf, layout.versionDir("1.0.77"), 1);
  fs.failOn(Op::renameEntity, layout.versionDir("1.0.78"), 1);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
  // Each brief refusal costs exactly one pause, the first two of kRetryPauses in order.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kRetryPauses[0], kRetryPauses[1]}));
}

TEST_F(LiveUpdateTransactionTest, ManifestProblemsEndTheRunWithTheirCode) {
  // A server error on the channel manifest.
  server.routes[kChannelUrl] = {503, ""};
  EXPECT_EQ(runOnce(), UpdateCode::httpStatus);
  ASSERT_EQ(logLines().size(), 1u);
  // The line starts with the code and the channel URL; what follows is not checked.
  EXPECT_EQ(logLines()[0].rfind("HTTP_STATUS remote=" + kChannelUrl, 0), 0u) << logLines()[0];

  fs.deleteEntity(layout.logPath());
  // A 200 whose body is not JSON.
  server.routes[kChannelUrl] = {200, "not json"};
  EXPECT_EQ(runOnce(), UpdateCode::notJson);
  EXPECT_EQ(logLines().size(), 1u);
  // Neither failure moves the ratchet.
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79"));
}

TEST_F(LiveUpdateTransactionTest, ManifestSignedByAnotherKeyIsSigFail) {
  std::string text = server.routes[kChannelUrl].body;
  // The field is 18 characters and the replacement is too, so only the signed content changes, not
  // the document's shape.
  const std::size_t at = text.find("\"version\":\"1.0.80\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 18, "\"version\":\"1.0.81\"");
  server.routes[kChannelUrl].body = text;
  EXPECT_EQ(runOnce(), UpdateCode::sigFail);
  EXPECT_EQ(logLines(), std::vector<std::string>{"SIG_FAIL"});
}

// A release staged at 0 % for its first two days: a broad install waits before the ratchet and
// the payload, and says why; ring pilot takes it in the next run.
TEST_F(LiveUpdateTransactionTest, StagedReleaseWaitsOutsideItsShareAndPilotTakesIt) {
  // The manifest the channel already carries, needed to attach a rollout plan to it.
  const UpdateManifest manifest{v("1.0.80"),        kPayloadUrl,
                                sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
                                v("1.0.70"),        1765000000};
  const publish::PrivateKey key = testKey();
  // Sequence 1 with stages as (hour, share) pairs: 0 % from the start, 100 % from hour 48, as the
  // log line's stage=1/2 share=0% next=48h shows.
  const RolloutPlan plan{1,     1765000000,   std::string(32, 'c'),
                         false, std::nullopt, {{0, 0}, {48, 100}}};
  server.routes[kChannelUrl].body =
      *publish::withRolloutPlan(server.routes[kChannelUrl].body, manifest, plan, {0, {&key}, 0})
           .text;
  // One hour after publication, inside the first stage.
  transaction.setClock([] { return 1765000000 + 3600; });
  int ringReads = 0;
  std::optional<RolloutRing> ring;
  // Counts the ring reads to check it is asked only once per run that follows a plan.
  transaction.setRolloutRing([&] {
    ++ringReads;
    return ring;
  });

  EXPECT_EQ(runOnce(), UpdateCode::rolloutWait);
  EXPECT_EQ(logLines(), std::vector<std::string>{"ROLLOUT_WAIT local=1.0.79 remote=1.0.80 "
                                                 "ring=broad stage=1/2 share=0% next=48h"});
  EXPECT_FALSE(server.asked(kPayloadUrl));
  // Only the publication time is recorded while waiting.
  UpdaterState published = state;
  // The ratchet on publication time moves even while waiting; the version ratchet does not.
  published.highestSeenPublishedAt = 1765000000;
  EXPECT_EQ(storedState(), published);
  // The rollout record holds the version, the payload digest, the plan's sequence and the
  // publication time.
  EXPECT_EQ(fs.fileBytes(joinWindowsPath(layout.updaterDir(), "rollout.json")),
            formatRolloutRecord({"1.0.80", manifest.sha256, 1, 1765000000}));
  EXPECT_EQ(ringReads, 1);

  // The same document and clock; only the ring changes, and pilot takes the release at 0 %.
  ring = RolloutRing::pilot;
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

// Someone on the way (server, CDN, mirror) serves a channel document of the same publisher with
// its plan taken off: the publisher halted 1.0.80 (at T) and then staged 1.0.81 at 0 % (at T+1h),
// and this install waits on 1.0.81. Whatever document without a plan comes next, nothing is
// installed and the log says why.
TEST_F(LiveUpdateTransactionTest, AStrippedPlanNeverBringsARelease) {
  // Publication time of the halted release; the waited-on release is an hour later.
  constexpr std::int64_t kT = 1765000000;
  const publish::PrivateKey key = testKey();
  // Returns the channel document for a version, with a rollout plan attached only when one is
  // given.
  const auto channel = [&](const char* version, std::int64_t at, std::optional<RolloutPlan> plan) {
    const std::string text = signedManifest(v(version), payload, at);
    if (!plan) return text;
    const UpdateManifest m{v(version),         kPayloadUrl,
                           sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
                           v("1.0.70"),        at};
    return *publish::withRolloutPlan(text, m, *plan, {0, {&key}, 0}).text;
  };
  // 1.0.80's plan, sequence 2, halted.
  const RolloutPlan halted{2, kT, std::string(32, 'c'), false, 5, {{0, 5}, {48, 100}}};
  // 1.0.81's plan, sequence 1, at 0 % for its first 48 hours.
  const RolloutPlan waiting{1,     kT + 3600,    std::string(32, 'd'),
                            false, std::nullopt, {{0, 0}, {48, 100}}};
  struct Case {
    const char* name;
    std::string served;  // after the install saw 1.0.81's plan
    std::optional<UpdateCode> code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the halted release's document, plan stripped", channel("1.0.80", kT, std::nullopt),
       UpdateCode::downgradeRefused,
       "DOWNGRADE_REFUSED local=1.0.79 remote=1.0.80 publishedAtRatchet"},
      {"the waited-on release's document, plan stripped",
       channel("1.0.81", kT + 3600, std::nullopt), UpdateCode::sigFail,
       "SIG_FAIL local=1.0.79 remote=1.0.81 rollout:absent"},
      {"the halted release's document with its plan", channel("1.0.80", kT, halted),
       UpdateCode::downgradeRefused,
       "DOWNGRADE_REFUSED local=1.0.79 remote=1.0.80 publishedAtRatchet"},
  };
  for (const Case& c : cases) {
    startOver();
    // Two hours after the halt, so 1.0.81's first stage still holds.
    transaction.setClock([] { return kT + 2 * 3600; });
    server.routes[kChannelUrl].body = channel("1.0.81", kT + 3600, waiting);
    ASSERT_EQ(runOnce(), UpdateCode::rolloutWait) << c.name;
    server.routes[kChannelUrl].body = c.served;
    // Run with the stored state, which carries the publication time the waiting run recorded.
    EXPECT_EQ(transaction.run(storedState(), layout, v("1.0.79")), c.code) << c.name;
    EXPECT_EQ(logLines().back(), c.line) << c.name;
    EXPECT_FALSE(server.asked(kPayloadUrl)) << c.name;
    EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), v("1.0.78"))) << c.name;
  }
}

// The plan the release command writes when no stages are asked: everyone at once, also on a
// machine whose clock runs behind the publication.
TEST_F(LiveUpdateTransactionTest, AnEveryoneAtOncePlanIsTakenWhateverTheClockSays) {
  const UpdateManifest manifest{v("1.0.80"),        kPayloadUrl,
                                sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
                                v("1.0.70"),        1765000000};
  const publish::PrivateKey key = testKey();
  // A single stage at hour 0 with a 100 % share.
  const RolloutPlan plan{1, 1765000000, std::string(32, 'c'), false, std::nullopt, {{0, 100}}};
  server.routes[kChannelUrl].body =
      *publish::withRolloutPlan(server.routes[kChannelUrl].body, manifest, plan, {0, {&key}, 0})
           .text;
  // Three hours before publication, yet the plan is taken.
  transaction.setClock([] { return 1765000000 - 3 * 3600; });
  EXPECT_EQ(runOnce(), std::nullopt) << ::testing::PrintToString(logLines());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

// A launcher built without a real key accepts nothing, and its log says why.
TEST_F(LiveUpdateTransactionTest, PlaceholderKeyRefusesEverySignedDocument) {
  // Null extract, digest and sink callbacks: the run must stop before any of them is needed. The
  // key URL is left empty, so no key document is fetched.
  LiveUpdateTransaction placeholder(
      fs, store, log, win32, server, uniqueName, nullptr, nullptr, nullptr,
      UpdateEndpoints{std::string(kPlaceholderPublicKey), kChannelUrl, kRevocationUrl},
      [] { return kInstallId; });
  EXPECT_EQ(placeholder.run(state, layout, v("1.0.79")), UpdateCode::sigFail);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_MALFORMED sig:placeholderKey",
                                                  "SIG_FAIL sig:placeholderKey"}));
  EXPECT_FALSE(server.asked(kPayloadUrl));
  // Nothing of the state is written when every document is refused.
  EXPECT_EQ(storedState(), state);
}

TEST_F(LiveUpdateTransactionTest, UnreachableRevocationListLogsNothing) {
  // Both routes leave the transaction without a list.
  for (const Route& route : {Route{0, "", true}, Route{404, ""}}) {
    server.routes[kRevocationUrl] = route;
    publish(v("1.0.79"));
    server.requested.clear();
    // Log reset per route, so each iteration checks a single line.
    fs.deleteEntity(layout.logPath());
    EXPECT_EQ(runOnce(), UpdateCode::upToDate);
    EXPECT_EQ(logLines(), std::vector<std::string>{"UP_TO_DATE local=1.0.79 remote=1.0.79"});
    // The run still goes on to the channel.
    EXPECT_TRUE(server.asked(kChannelUrl));
  }
}

TEST_F(LiveUpdateTransactionTest, MalformedRevocationListIsLoggedAndTheUpdateGoesOn) {
  // Valid JSON but not a valid signed list.
  server.routes[kRevocationUrl] = {200, "{}"};
  EXPECT_EQ(runOnce(), std::nullopt);
  ASSERT_EQ(logLines().size(), 2u);
  // Only the code at the start of the line is checked, not its detail.
  EXPECT_EQ(logLines()[0].rfind("REVOCATION_MALFORMED ", 0), 0u) << logLines()[0];
  EXPECT_EQ(logLines()[1],
            "UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole network=26 payload=26");
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, RevokedRunningVersionRollsBackToThePreviousOne) {
  // The running version is revoked while its fall-back 1.0.78 is not.
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  EXPECT_EQ(runOnce(), UpdateCode::revocationRolledBack);
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"REVOCATION_ROLLED_BACK local=1.0.79 remote=1.0.78"});
  // The rolled-back pointer keeps no fall-back of its own.
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.78"), std::nullopt));
  EXPECT_TRUE(storedState().hasFailed(v("1.0.79")));
  // A rollback ends the run before the channel manifest is fetched.
  EXPECT_FALSE(server.asked(kChannelUrl));
}

// Revoked with nowhere to roll back to (a fresh install of the revoked release, or its fall-back
// revoked as well): the run goes on to the channel, so the release that fixes it can arrive, and
// the revoked version stays quarantined so that it never becomes a fall-back.
TEST_F(LiveUpdateTransactionTest, RevokedRunningVersionWithoutTargetIsStuckAndStillUpdates) {
  const struct {
    const char* what;
    std::optional<AppVersion> previous;
    std::vector<AppVersion> revoked;
  } cases[] = {
      {"no fall-back", std::nullopt, {v("1.0.79")}},
      {"fall-back revoked too", v("1.0.78"), {v("1.0.78"), v("1.0.79")}},
  };
  for (const auto& c : cases) {
    startOver();
    // Replaces SetUp's pointer with this row's fall-back, or none.
    store.writePointer(CurrentPointer::of(v("1.0.79"), c.previous));
    server.routes[kRevocationUrl] = {200, revocationList(c.revoked)};
    // The update itself succeeds, yet run returns the stuck code, as the run had no code of its
    // own to report.
    EXPECT_EQ(runOnce(), UpdateCode::revocationStuck) << c.what;
    EXPECT_EQ(
        logLines(),
        (std::vector<std::string>{
            "REVOCATION_STUCK local=1.0.79",
            "UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole network=26 payload=26"}))
        << c.what;
    EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79"))) << c.what;
    EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80")) << c.what;
    // Only the revoked running version stays failed, even after the new version commits.
    EXPECT_EQ(storedState().failedVersions, std::vector<AppVersion>{v("1.0.79")}) << c.what;
    EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80")) << c.what;
  }
}

TEST_F(LiveUpdateTransactionTest, StuckRunEndsWithTheChannelsOwnAnswer) {
  store.writePointer(CurrentPointer::of(v("1.0.79"), std::nullopt));
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  publish(v("1.0.79"));
  // Here the channel answers up to date, and that code is returned instead of the stuck one.
  EXPECT_EQ(runOnce(), UpdateCode::upToDate);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_STUCK local=1.0.79",
                                                  "UP_TO_DATE local=1.0.79 remote=1.0.79"}));
  EXPECT_TRUE(storedState().hasFailed(v("1.0.79")));
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), std::nullopt));
}

// A channel that lags its revocation list: the offered version is refused before anything of it
// is fetched, and the ratchet stays where it was.
TEST_F(LiveUpdateTransactionTest, OfferedVersionTheListRevokesIsNeverDownloaded) {
  const struct {
    const char* what;
    std::vector<AppVersion> revoked;
    std::vector<std::string> lines;
  } cases[] = {
      {"running version fine",
       {v("1.0.80")},
       {"FAILED_VERSION_REFUSED local=1.0.79 remote=1.0.80 revoked"}},
      {"running version stuck too",
       {v("1.0.79"), v("1.0.80")},
       {"REVOCATION_STUCK local=1.0.79",
        "FAILED_VERSION_REFUSED local=1.0.79 remote=1.0.80 revoked"}},
  };
  for (const auto& c : cases) {
    startOver();
    // No fall-back, so no rollback can end the run before the offer is refused.
    store.writePointer(CurrentPointer::of(v("1.0.79"), std::nullopt));
    server.routes[kRevocationUrl] = {200, revocationList(c.revoked)};
    EXPECT_EQ(runOnce(), UpdateCode::failedVersionRefused) << c.what;
    EXPECT_EQ(logLines(), c.lines) << c.what;
    EXPECT_FALSE(server.asked(kPayloadUrl)) << c.what;
    // A revoked offer is refused before the ratchet is written.
    EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79")) << c.what;
    EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), std::nullopt)) << c.what;
    EXPECT_FALSE(fs.exists(layout.versionDir("1.0.80"))) << c.what;
  }
}

// Unsealed lists (a publisher that never sealed): an older one is refused and logged and a
// withheld one is not waited for, but the versions the newest list named stay revoked.
TEST_F(LiveUpdateTransactionTest, RevokedVersionsOutliveAnOlderOrWithheldList) {
  // An unsealed list signed with the test key at the given issue time.
  const auto list = [](std::int64_t issuedAt, std::vector<AppVersion> versions) {
    return *publish::signedRevocationDocument(issuedAt, std::move(versions), testKey()).text;
  };
  const std::string refused = "FAILED_VERSION_REFUSED local=1.0.79 remote=1.0.80 revoked";
  struct Step {
    Route served;
    std::optional<UpdateCode> code;
    std::vector<std::string> lines;
  };
  // Steps run in order on one install: a list revoking 1.0.78 and 1.0.80; an older list, refused;
  // no list at all; a newer list that no longer names 1.0.80.
  const std::vector<Step> steps = {
      {{200, list(1765000000, {v("1.0.78"), v("1.0.80")})},
       UpdateCode::failedVersionRefused,
       {refused}},
      {{200, list(1764990000, {v("1.0.60")})},
       UpdateCode::failedVersionRefused,
       {"REVOCATION_MALFORMED issuedAt:older", refused}},
      {{404, ""}, UpdateCode::failedVersionRefused, {refused}},
      {{200, list(1765000001, {v("1.0.78")})},
       std::nullopt,
       {"UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole network=26 payload=26"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The first step may run before any log exists.
    if (fs.exists(layout.logPath())) fs.deleteEntity(layout.logPath());
    server.routes[kRevocationUrl] = steps[i].served;
    // Each step starts from the state the previous one stored.
    EXPECT_EQ(transaction.run(storedState(), layout, v("1.0.79")), steps[i].code) << i;
    EXPECT_EQ(logLines(), steps[i].lines) << i;
  }
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, CommitKeepsRevokedVersionsQuarantined) {
  // 1.0.70 is failed and revoked, 1.0.78 only failed.
  state = state.withFailedVersion(v("1.0.70")).withFailedVersion(v("1.0.78"));
  store.writeState(state);
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.70")})};
  EXPECT_EQ(runOnce(), std::nullopt);
  // The commit clears 1.0.78 but keeps 1.0.70, which the list still revokes.
  EXPECT_EQ(storedState().failedVersions, std::vector<AppVersion>{v("1.0.70")});
}

TEST_F(LiveUpdateTransactionTest, RollbackPointerNotWrittenIsIoFailed) {
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  // The rollback pointer cannot be written.
  fs.failOn(Op::writeAtomic, layout.pointerPath());
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED revocation:pointer"});
  // The failed mark is not written when the pointer write fails.
  EXPECT_FALSE(storedState().hasFailed(v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, RefusedRevocationUrlIsLoggedAndTheUpdateGoesOn) {
  // The revocation URL is plain http; null callbacks are enough since up to date ends before any
  // download.
  LiveUpdateTransaction other(
      fs, store, log, win32, server, uniqueName, nullptr, nullptr, nullptr,
      UpdateEndpoints{kPublicKey, kChannelUrl, "http://updates.example.invalid/r.json"},
      [] { return kInstallId; });
  publish(v("1.0.79"));
  EXPECT_EQ(other.run(state, layout, v("1.0.79")), UpdateCode::upToDate);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // The code, the refused URL and the revocation: prefix; the reason after it is not checked.
  EXPECT_EQ(
      lines[0].rfind("URL_REFUSED remote=http://updates.example.invalid/r.json revocation:", 0), 0u)
      << lines[0];
}

TEST_F(LiveUpdateTransactionTest, AnythingThrownIsIoFailedAndLeavesNoStaging) {
  // The digest double answers none.
  digestUnreadable = true;
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED transaction:threw"});
  EXPECT_FALSE(stagingOf("1.0.80"));
}

// A failure at each step from the ratchet write to the pointer write: one line with the step's
// code, the pointer whole and naming a complete version, no staging left; then a clean run
// finishes the update.
struct InjectedFailure {
  const char* name;
  // Arranges the failure on the fixture before the first run.
  std::function<void(LiveUpdateTransactionTest&)> inject;
  UpdateCode code;
  std::string line;
  // False only where the failure is the ratchet write itself.
  bool ratchetAdvanced = true;
};

// Lets gtest print a row by its name in failure messages.
void PrintTo(const InjectedFailure& c, std::ostream* os) { *os << c.name; }

class InjectedFailureTest : public LiveUpdateTransactionTest,
                            public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(InjectedFailureTest, LeavesAStartableInstallAndTheNextRunCompletes) {
  const InjectedFailure& c = GetParam();
  // Applied after SetUp, so failures target the prepared install.
  c.inject(*this);

  EXPECT_EQ(runOnce(), c.code);
  EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
  const std::optional<CurrentPointer> afterFailure = pointer();
  ASSERT_TRUE(afterFailure) << "pointer torn";
  // Whatever the pointer names, possibly still 1.0.79, must be a complete version directory.
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, afterFailure->version.toString()));
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, c.ratchetAdvanced ? v("1.0.80") : v("1.0.79"));

  // Every injection is undone, the payload route restored and the log emptied, so the second run
  // sees a healthy server and disk.
  fs.clearFailures();
  sinkFails = false;
  digestUnreadable = false;
  extractAnswer = ExtractOutcome::success();
  server.routes[kPayloadUrl] = {200, payload};
  fs.deleteEntity(layout.logPath());
  // The second run starts from what the failed run stored, ratchet included.
  state = storedState();

  EXPECT_EQ(runOnce(), std::nullopt);
  ASSERT_EQ(logLines().size(), 1u);
  // The fetch kind is not checked: a row may leave a placed 1.0.80 that is committed without
  // fetching.
  EXPECT_TRUE(logLines()[0].starts_with("UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched="))
      << logLines()[0];
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  // The retired versions are pruned in this run.
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
}

std::string stagingPath(std::string_view name) {
  // A free function has no fixture, so it builds a layout on the same root.
  return joinWindowsPath(UpdateLayout{kRoot}.stagingVersionDir("1.0.80"), name);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, InjectedFailureTest,
    ::testing::Values(
        InjectedFailure{"ratchet",
                        [](auto& t) { t.fs.failOn(Op::writeAtomic, t.layout.statePath()); },
                        UpdateCode::ioFailed, "IO_FAILED state:ratchet", false},
        InjectedFailure{"ratchetRename",
                        [](auto& t) { t.fs.failOn(Op::writeAtomicRename, t.layout.statePath()); },
                        UpdateCode::ioFailed, "IO_FAILED state:ratchet", false},
        InjectedFailure{"stagingMkdir",
                        [](auto& t) {
                          t.fs.failOn(Op::createDirectoryIfAbsent,
                                      t.layout.stagingVersionDir("1.0.80"));
                        },
                        UpdateCode::ioFailed, "IO_FAILED staging:mkdir"},
        InjectedFailure{"sink", [](auto& t) { t.sinkFails = true; }, UpdateCode::ioFailed,
                        "IO_FAILED staging:sink"},
        InjectedFailure{"download",
                        [](auto& t) {
                          // The payload request answers 404.
                          t.server.routes[kPayloadUrl] = {404, ""};
                        },
                        UpdateCode::downloadFailed, "DOWNLOAD_FAILED remote=0 status=404"},
        InjectedFailure{
            "partRename",
            [](auto& t) { t.fs.failOn(Op::renameEntity, stagingPath("payload.zip.part")); },
            UpdateCode::ioFailed, "IO_FAILED staging:rename"},
        InjectedFailure{"digest",
                        [](auto& t) { t.server.routes[kPayloadUrl].body = std::string(26, 'x'); },
                        UpdateCode::hashMismatch, "HASH_MISMATCH sha"},
        InjectedFailure{"digestUnreadable", [](auto& t) { t.digestUnreadable = true; },
                        UpdateCode::ioFailed, "IO_FAILED transaction:threw"},
        InjectedFailure{"extraction",
                        [](auto& t) {
                          t.extractAnswer =
                              ExtractOutcome::refused(UpdateCode::pathTooLong, "entry:tooLong");
                        },
                        UpdateCode::pathTooLong, "PATH_TOO_LONG entry:tooLong"},
        InjectedFailure{"commitRename",
                        [](auto& t) { t.fs.failOn(Op::renameEntity, stagingPath("unpacked"), 4); },
                        UpdateCode::ioFailed, "IO_FAILED commit:rename"},
        InjectedFailure{"pointer",
                        [](auto& t) { t.fs.failOn(Op::writeAtomic, t.layout.pointerPath()); },
                        UpdateCode::ioFailed, "IO_FAILED commit:pointer"},
        InjectedFailure{"pointerRename",
                        [](auto& t) { t.fs.failOn(Op::writeAtomicRename, t.layout.pointerPath()); },
                        UpdateCode::ioFailed, "IO_FAILED commit:pointer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveUpdateTransactionTest, PointerFailureLeavesAnOrphanTheNextRunCommitsWithoutDownload) {
  // The version is placed in app but the pointer naming it is not written.
  fs.failOn(Op::writeAtomic, layout.pointerPath());
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  fs.clearFailures();
  server.requested.clear();
  state = storedState();
  EXPECT_EQ(runOnce(), std::nullopt);
  // The second run commits the complete directory the first one left, without the payload.
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

// Key rotation and sealed documents. The clock stands still at kNow; the payload is 1.0.80's.
class TrustedTransactionTest : public LiveUpdateTransactionTest {
 public:
  // The fixed time every run of this fixture sees.
  static constexpr std::int64_t kNow = 1790000000;
  const publish::PrivateKey builtIn = testKey();
  // The key of generation 1; the built-in test key is generation 0.
  const publish::PrivateKey nextKey = numberedKey(7);
  // Generation 1 with nextKey as its only key, created an hour before kNow.
  const KeySet g1{1, {publicKeyText(nextKey)}, 1, kNow - 3600};

  void SetUp() override {
    LiveUpdateTransactionTest::SetUp();
    transaction.setClock([] { return kNow; });
  }

  // A key document with one link from generation 0 to g1, signed by the built-in key and by
  // nextKey.
  std::string keysToG1() const { return keyDocument({keyLink(g1, {&builtIn, &nextKey})}); }

  // The manifest of `version` (this fixture's payload) and a revocation list of 1.0.60, sealed by
  // `generation`'s key, or none: unsealed.
  void publishSealed(const AppVersion& version, std::optional<std::int64_t> generation,
                     std::int64_t publishedAt = kNow - 60, std::int64_t expiresAt = kNow + 86400) {
    UpdateManifest m{
        version,     kPayloadUrl, sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
        v("1.0.70"), publishedAt};
    // Generation 1 is sealed by nextKey, any other generation by the built-in key.
    const publish::PrivateKey* sealKey = generation == 1 ? &nextKey : &builtIn;
    // The manifest is always signed with the built-in key; a seal for the generation is added only
    // when one is given.
    server.routes[kChannelUrl] = {
        200,
        generation
            ? *publish::signedManifestDocument(m, builtIn, {*generation, {sealKey}, expiresAt}).text
            : *publish::signedManifestDocument(m, builtIn).text};
    server.routes[kPayloadUrl] = {200, payload};
    // The revocation list gets the same seal, with its issue time set to the manifest's
    // publication time.
    server.routes[kRevocationUrl] = {
        200, generation
                 ? *publish::signedRevocationDocument(publishedAt, {v("1.0.60")}, builtIn,
                                                      {*generation, {sealKey}, expiresAt})
                        .text
                 : *publish::signedRevocationDocument(publishedAt, {v("1.0.60")}, builtIn).text};
  }

  std::optional<TrustRecord> trustRecord() const {
    const auto bytes = fs.fileBytes(layout.trustPath());
    // Reads the trust record the transaction wrote, or none when the file is missing.
    return bytes ? parseTrustRecord(*bytes) : std::nullopt;
  }
};

TEST_F(TrustedTransactionTest, RotatedKeySignsTheUpdateAndTheRetiredKeyIsRefusedAfterwards) {
  server.routes[kTxnKeysUrl] = {200, keysToG1()};
  publishSealed(v("1.0.80"), 1);
  EXPECT_EQ(runOnce(), std::nullopt) << ::testing::PrintToString(logLines());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // Generation 1, sealed, with the digest of g1 kept.
  EXPECT_EQ(trustRecord(), (TrustRecord{1, true, keySetDigest(g1)}));
  // The accepted key document is stored as it was served.
  EXPECT_EQ(fs.fileBytes(layout.keyChainPath()), keysToG1());

  // The next runs start from 1.0.80 and remember generation 1 even when the server forgets it.
  state = storedState();
  server.routes.erase(kTxnKeysUrl);
  // 1.0.80 is placed as a complete directory, since later runs report it as the running version.
  addVersion("1.0.80");
  struct Case {
    const char* name;
    std::optional<std::int64_t> generation;
    std::string detail;
  } cases[] = {
      {"sealed by the retired key", 0, "seal:retiredGeneration"},
      {"signed by the retired key only", std::nullopt, "seal:absent"},
  };
  // A sealed list was accepted, so a run without a valid one installs nothing.
  for (const Case& c : cases) {
    fs.deleteEntity(layout.logPath());
    publishSealed(v("1.0.81"), c.generation);
    // The revocation list fails first, and with a sealed list once accepted the run ends there.
    EXPECT_EQ(runOnce(v("1.0.80")), UpdateCode::revocationMalformed) << c.name;
    EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_MALFORMED held:" + c.detail}))
        << c.name;
  }
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));

  // A replayed key document from before the rotation changes nothing and says so.
  fs.deleteEntity(layout.logPath());
  // A key document with no links, older than the chain already kept.
  server.routes[kTxnKeysUrl] = {200, keyDocument({})};
  publishSealed(v("1.0.80"), 1);
  EXPECT_EQ(runOnce(v("1.0.80")), UpdateCode::upToDate);
  // The refused key document is logged, yet the kept chain still verifies generation 1's seal, so
  // the run goes on.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"SIG_FAIL remote=" + kTxnKeysUrl + " keys:chain:older",
                                      "UP_TO_DATE local=1.0.80 remote=1.0.80"}));
  EXPECT_EQ(trustRecord(), (TrustRecord{1, true, keySetDigest(g1)}));
}

TEST_F(TrustedTransactionTest, ExpiredChannelInstallsNothingWhateverTheClockSays) {
  struct Case {
    const char* name;
    std::int64_t clock;
    std::int64_t newestAccepted;  // the state's publication-time ratchet
  } cases[] = {
      {"clock past the expiry", kNow + 86400 + kExpirySkewSeconds + 1, 0},
      {"clock set back before the newest accepted", kNow, kNow + 86400 + kExpirySkewSeconds + 1},
  };
  for (const Case& c : cases) {
    startOver();
    // Written into the fixture state after startOver, so only this run sees it.
    state.highestSeenPublishedAt = c.newestAccepted;
    transaction.setClock([&c] { return c.clock; });
    publishSealed(v("1.0.80"), 0);
    // Both the list and the channel are refused as expired; the payload is never asked for.
    EXPECT_EQ(runOnce(), UpdateCode::sigFail) << c.name;
    EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_MALFORMED expiresAt:expired",
                                                    "SIG_FAIL expiresAt:expired"}))
        << c.name;
    EXPECT_FALSE(server.asked(kPayloadUrl)) << c.name;
    EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), v("1.0.78"))) << c.name;
  }
  // Within the skew it is still good.
  startOver();
  // Exactly at expiry plus skew, the last second still accepted.
  transaction.setClock([] { return kNow + 86400 + kExpirySkewSeconds; });
  publishSealed(v("1.0.80"), 0);
  EXPECT_EQ(runOnce(), std::nullopt);
}

TEST_F(TrustedTransactionTest, StrippingTheSealOffIsRefusedOnceASealWasAccepted) {
  // A sealed generation 0 document of the running version is accepted and recorded.
  publishSealed(v("1.0.79"), 0);
  EXPECT_EQ(runOnce(), UpdateCode::upToDate);
  EXPECT_EQ(trustRecord(), (TrustRecord{0, true}));
  fs.deleteEntity(layout.logPath());
  // Both documents unsealed.
  publishSealed(v("1.0.80"), std::nullopt);
  EXPECT_EQ(runOnce(), UpdateCode::revocationMalformed);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_MALFORMED held:seal:absent"}));
  // The channel alone, stripped of its seal, is refused too.
  fs.deleteEntity(layout.logPath());
  // The list sealed again while the channel stays unsealed.
  server.routes[kRevocationUrl].body =
      *publish::signedRevocationDocument(kNow, {v("1.0.60")}, builtIn, {0, {&builtIn}, kNow + 60})
           .text;
  EXPECT_EQ(runOnce(), UpdateCode::sigFail);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"SIG_FAIL seal:absent"}));
}

// Once a sealed list was accepted, a run whose list is withheld, replayed from before, expired or
// stripped of its seal installs nothing and says why; the versions it named stay revoked. Only a
// newer valid list that no longer names a version withdraws its revocation.
TEST_F(TrustedTransactionTest, RevocationListsAreNeitherReplayedNorWithheldOnceSealed) {
  const auto list = [&](std::int64_t issuedAt, std::vector<AppVersion> versions,
                        std::optional<std::int64_t> expiresAt) {
    // Sealed by the built-in key for generation 0 when an expiry is given, unsealed otherwise.
    return expiresAt
               ? *publish::signedRevocationDocument(issuedAt, std::move(versions), builtIn,
                                                    {0, {&builtIn}, *expiresAt})
                      .text
               : *publish::signedRevocationDocument(issuedAt, std::move(versions), builtIn).text;
  };
  struct Case {
    const char* name;
    Route served;
    std::optional<UpdateCode> code;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"an older list that names fewer",
       {200, list(kNow - 7200, {v("1.0.60")}, kNow + 86400)},
       UpdateCode::revocationMalformed,
       {"REVOCATION_MALFORMED held:issuedAt:older"}},
      {"no list",
       {404, ""},
       UpdateCode::revocationMalformed,
       {"REVOCATION_MALFORMED held:unavailable"}},
      {"an expired list",
       {200, list(kNow - 3000, {v("1.0.60")}, kNow - 2 * kExpirySkewSeconds)},
       UpdateCode::revocationMalformed,
       {"REVOCATION_MALFORMED held:expiresAt:expired"}},
      {"an unsealed list",
       {200, list(kNow - 60, {v("1.0.60")}, std::nullopt)},
       UpdateCode::revocationMalformed,
       {"REVOCATION_MALFORMED held:seal:absent"}},
      {"a list as old that names it",
       {200, list(kNow - 3600, {v("1.0.80")}, kNow + 86400)},
       UpdateCode::failedVersionRefused,
       {"FAILED_VERSION_REFUSED local=1.0.79 remote=1.0.80 revoked"}},
      {"a newer list that withdraws it",
       {200, list(kNow - 60, {v("1.0.60")}, kNow + 86400)},
       std::nullopt,
       {"UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole network=26 payload=26"}},
  };
  for (const Case& c : cases) {
    startOver();
    // Each row first accepts a sealed list issued at kNow - 3600 revoking 1.0.80, then serves the
    // row's list.
    publishSealed(v("1.0.80"), 0);
    server.routes[kRevocationUrl].body = list(kNow - 3600, {v("1.0.80")}, kNow + 86400);
    ASSERT_EQ(runOnce(), UpdateCode::failedVersionRefused) << c.name;
    fs.deleteEntity(layout.logPath());
    server.routes[kRevocationUrl] = c.served;
    EXPECT_EQ(runOnce(), c.code) << c.name;
    EXPECT_EQ(logLines(), c.lines) << c.name;
    // The payload is requested only in the row that returns no code.
    EXPECT_EQ(server.asked(kPayloadUrl), !c.code) << c.name;
  }
}

// A stolen key, before its rotation, signed a manifest that drove the ratchets to the end of
// time: the new generation can still publish, since accepting it rebases them.
TEST_F(TrustedTransactionTest, RotationUndoesRatchetsARetiredKeyRaised) {
  // Without a rotation the stolen ratchets hold; with one they are rebased.
  for (const bool rotated : {false, true}) {
    startOver();
    // Ratchets far above anything real, as a stolen key could drive them.
    state.highestSeenVersion = v("99.0.0");
    state.highestSeenPublishedAt = kMaxDocumentTime;
    state.lastKnownMinSupportedVersion = v("99.0.0");
    store.writeState(state);
    if (rotated) server.routes[kTxnKeysUrl] = {200, keysToG1()};
    // Sealed by generation 1 when rotated, by generation 0 otherwise, expiring at the latest
    // document time.
    publishSealed(v("1.0.80"), rotated ? 1 : 0, kNow - 60, kMaxDocumentTime);
    if (!rotated) {
      EXPECT_EQ(runOnce(), UpdateCode::downgradeRefused);
      continue;
    }
    // A rebase that cannot be written leaves the generation unrecorded, so the next run does it.
    fs.failOn(Op::writeAtomic, layout.statePath());
    EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
    EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED state:keyRotation"});
    // Generation 1 is not recorded while its rebase is unwritten, so the next run rebases again.
    EXPECT_EQ(trustRecord().value_or(TrustRecord{}).keyGeneration, 0);
    fs.clearFailures();
    EXPECT_EQ(runOnce(), std::nullopt) << ::testing::PrintToString(logLines());
    const UpdaterState after = storedState();
    EXPECT_EQ(after.highestSeenVersion, v("1.0.80"));
    EXPECT_EQ(after.highestSeenPublishedAt, kNow - 60);
    // Rebased to the accepted manifest: its version, its publication time kNow - 60 and its
    // minimum 1.0.70.
    EXPECT_EQ(after.lastKnownMinSupportedVersion, v("1.0.70"));
  }
}

TEST_F(TrustedTransactionTest, LostKeyDocumentTrustsNothingUntilTheChainIsFetchedAgain) {
  server.routes[kTxnKeysUrl] = {200, keysToG1()};
  // Generation 1 is established with an up-to-date run.
  publishSealed(v("1.0.79"), 1);
  EXPECT_EQ(runOnce(), UpdateCode::upToDate);
  // The stored key document is gone and the server no longer serves one.
  fs.deleteEntity(layout.keyChainPath());
  server.routes.erase(kTxnKeysUrl);
  fs.deleteEntity(layout.logPath());
  EXPECT_EQ(runOnce(), UpdateCode::revocationMalformed);
  // Without the chain the generation 1 seal cannot be checked.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"REVOCATION_MALFORMED held:seal:keysUnknown"}));
  server.routes[kTxnKeysUrl] = {200, keysToG1()};
  EXPECT_EQ(runOnce(), UpdateCode::upToDate);
  // Fetched again, the chain is stored once more.
  EXPECT_EQ(fs.fileBytes(layout.keyChainPath()), keysToG1());
}

// A leaked key of generation 0 signed a plan with a far sequence that holds the install back; once
// the publisher rotated, the new generation's first plan is followed.
TEST_F(TrustedTransactionTest, ANewKeyGenerationLiftsAPlanTheRetiredKeySigned) {
  const UpdateManifest m{v("1.0.80"),        kPayloadUrl,
                         sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
                         v("1.0.70"),        kNow - 60};
  // Publishes 1.0.80 sealed by the generation and attaches a plan sealed by the same key: 0 %
  // until hour 8000.
  const auto staged = [&](std::int64_t generation, std::int64_t sequence, bool urgent) {
    publishSealed(v("1.0.80"), generation);
    const publish::PrivateKey* key = generation == 1 ? &nextKey : &builtIn;
    const RolloutPlan plan{sequence, kNow - 60,    std::string(32, 'e'),
                           urgent,   std::nullopt, {{0, 0}, {8000, 100}}};
    server.routes[kChannelUrl].body =
        *publish::withRolloutPlan(server.routes[kChannelUrl].body, m, plan,
                                  {generation, {key}, kNow + 86400})
             .text;
  };
  // A huge sequence from generation 0 makes the install wait.
  staged(0, 999'999'999, false);
  EXPECT_EQ(runOnce(), UpdateCode::rolloutWait);
  server.routes[kTxnKeysUrl] = {200, keysToG1()};
  // Generation 1's first plan with sequence 1 is urgent.
  staged(1, 1, true);
  EXPECT_EQ(transaction.run(storedState(), layout, v("1.0.79")), std::nullopt)
      << ::testing::PrintToString(logLines());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // The record now holds generation 1's sequence 1, not the earlier huge one.
  EXPECT_EQ(fs.fileBytes(joinWindowsPath(layout.updaterDir(), "rollout.json")),
            formatRolloutRecord({"1.0.80", m.sha256, 1, kNow - 60}));
}

// The key document is lost and a chain from the built-in key, signed with that retired (leaked)
// key and a key of the thief's, is served with documents the thief sealed: the generation's kept
// digest refuses the fork, whether the document is lost or replaced on the disk.
TEST_F(TrustedTransactionTest, AForkedChainIsRefusedAfterTheKeyDocumentWasLost) {
  const publish::PrivateKey thief = numberedKey(9);
  // A generation 1 whose only key belongs to the thief, signed from the built-in key.
  const KeySet forkG1{1, {publicKeyText(thief)}, 1, kNow - 1800};
  const std::string fork = keyDocument({keyLink(forkG1, {&builtIn, &thief})});
  // A manifest and an empty list signed with the built-in key and sealed by the thief for
  // generation 1.
  const auto sealedByThief = [&](const AppVersion& version) {
    const UpdateManifest m{
        version,     kPayloadUrl, sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
        v("1.0.70"), kNow - 60};
    server.routes[kChannelUrl] = {
        200, *publish::signedManifestDocument(m, builtIn, {1, {&thief}, kNow + 86400}).text};
    server.routes[kRevocationUrl] = {
        200, *publish::signedRevocationDocument(kNow - 60, {}, builtIn, {1, {&thief}, kNow + 86400})
                  .text};
  };
  // Once the stored key document is deleted, once replaced by the fork.
  for (const bool keptFork : {false, true}) {
    startOver();
    server.routes[kTxnKeysUrl] = {200, keysToG1()};
    publishSealed(v("1.0.79"), 1);
    // The real generation 1 chain is accepted first, so its digest is kept in the trust record.
    ASSERT_EQ(runOnce(), UpdateCode::upToDate);
    if (keptFork) {
      fs.addFile(layout.keyChainPath(), fork);
    } else {
      fs.deleteEntity(layout.keyChainPath());
    }
    fs.deleteEntity(layout.logPath());
    server.routes[kTxnKeysUrl] = {200, fork};
    sealedByThief(v("1.0.80"));
    EXPECT_EQ(runOnce(), UpdateCode::revocationMalformed) << keptFork;
    // The fork is refused against the kept digest, and without a chain the thief's seal is
    // unknown.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"SIG_FAIL remote=" + kTxnKeysUrl + " keys:chain:forked",
                                        "REVOCATION_MALFORMED held:seal:keysUnknown"}))
        << keptFork;
    EXPECT_FALSE(server.asked(kPayloadUrl)) << keptFork;
    // The real chain brings the real keys back.
    server.routes[kTxnKeysUrl] = {200, keysToG1()};
    // The real chain and real documents restore the up-to-date answer.
    publishSealed(v("1.0.79"), 1);
    EXPECT_EQ(runOnce(), UpdateCode::upToDate) << keptFork;
  }
}

}  // namespace
}  // namespace varnel2::launcher

namespace varnel2::launcher {
namespace {

using test_support::headerOf;

class ResumingTransactionTest : public LiveUpdateTransactionTest {
 protected:
  void SetUp() override {
    LiveUpdateTransactionTest::SetUp();
    // Downloads keep their bytes in a MemoryPartial, so a part survives failed runs.
    transaction.setPartialPayloads(
        [this](const std::string& path) { return std::make_unique<MemoryPartial>(fs, path); });
    // An ETag on the payload, which the resume binding records.
    server.routes[kPayloadUrl].etag = "\"e1\"";
  }
  // The part sits in the staging directory of 1.0.80.
  std::string part() const { return layout.stagingVersionDir("1.0.80") + "\\payload.zip.part"; }
  std::string binding() const {
    // The binding beside the part ties it to URL, digest, size and ETag.
    return layout.stagingVersionDir("1.0.80") + "\\payload.resume.json";
  }
  std::optional<std::string> rangeOfLastPayloadRequest() const {
    // Walks the requests backwards and returns the Range header of the most recent payload
    // request, or none.
    for (std::size_t i = server.requested.size(); i-- > 0;)
      if (server.requested[i] == kPayloadUrl) return headerOf(server.sentHeaders[i], "Range");
    return std::nullopt;
  }
};

TEST_F(ResumingTransactionTest, CutDownloadKeepsItsBoundPartAndTheNextRunFinishesIt) {
  // The stream breaks before all 26 bytes arrive; 25 are kept.
  server.routes[kPayloadUrl].cutAfter = 5;  // 26 bytes: five answers of five are not enough
  EXPECT_EQ(runOnce(), UpdateCode::downloadFailed);
  EXPECT_EQ(logLines().back(), "DOWNLOAD_FAILED remote=25 stream");
  EXPECT_EQ(fs.fileBytes(part()), payload.substr(0, 25));
  // The binding names the payload URL, its digest, its size 26 and the ETag served.
  EXPECT_EQ(parseResumeBinding(*fs.fileBytes(binding())),
            (ResumeBinding{kPayloadUrl, sha256Hex(payload),
                           static_cast<std::int64_t>(payload.size()), "\"e1\""}));
  // The download retries use up every pause in kDownloadRetryPauses.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(kDownloadRetryPauses.begin(),
                                                            kDownloadRetryPauses.end())));

  server.routes[kPayloadUrl].cutAfter = 0;
  state = storedState();
  EXPECT_EQ(runOnce(), std::nullopt);
  // The next run asks only for the bytes from offset 25 on.
  EXPECT_EQ(rangeOfLastPayloadRequest(), "bytes=25-");
  EXPECT_EQ(pointer()->version, v("1.0.80"));
  EXPECT_FALSE(stagingOf("1.0.80"));
}

TEST_F(ResumingTransactionTest, APartOfAnotherManifestIsNeverContinued) {
  fs.addFile(part(), "the 1.0.80 payload");
  // Bound to another digest, so the part must be discarded rather than continued.
  fs.addFile(binding(), writeResumeBinding({kPayloadUrl, std::string(64, 'a'),
                                            static_cast<std::int64_t>(payload.size()), "\"e1\""}));
  // A part in another version's staging directory, removed by this run.
  fs.addFile(layout.stagingVersionDir("1.0.78") + "\\payload.zip.part", "older");
  EXPECT_EQ(runOnce(), std::nullopt);
  // No Range header: the download starts from byte zero.
  EXPECT_EQ(rangeOfLastPayloadRequest(), std::nullopt);
  EXPECT_EQ(pointer()->version, v("1.0.80"));
  EXPECT_FALSE(stagingOf("1.0.78"));
}

// Behind a mirror the kept part is fetched from, bound to and continued from the mirror's address.
TEST_F(ResumingTransactionTest, AMirrorsPayloadIsKeptAndContinuedFromTheMirror) {
  const std::string mirror = "https://mirror.example.invalid:8443";
  const auto onMirror = [&](const std::string& url) { return this->onMirror(mirror, url); };
  const UpdateEndpoints endpoints = serveFromMirror(mirror);
  // The mirror's ETag differs from the update server's.
  server.routes[onMirror(kPayloadUrl)].etag = "\"m1\"";
  server.routes[onMirror(kPayloadUrl)].cutAfter = 5;
  // Each call builds a fresh transaction with partial payloads and a pause that does nothing.
  const auto mirrored = [&] {
    auto t = make(endpoints);
    t->setPartialPayloads(
        [this](const std::string& path) { return std::make_unique<MemoryPartial>(fs, path); });
    t->setPause([](std::chrono::milliseconds) {});
    return t;
  };

  EXPECT_EQ(mirrored()->run(state, layout, v("1.0.79")), UpdateCode::downloadFailed);
  ASSERT_TRUE(fs.fileBytes(binding()));
  // The binding records the mirror's address, not the signed one.
  EXPECT_EQ(parseResumeBinding(*fs.fileBytes(binding()))->url, onMirror(kPayloadUrl));

  server.routes[onMirror(kPayloadUrl)].cutAfter = 0;
  state = storedState();
  EXPECT_EQ(mirrored()->run(state, layout, v("1.0.79")), std::nullopt);
  EXPECT_EQ(pointer()->version, v("1.0.80"));
  for (const std::string& url : server.requested) EXPECT_EQ(url.rfind(mirror + "/", 0), 0u) << url;
  std::optional<std::string> lastRange;
  // Scans all mirror payload requests, keeping the Range of the last one.
  for (std::size_t i = 0; i < server.requested.size(); ++i)
    if (server.requested[i] == onMirror(kPayloadUrl))
      lastRange = headerOf(server.sentHeaders[i], "Range");
  EXPECT_EQ(lastRange, "bytes=25-");
}

TEST_F(ResumingTransactionTest, AResumedPayloadIsCheckedLikeAFreshOne) {
  // Ten bytes that are not the payload's start, with a binding that matches the manifest.
  fs.addFile(part(), std::string(10, 'x'));  // bytes that are not the payload's, under its binding
  fs.addFile(binding(), writeResumeBinding({kPayloadUrl, sha256Hex(payload),
                                            static_cast<std::int64_t>(payload.size()), "\"e1\""}));
  EXPECT_EQ(runOnce(), UpdateCode::hashMismatch);
  // The part is continued from its ten bytes and the digest check then fails.
  EXPECT_EQ(rangeOfLastPayloadRequest(), "bytes=10-");
  EXPECT_EQ(pointer()->version, v("1.0.79"));
  EXPECT_FALSE(stagingOf("1.0.80"));
}

// A release whose channel document carries a signed file list, and a stager double that answers
// as the real one (net/delta_stage.h) does: the tree in place, or a fallback.
class FileListTransactionTest : public LiveUpdateTransactionTest {
 public:
  // When set, the stager double returns this reason and builds nothing.
  std::optional<std::string> stagerFallback;  // set: the stager falls back for this reason
  int stagings = 0;
  std::optional<DeltaStageRequest> asked;
  // Set by the stager double when the unpacked tree already held a host executable as it started.
  bool treeFound = false;  // the staged tree of an earlier run was there when the stager started
  FileList list;
  UpdateManifest listedManifest;

  void SetUp() override {
    LiveUpdateTransactionTest::SetUp();
    std::vector<testzip::Entry> entries;
    // The payload becomes a real zip of archiveFiles, so the file list derived from it matches.
    for (const auto& [name, bytes] : archiveFiles)
      entries.push_back({.name = name, .data = testzip::bytesOf(bytes)});
    const auto zip = testzip::build(entries);
    payload.assign(zip.begin(), zip.end());
    // The channel carries the list derived from this payload.
    publishListed(publish::fileListOfPayload(payload).list.value());
    transaction.setFileListStager([this](const DeltaStageRequest& request) {
      ++stagings;
      asked.emplace(request);
      // Checked before the double writes anything.
      treeFound = fs.exists(joinWindowsPath(request.unpackedRoot, "varnel2.exe"));
      // 40 is the network byte count the log reports; the fallback builds no tree.
      if (stagerFallback) return DeltaStageResult{false, stagerFallback, 40, 0, 0, 1};
      fs.addDirectory(request.unpackedRoot);
      for (const auto& [name, bytes] : archiveFiles)
        fs.addFile(joinWindowsPath(request.unpackedRoot, name), bytes);
      // Success with a complete tree and the same 40 network bytes.
      return DeltaStageResult{true, std::nullopt, 40, 2, 1, 1};
    });
  }

  void publishListed(const FileList& listed) {
    publish(v("1.0.80"));
    list = listed;
    // The manifest the list is attached to: same version, payload URL, digest, size, minimum and
    // publication time as publish() uses.
    listedManifest = {v("1.0.80"),        kPayloadUrl,
                      sha256Hex(payload), static_cast<std::int64_t>(payload.size()),
                      v("1.0.70"),        1765000000};
    const publish::PrivateKey key = testKey();
    // The list is signed into the channel document with the test key.
    server.routes[kChannelUrl].body =
        publish::withFileList(server.routes[kChannelUrl].body, listedManifest, list, {0, {&key}, 0})
            .text.value();
  }
};

TEST_F(FileListTransactionTest, AStagedTreeIsCommittedWithoutThePayload) {
  // An older complete version and a newer one cut short lie beside the running one.
  fs.addFile(joinWindowsPath(layout.versionDir("1.0.70"), "varnel2.exe"), "host");
  fs.addFile(joinWindowsPath(layout.versionDir("1.0.70"), "version.json"), versionJson("1.0.70"));
  // An incomplete 1.0.75 with only the host, left out of the copy sources.
  fs.addFile(joinWindowsPath(layout.versionDir("1.0.75"), "varnel2.exe"), "host");
  EXPECT_EQ(runOnce(), std::nullopt);
  // The network bytes are the stager's 40; the payload size is the zip's.
  const std::string fetched = "fetched=files network=40 payload=" + std::to_string(payload.size());
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"UPDATE_INSTALLED local=1.0.79 remote=1.0.80 " + fetched});
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  EXPECT_FALSE(server.asked(kPayloadUrl));
  EXPECT_EQ(extractions, 0);
  ASSERT_TRUE(asked);
  // Copies come from the version that runs, then from every other complete one.
  EXPECT_EQ(asked->heldVersionDirs,
            (std::vector<std::string>{layout.versionDir("1.0.79"), layout.versionDir("1.0.78"),
                                      layout.versionDir("1.0.77"), layout.versionDir("1.0.70")}));
  // describeFetch yields the same text the log line carries.
  EXPECT_EQ(LiveUpdateTransaction::describeFetch(*transaction.lastFetch()), fetched);
}

TEST_F(FileListTransactionTest, ATreeStagedForThisListSurvivesTheStagingCleanUp) {
  const std::string staging = layout.stagingVersionDir("1.0.80");
  UpdateManifest otherPayload = listedManifest;
  // A manifest with another payload digest, so its binding does not match this list.
  otherPayload.sha256 = std::string(64, 'e');
  for (const bool sameList : {true, false}) {
    // A binding for this list, or for the other payload, beside a leftover tree and payload.
    fs.addFile(joinWindowsPath(staging, "files.binding.json"),
               writeDeltaBinding(deltaBindingFor(list, sameList ? listedManifest : otherPayload)));
    fs.addFile(joinWindowsPath(joinWindowsPath(staging, "unpacked"), "varnel2.exe"), "host");
    fs.addFile(joinWindowsPath(staging, "payload.zip"), "left over");
    ASSERT_EQ(runOnce(), std::nullopt);
    // Only a tree bound to the same list and payload was still there when the stager ran.
    EXPECT_EQ(treeFound, sameList) << sameList;
    EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
    // Resets the install and reruns this fixture's set-up before the next row.
    startOver();
  }
}

TEST_F(FileListTransactionTest, AFallbackFetchesTheWholePayloadInTheSameRun) {
  // The stager falls back with this reason.
  stagerFallback = "files:range:status=200";
  EXPECT_EQ(runOnce(), std::nullopt);
  ASSERT_EQ(logLines().size(), 1u);
  // The reason is appended to the install line after files=.
  EXPECT_TRUE(logLines()[0].ends_with(" files=files:range:status=200")) << logLines()[0];
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_TRUE(server.asked(kPayloadUrl));
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(LiveUpdateTransaction::describeFetch(*transaction.lastFetch()),
            "fetched=whole network=" + std::to_string(40 + payload.size()) +
                " payload=" + std::to_string(payload.size()) + " files=files:range:status=200");
}

TEST_F(FileListTransactionTest, ARefusedListIsLoggedOnceAndTheWholePayloadFollows) {
  // A list derived from this payload, published so its size field can then be altered.
  FileList altered = publish::fileListOfPayload(payload).list.value();
  publishListed(altered);
  // Signed for another payload: the signature over this one fails.
  std::string& channel = server.routes[kChannelUrl].body;
  // The first entry's size field with its trailing comma, so the replacement hits exactly that
  // field.
  const std::string size = "\"size\":" + std::to_string(altered.entries[0].size) + ",";
  channel.replace(channel.find(size), size.size(),
                  "\"size\":" + std::to_string(altered.entries[0].size + 1) + ",");
  EXPECT_EQ(runOnce(), std::nullopt);
  // A refused list never reaches the stager.
  EXPECT_EQ(stagings, 0);
  ASSERT_EQ(logLines().size(), 2u);
  // One line for the refused list, naming the offered version.
  EXPECT_EQ(logLines()[0], "SIG_FAIL remote=1.0.80 files:signatures:belowThreshold");
  EXPECT_TRUE(
      logLines()[1].starts_with("UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole "))
      << logLines()[1];
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  // The whole payload is downloaded and extracted once.
  EXPECT_EQ(extractions, 1);
}

}  // namespace
}  // namespace varnel2::launcher
