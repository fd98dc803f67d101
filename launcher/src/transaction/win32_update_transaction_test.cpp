// The update transaction on real files under Wine: the real updater file system, payload sink,
// digest and extraction, with a payload packed by the release tool. The server is the transport
// double: this build's update URL guard admits only the product's update host (the real client
// is tested against nginx elsewhere).
#include "transaction/update_transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <windows.h>

#include "base/update_paths.h"
#include "disk/win32_updater_fs.h"
#include "payload_pack.h"
#include "runner/launcher_process.h"
#include "transaction_test_support.h"
#include "win32_test_paths.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

namespace fs = std::filesystem;
using namespace varnel2::launcher::test_support;

// Paths are UTF-8 texts in the launcher; std::filesystem would read a narrow text in the ANSI
// code page.
fs::path u8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeVersion(const fs::path& dir, const std::string& version) {
  writeFile(dir / "varnel2.exe", "host " + version);
  writeFile(dir / "varnel2-launcher.exe", "launcher " + version);
  writeFile(dir / "version.json", versionJson(version));
}

// An install on C: (Wine reports Z: as a link) with 1.0.77 to 1.0.79, the pointer on 1.0.79, and
// 1.0.80 published. It never holds links, so removing it cannot reach anything else.
class RealFilesTransaction : public ::testing::Test {
 protected:
  fs::path base = fs::path("C:\\varnel2-txn-test") /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path root = base / u8("Suite \xC3\xA9");
  UpdateLayout layout{base.string() + "\\Suite \xC3\xA9"};
  RealUpdaterFs& files = RealUpdaterFs::instance();
  RealWin32Facade win32;
  UpdateStore store{layout, files};
  int names = 0;
  UpdateLog log{layout, files, win32, [] { return std::chrono::system_clock::now(); },
                [this] { return std::to_string(names++) + "-1f"; }};
  TransportDouble server;
  std::string payload;
  LiveUpdateTransaction transaction{
      files,
      store,
      log,
      win32,
      server,
      [this] { return std::to_string(names++) + "-1f"; },
      [](const std::string& zip, const std::string& unpacked, const std::string& sha,
         Win32Facade& facade) { return extractPayload(zip, unpacked, sha, facade); },
      [](const std::string& path, std::size_t chunk) { return sha256OfFile(path, chunk); },
      [](const std::string& path) -> std::unique_ptr<PayloadSink> {
        return std::make_unique<FilePayloadSink>(path);
      },
      UpdateEndpoints{kTxnPublicKey, kTxnChannelUrl, kTxnRevocationUrl},
      [] { return std::string("0123456789abcdef0123456789abcdef"); }};

  void SetUp() override {
    fs::remove_all(base);
    fs::create_directories(root / "updater");
    for (const char* version : {"1.0.77", "1.0.78", "1.0.79"})
      writeVersion(root / "app" / version, version);
    store.writePointer(
        CurrentPointer::of(*AppVersion::parse("1.0.79"), AppVersion::parse("1.0.78")));

    const fs::path release = base / "release-1.0.80";
    writeVersion(release, "1.0.80");
    writeFile(release / "data" / "app.dat", "data of 1.0.80");
    const publish::PackResult packed =
        publish::packVersionDirectory(release, *AppVersion::parse("1.0.80"));
    ASSERT_TRUE(packed.payload) << packed.error.value_or("");
    payload.assign(packed.payload->archive.begin(), packed.payload->archive.end());
    server.routes[kTxnChannelUrl] = {
        200, signedManifest(*AppVersion::parse("1.0.80"), payload, 1765000000)};
    server.routes[kTxnPayloadUrl] = {200, payload};
    server.routes[kTxnRevocationUrl] = {200, signedRevocation({})};
  }
  void TearDown() override { fs::remove_all(base); }

