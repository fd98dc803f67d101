#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>

#include "fake_win32_facade.h"
#include "memory_updater_fs.h"
#include "sha256.h"
#include "transaction_test_support.h"
#include "update_paths.h"

namespace varnel2::launcher {
namespace {

using Op = MemoryUpdaterFs::Op;

using namespace varnel2::launcher::test_support;

const std::string kRoot = "C:\\inst";
const std::string& kChannelUrl = kTxnChannelUrl;
const std::string& kRevocationUrl = kTxnRevocationUrl;
const std::string& kPayloadUrl = kTxnPayloadUrl;
const std::string& kPublicKey = kTxnPublicKey;
const std::string kInstallId = "0123456789abcdef0123456789abcdef";

AppVersion v(std::string_view text) { return *AppVersion::parse(text); }

// A payload sink on the in-memory file system.
class MemorySink final : public PayloadSink {
 public:
  MemorySink(MemoryUpdaterFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    fs_.addFile(path_, "");
  }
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

class LiveUpdateTransactionTest : public ::testing::Test {
 public:  // the failure table below reaches into the fixture
  MemoryUpdaterFs fs;
  test_support::FakeWin32Facade win32;
  UpdateLayout layout{kRoot};
  UpdateStore store{layout, fs};
  int names = 0;
  std::function<std::string()> uniqueName = [this] { return std::to_string(names++) + "-ab"; };
  UpdateLog log{layout, fs, win32, [] { return std::chrono::system_clock::time_point{}; },
                [this] { return uniqueName(); }};
  TransportDouble server;

  // What the extractor double puts into the unpacked root, and what it answers.
  std::map<std::string, Bytes> archiveFiles = {{"varnel2.exe", "host"},
                                               {"varnel2-launcher.exe", "launcher"},
                                               {"version.json", versionJson("1.0.80")}};
  ExtractOutcome extractAnswer = ExtractOutcome::success();
  int extractions = 0;
  bool sinkFails = false;
  bool digestUnreadable = false;

  Bytes payload = "the 1.0.80 payload archive";
  UpdaterState state;

  LiveUpdateTransaction transaction{
      fs,
      store,
      log,
      win32,
      server,
      [this] { return uniqueName(); },
      [this](const std::string&, const std::string& unpackedRoot, const std::string&,
             Win32Facade&) {
        ++extractions;
        fs.addDirectory(unpackedRoot);
        for (const auto& [name, bytes] : archiveFiles)
          fs.addFile(joinWindowsPath(unpackedRoot, name), bytes);
        return extractAnswer;
      },
      [this](const std::string& path, std::size_t chunk) -> std::optional<std::string> {
        EXPECT_EQ(chunk, 65536u);
        const std::optional<Bytes> bytes = fs.fileBytes(path);
        if (!bytes || digestUnreadable) return std::nullopt;
        return sha256Hex(*bytes);
      },
      [this](const std::string& path) -> std::unique_ptr<PayloadSink> {
        if (sinkFails) throw std::runtime_error("sink");
        return std::make_unique<MemorySink>(fs, path);
      },
      UpdateEndpoints{kPublicKey, kChannelUrl, kRevocationUrl},
      [] { return kInstallId; }};

  // The retry pauses the transaction asked for, instead of sleeping through them.
  std::vector<std::chrono::milliseconds> pauses;

  void SetUp() override {
    transaction.setPause([this](std::chrono::milliseconds span) { pauses.push_back(span); });
    for (const char* version : {"1.0.77", "1.0.78", "1.0.79"}) addVersion(version);
    fs.addDirectory(layout.updaterDir());
    state = UpdaterState::firstRun().flooredAt(v("1.0.79"));
    store.writeState(state);
    store.writePointer(CurrentPointer::of(v("1.0.79"), v("1.0.78")));
    publish(v("1.0.80"));
    server.routes[kRevocationUrl] = {200, revocationList({v("1.0.60")})};
  }