  std::optional<UpdateCode> runOnce() {
    return transaction.run(UpdaterState::firstRun(), layout, *AppVersion::parse("1.0.79"));
  }
  std::vector<std::string> appNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "app"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RealFilesTransaction, PackedPayloadIsInstalledCommittedAndOlderVersionsPruned) {
  writeFile(root / "app" / "1.0.80", "a stray file");

  EXPECT_EQ(runOnce(), std::nullopt) << readFile(u8(layout.logPath()));

  EXPECT_EQ(store.readPointer().pointer,
            CurrentPointer::of(*AppVersion::parse("1.0.80"), AppVersion::parse("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.79", "1.0.80"}));
  EXPECT_EQ(readFile(root / "app" / "1.0.80" / "data" / "app.dat"), "data of 1.0.80");
  EXPECT_FALSE(fs::exists(u8(layout.stagingVersionDir("1.0.80"))));
  EXPECT_EQ(readFile(root / "updater" / "staging" / "orphan-1.0.80-0-1f"), "a stray file");
  EXPECT_TRUE(readFile(u8(layout.logPath()))
                  .find(" UPDATE_INSTALLED local=1.0.79 remote=1.0.80 fetched=whole ") !=
              std::string::npos)
      << readFile(u8(layout.logPath()));
}

TEST_F(RealFilesTransaction, TamperedPayloadLeavesNoStagingAndTheInstallAsItWas) {
  std::string tampered = payload;
  tampered[tampered.size() / 2] ^= 1;
  server.routes[kTxnPayloadUrl].body = tampered;

  EXPECT_EQ(runOnce(), UpdateCode::hashMismatch);

  EXPECT_NE(readFile(u8(layout.logPath())).find(" HASH_MISMATCH sha"), std::string::npos);
  EXPECT_FALSE(fs::exists(u8(layout.stagingVersionDir("1.0.80"))));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.77", "1.0.78", "1.0.79"}));
  EXPECT_EQ(store.readState().state->highestSeenVersion, *AppVersion::parse("1.0.80"));
}

TEST_F(RealFilesTransaction, PayloadForAnotherVersionIsPayloadInvalid) {
  // A good archive of 1.0.80 announced as 1.0.81: its version.json names another version.
  server.routes[kTxnChannelUrl] = {
      200, signedManifest(*AppVersion::parse("1.0.81"), payload, 1765000000)};

  EXPECT_EQ(runOnce(), UpdateCode::payloadInvalid);
  EXPECT_NE(readFile(u8(layout.logPath())).find(" PAYLOAD_INVALID layout"), std::string::npos);
  EXPECT_FALSE(fs::exists(u8(layout.stagingVersionDir("1.0.81"))));
  EXPECT_FALSE(fs::exists(root / "app" / "1.0.81"));
}

// Two retired versions in use while the update prunes: a file of 1.0.78 held open without delete
// sharing, and 1.0.77's varnel2.exe running. Wine renames folders over open files, so this shows
// that the probe before the rename keeps both whole (on Windows the refused rename would as well);
// the update still commits and 1.0.78 still starts.
TEST_F(RealFilesTransaction, RetiredVersionsHeldOpenOrRunningStayWholeAndTheUpdateCommits) {
  const std::string helper = winPath(VARNEL2_PROCESS_HELPER);
  for (const char* version : {"1.0.77", "1.0.78"}) {
    fs::copy_file(u8(helper), root / "app" / version / "varnel2.exe",
                  fs::copy_options::overwrite_existing);
  }
  const std::string lockPath = freshTempDir("running") + "\\.lock";
  const std::wstring running = win32::widenStrict(layout.appExePath("1.0.77"));
  std::wstring line =
      L"\"" + running + L"\" hold-lock \"" + win32::widenStrict(lockPath) + L"\" 60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(running.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  HANDLE held =
      CreateFileW(win32::widenStrict(layout.versionJsonPath("1.0.78")).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Sleep(500);  // the helper's image is mapped

  const std::optional<UpdateCode> outcome = runOnce();

  CloseHandle(held);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(outcome, std::nullopt) << readFile(u8(layout.logPath()));
  EXPECT_EQ(store.readPointer().pointer,
            CurrentPointer::of(*AppVersion::parse("1.0.80"), AppVersion::parse("1.0.79")));
  EXPECT_EQ(appNames(), (std::vector<std::string>{"1.0.77", "1.0.78", "1.0.79", "1.0.80"}));
  for (const char* version : {"1.0.77", "1.0.78"}) {
    EXPECT_TRUE(isCompleteVersionDir(files, layout, version)) << version;
    EXPECT_EQ(readFile(u8(layout.versionJsonPath(version))), versionJson(version)) << version;
  }
  EXPECT_EQ(runChildWithLimit(layout.appExePath("1.0.78"), {"hold-lock", lockPath, "0"},
                              std::chrono::seconds(20)),
            0)
      << "1.0.78 starts";
}

}  // namespace
}  // namespace varnel2::launcher