  void addVersion(const std::string& name) {
    fs.addFile(layout.appExePath(name), "host");
    fs.addFile(joinWindowsPath(layout.versionDir(name), "varnel2-launcher.exe"), "launcher");
    fs.addFile(layout.versionJsonPath(name), versionJson(name));
  }

  // Puts a signed manifest for `version` (and the payload) on the server double.
  void publish(const AppVersion& version, std::int64_t publishedAt = 1765000000) {
    server.routes[kChannelUrl] = {200, signedManifest(version, payload, publishedAt)};
    server.routes[kPayloadUrl] = {200, payload};
  }

  std::string revocationList(std::vector<AppVersion> versions) {
    return signedRevocation(std::move(versions));
  }

  std::optional<UpdateCode> runOnce(const AppVersion& current = v("1.0.79")) {
    return transaction.run(state, layout, current);
  }

  // The log's lines without their time stamps.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(fs.fileBytes(layout.logPath()).value_or(""));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  std::optional<CurrentPointer> pointer() const { return store.readPointer().pointer; }
  UpdaterState storedState() const { return *store.readState().state; }
  bool stagingOf(const std::string& version) {
    return fs.exists(layout.stagingVersionDir(version));
  }

  std::vector<std::string> appNames() {
    std::vector<std::string> out;
    auto cursor = fs.childNames(layout.appDir());
    while (auto name = cursor->next()) out.push_back(*name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LiveUpdateTransactionTest, UpToDateWritesOneLineAndChangesNothingButTheInstallId) {
  publish(v("1.0.79"));
  const auto stateBefore = fs.fileBytes(layout.statePath());
  const auto pointerBefore = fs.fileBytes(layout.pointerPath());

  EXPECT_EQ(runOnce(), UpdateCode::upToDate);

  EXPECT_EQ(logLines(), std::vector<std::string>{"UP_TO_DATE local=1.0.79 remote=1.0.79"});
  EXPECT_EQ(fs.fileBytes(layout.statePath()), stateBefore);
  EXPECT_EQ(fs.fileBytes(layout.pointerPath()), pointerBefore);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.77", "1.0.78", "1.0.79"}));
  EXPECT_FALSE(fs.exists(layout.stagingDir()));
  EXPECT_EQ(fs.fileBytes(layout.installIdPath()), kInstallId + "\n");
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

TEST_F(LiveUpdateTransactionTest,
       ManifestRequestCarriesInstallIdAndVersionTheRevocationRequestDoesNot) {
  publish(v("1.0.79"));
  runOnce();
  ASSERT_EQ(server.requested, (std::vector<std::string>{kRevocationUrl, kChannelUrl}));
  const auto has = [](const HttpHeaders& headers, const std::string& name,
                      const std::string& value) {
    return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
  };
  EXPECT_TRUE(has(server.sentHeaders[1], "X-Varnel2-Install", kInstallId));
  EXPECT_TRUE(has(server.sentHeaders[1], "X-Varnel2-Version", "1.0.79"));
  for (const auto& [name, value] : server.sentHeaders[0])
    EXPECT_EQ(name.rfind("X-Varnel2", 0), std::string::npos);
}

TEST_F(LiveUpdateTransactionTest, FullUpdateCommitsThePointerAndPrunesRetiredVersions) {
  fs.addFile(joinWindowsPath(layout.appDir(), "notes.txt"), "kept");

  EXPECT_EQ(runOnce(), std::nullopt);

  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80", "notes.txt"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));
  EXPECT_EQ(storedState().highestSeenPublishedAt, 1765000000);
}

TEST_F(LiveUpdateTransactionTest, SuccessfulCommitClearsFailedVersionsBelowTheNewOne) {
  state = state.withFailedVersion(v("1.0.78"));
  store.writeState(state);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_TRUE(storedState().failedVersions.empty());
}

TEST_F(LiveUpdateTransactionTest, CompleteOrphanDirectoryIsCommittedWithoutDownload) {
  addVersion("1.0.80");
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_FALSE(server.asked(kPayloadUrl));
  EXPECT_EQ(extractions, 0);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(LiveUpdateTransactionTest, PlainFileInTheTargetIsMovedAsideAndTheUpdateProceeds) {
  fs.addFile(layout.versionDir("1.0.80"), "stray");
  EXPECT_EQ(runOnce(), std::nullopt);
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
  uniqueName = [] { return std::string("taken"); };
  fs.addFile(joinWindowsPath(layout.stagingDir(), "orphan-1.0.80-taken"), "earlier");
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=orphanNameExhausted"});
  EXPECT_EQ(fs.fileBytes(layout.versionDir("1.0.80")), "stray");
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));  // the ratchet came first
}

TEST_F(LiveUpdateTransactionTest, UnsupportedEntryInTheTargetIsRefused) {
  fs.addOther(layout.versionDir("1.0.80"));
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=unsupportedType"});
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));  // classified after the ratchet
}

TEST_F(LiveUpdateTransactionTest, TargetBelowAReparsePointIsRefusedBeforeTheRatchet) {
  win32.attributes[std::string(kLongPathQueryPrefix) + layout.appDir()] = 0x410;
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED collision=unsupportedType"});
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79"));
}

TEST_F(LiveUpdateTransactionTest, StagingBelowAReparsePointIsRefused) {
  win32.attributes[std::string(kLongPathQueryPrefix) + layout.stagingDir()] = 0x410;
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED staging:reparse"});
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

TEST_F(LiveUpdateTransactionTest, HashMismatchRemovesStagingAndKeepsTheAdvancedRatchet) {
  server.routes[kPayloadUrl].body = std::string(payload.size(), 'x');
  EXPECT_EQ(runOnce(), UpdateCode::hashMismatch);
  EXPECT_EQ(logLines(), std::vector<std::string>{"HASH_MISMATCH sha"});
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.80"));
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), v("1.0.78")));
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
    fs.deleteEntity(layout.logPath());
    archiveFiles = layouts[i];
    EXPECT_EQ(runOnce(), UpdateCode::payloadInvalid);
    EXPECT_EQ(logLines(), std::vector<std::string>{"PAYLOAD_INVALID layout"});
    EXPECT_FALSE(stagingOf("1.0.80"));
    EXPECT_FALSE(fs.exists(layout.versionDir("1.0.80")));
  }
}

TEST_F(LiveUpdateTransactionTest, ExtractionRefusalIsLoggedWithItsCodeAndDetail) {
  extractAnswer = ExtractOutcome::refused(UpdateCode::zipRefused, "entry:traversal");
  EXPECT_EQ(runOnce(), UpdateCode::zipRefused);
  EXPECT_EQ(logLines(), std::vector<std::string>{"ZIP_REFUSED entry:traversal"});
  EXPECT_FALSE(stagingOf("1.0.80"));
}

TEST_F(LiveUpdateTransactionTest, CommitRenameIsRetriedUpToFourTimesWithGrowingPauses) {
  const std::string unpacked = joinWindowsPath(layout.stagingVersionDir("1.0.80"), "unpacked");
  fs.failOn(Op::renameEntity, unpacked, 3);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>(kRetryPauses.begin(), kRetryPauses.end())));
}

std::chrono::milliseconds total(const std::vector<std::chrono::milliseconds>& pauses) {
  return std::accumulate(pauses.begin(), pauses.end(), std::chrono::milliseconds(0));
}

// Another app host runs 1.0.78 (a file of it is held open without delete sharing). Windows refuses
// to rename its folder, Wine renames it anyway: either way the version stays whole in app, the
// update commits, and pruning gives up on it after the pauses of one allowance.
class BusyVersionTest : public LiveUpdateTransactionTest,
                        public ::testing::WithParamInterface<MemoryUpdaterFs::BusyFolderRename> {};

TEST_P(BusyVersionTest, RetiredVersionInUseStaysWholeAndTheUpdateCommits) {
  fs.setBusyFolderRename(GetParam());
  fs.holdOpen(layout.versionJsonPath("1.0.78"));

  EXPECT_EQ(runOnce(), std::nullopt);

  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.78", "1.0.79", "1.0.80"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.78"));
  EXPECT_EQ(fs.fileBytes(layout.appExePath("1.0.78")), "host");
  EXPECT_FALSE(fs.exists(layout.stagingDir()) && fs.childNames(layout.stagingDir())->next())
      << "1.0.77 went whole and nothing of it stayed behind";
  EXPECT_EQ(total(pauses), std::chrono::milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(FolderRenameRules, BusyVersionTest,
                         ::testing::Values(MemoryUpdaterFs::BusyFolderRename::refused,
                                           MemoryUpdaterFs::BusyFolderRename::allowed),
                         [](const auto& info) {
                           return info.param == MemoryUpdaterFs::BusyFolderRename::refused
                                      ? "Windows"
                                      : "Wine";
                         });

// When the probe cannot see the holder (a file opened between the probe and the rename), Windows
// still refuses the rename: the version stays whole. Injected here as a rename refused for good.
TEST_F(LiveUpdateTransactionTest, RetiredVersionWhoseRenameIsRefusedStaysWhole) {
  fs.failOn(Op::renameEntity, layout.versionDir("1.0.78"));
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.78", "1.0.79", "1.0.80"}));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.78"));
  EXPECT_EQ(total(pauses), std::chrono::milliseconds(3000));
}

// A scanner holds a file of 1.0.77 for a moment, then the rename of 1.0.78 is refused twice: both
// are pruned after short pauses, well within the allowance.
TEST_F(LiveUpdateTransactionTest, BriefRefusalsInPruningAreRetriedAfterAPause) {
  fs.failOn(Op::useOf, layout.versionDir("1.0.77"), 1);
  fs.failOn(Op::renameEntity, layout.versionDir("1.0.78"), 1);
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kRetryPauses[0], kRetryPauses[1]}));
}

TEST_F(LiveUpdateTransactionTest, ManifestProblemsEndTheRunWithTheirCode) {
  server.routes[kChannelUrl] = {503, ""};
  EXPECT_EQ(runOnce(), UpdateCode::httpStatus);
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0].rfind("HTTP_STATUS remote=" + kChannelUrl, 0), 0u) << logLines()[0];

  fs.deleteEntity(layout.logPath());
  server.routes[kChannelUrl] = {200, "not json"};
  EXPECT_EQ(runOnce(), UpdateCode::notJson);
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(storedState().highestSeenVersion, v("1.0.79"));
}

TEST_F(LiveUpdateTransactionTest, ManifestSignedByAnotherKeyIsSigFail) {
  std::string text = server.routes[kChannelUrl].body;
  const std::size_t at = text.find("\"version\":\"1.0.80\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 18, "\"version\":\"1.0.81\"");
  server.routes[kChannelUrl].body = text;
  EXPECT_EQ(runOnce(), UpdateCode::sigFail);
  EXPECT_EQ(logLines(), std::vector<std::string>{"SIG_FAIL"});
}

TEST_F(LiveUpdateTransactionTest, UnreachableRevocationListLogsNothing) {
  for (const Route& route : {Route{0, "", true}, Route{404, ""}}) {
    server.routes[kRevocationUrl] = route;
    publish(v("1.0.79"));
    server.requested.clear();
    fs.deleteEntity(layout.logPath());
    EXPECT_EQ(runOnce(), UpdateCode::upToDate);
    EXPECT_EQ(logLines(), std::vector<std::string>{"UP_TO_DATE local=1.0.79 remote=1.0.79"});
    EXPECT_TRUE(server.asked(kChannelUrl));
  }
}

TEST_F(LiveUpdateTransactionTest, MalformedRevocationListIsLoggedAndTheUpdateGoesOn) {
  server.routes[kRevocationUrl] = {200, "{}"};
  EXPECT_EQ(runOnce(), std::nullopt);
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0].rfind("REVOCATION_MALFORMED ", 0), 0u) << logLines()[0];
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, RevokedRunningVersionRollsBackToThePreviousOne) {
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  EXPECT_EQ(runOnce(), UpdateCode::revocationRolledBack);
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"REVOCATION_ROLLED_BACK local=1.0.79 remote=1.0.78"});
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.78"), std::nullopt));
  EXPECT_TRUE(storedState().hasFailed(v("1.0.79")));
  EXPECT_FALSE(server.asked(kChannelUrl));
}

TEST_F(LiveUpdateTransactionTest, RevokedRunningVersionWithoutTargetIsStuck) {
  store.writePointer(CurrentPointer::of(v("1.0.79"), std::nullopt));
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  EXPECT_EQ(runOnce(), UpdateCode::revocationStuck);
  EXPECT_EQ(logLines(), std::vector<std::string>{"REVOCATION_STUCK local=1.0.79"});
  EXPECT_TRUE(storedState().hasFailed(v("1.0.79")));
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.79"), std::nullopt));
  EXPECT_FALSE(server.asked(kChannelUrl));
}

TEST_F(LiveUpdateTransactionTest, RollbackPointerNotWrittenIsIoFailed) {
  server.routes[kRevocationUrl] = {200, revocationList({v("1.0.79")})};
  fs.failOn(Op::writeAtomic, layout.pointerPath());
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_EQ(logLines(), std::vector<std::string>{"IO_FAILED revocation:pointer"});
  EXPECT_FALSE(storedState().hasFailed(v("1.0.79")));
}

TEST_F(LiveUpdateTransactionTest, RefusedRevocationUrlIsLoggedAndTheUpdateGoesOn) {
  LiveUpdateTransaction other(
      fs, store, log, win32, server, uniqueName, nullptr, nullptr, nullptr,
      UpdateEndpoints{kPublicKey, kChannelUrl, "http://updates.example.invalid/r.json"},
      [] { return kInstallId; });
  publish(v("1.0.79"));
  EXPECT_EQ(other.run(state, layout, v("1.0.79")), UpdateCode::upToDate);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].rfind("URL_REFUSED remote=http://updates.example.invalid/r.json revocation:", 0), 0u)
      << lines[0];
}

TEST_F(LiveUpdateTransactionTest, AnythingThrownIsIoFailedAndLeavesNoStaging) {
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
  std::function<void(LiveUpdateTransactionTest&)> inject;
  UpdateCode code;
  std::string line;
  bool ratchetAdvanced = true;
};

void PrintTo(const InjectedFailure& c, std::ostream* os) { *os << c.name; }

class InjectedFailureTest : public LiveUpdateTransactionTest,
                            public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(InjectedFailureTest, LeavesAStartableInstallAndTheNextRunCompletes) {
  const InjectedFailure& c = GetParam();
  c.inject(*this);

  EXPECT_EQ(runOnce(), c.code);
  EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
  const std::optional<CurrentPointer> afterFailure = pointer();
  ASSERT_TRUE(afterFailure) << "pointer torn";
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, afterFailure->version.toString()));
  EXPECT_FALSE(stagingOf("1.0.80"));
  EXPECT_EQ(storedState().highestSeenVersion, c.ratchetAdvanced ? v("1.0.80") : v("1.0.79"));

  fs.clearFailures();
  sinkFails = false;
  digestUnreadable = false;
  extractAnswer = ExtractOutcome::success();
  server.routes[kPayloadUrl] = {200, payload};
  fs.deleteEntity(layout.logPath());
  state = storedState();

  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(pointer(), CurrentPointer::of(v("1.0.80"), v("1.0.79")));
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
}

std::string stagingPath(std::string_view name) {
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
  fs.failOn(Op::writeAtomic, layout.pointerPath());
  EXPECT_EQ(runOnce(), UpdateCode::ioFailed);
  EXPECT_TRUE(isCompleteVersionDir(fs, layout, "1.0.80"));
  fs.clearFailures();
  server.requested.clear();
  state = storedState();
  EXPECT_EQ(runOnce(), std::nullopt);
  EXPECT_FALSE(server.asked(kPayloadUrl));
}

}  // namespace
}  // namespace varnel2::launcher
