// varnel2-launcher: finds its install, starts the app host, then keeps the install current.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/admin_events.h"
#include "base/build_identity.h"
#include "base/crash_point.h"
#include "base/update_paths.h"
#include "base/win32_admin_policy.h"
#include "base/win32_bindings.h"
#include "base/win32_event_log.h"
#include "base/win32_system_libraries.h"
#include "disk/update_layout.h"
#include "disk/update_log.h"
#include "disk/updater_lock.h"
#include "disk/win32_updater_fs.h"
#include "net/secure_random.h"
#include "net/update_extract.h"
#include "net/update_http.h"
#include "runner/launcher_process.h"
#include "runner/promotion_handoff.h"
#include "runner/selfcheck.h"
#include "runner/update_config.h"
#include "runner/update_runner.h"
#include "transaction/update_policy.h"
#include "transaction/update_report.h"
#include "transaction/update_transaction.h"
#include "trust/update_store.h"
#include "varnel2_build_config.h"
#include "win32_text.h"

namespace varnel2::launcher {
namespace {

#ifdef VARNEL2_QUICK_TIMINGS
// Test build only: the same flow with short waits, so end-to-end tests stay fast.
constexpr LauncherTimings kTimings{std::chrono::milliseconds(2000), std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(20000),
                                   std::chrono::milliseconds(VARNEL2_QUICK_TIMINGS)};
#elif defined(VARNEL2_HOST_KEEPALIVE_MS)
// The end-to-end tests' launcher: the product's waits but for the host keep-alive, which only has
// to outlast the host's parent check, so that each start of a test does not idle for 30 s.
constexpr LauncherTimings kTimings{.hostKeepAlive =
                                       std::chrono::milliseconds(VARNEL2_HOST_KEEPALIVE_MS)};
#else
constexpr LauncherTimings kTimings{};
#endif

// The C runtime has already split the command line, by the same rules as CommandLineToArgvW for
// every argument after the program name. Taking its result keeps shell32 (and everything it
// loads) out of the start-up path, which runs before the app host is started.
std::vector<std::string> commandLineArguments() {
  std::vector<std::string> out;
  for (int i = 1; i < __argc; ++i) out.push_back(win32::narrow(__wargv[i]));
  return out;
}

// The launcher's own executable, with short names expanded and any \\?\ prefix dropped.
std::string ownExecutablePath() {
  std::wstring buf(1024, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const DWORD longLen = GetLongPathNameW(buf.c_str(), nullptr, 0);
  if (longLen > 0) {
    std::wstring longPath(longLen, L'\0');
    const DWORD got = GetLongPathNameW(buf.c_str(), longPath.data(), longLen);
    if (got > 0 && got < longLen) buf.assign(longPath.c_str(), got);
  }
  if (buf.rfind(L"\\\\?\\", 0) == 0) buf.erase(0, 4);
  return win32::narrow(buf);
}

// The app host checks that its parent is the launcher, so the launcher stays a while after it.
class KeepAlive {
 public:
  void hostCreated() { createdAt_ = std::chrono::steady_clock::now(); }
  void waitOut(std::chrono::milliseconds span) const {
    if (createdAt_) std::this_thread::sleep_until(*createdAt_ + span);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> createdAt_;
};

int run(KeepAlive& keepAlive) {
  const LauncherArgs args = splitLauncherArgs(commandLineArguments());
  const LauncherContext context = resolveLauncherContext(ownExecutablePath());
  const UpdateLayout layout{context.installRoot};
  RealWin32Facade win32;
  RealUpdaterFs& fs = RealUpdaterFs::instance();
  UpdateStore store(layout, fs, kMaxPointerBytes, kMaxStateBytes);
  if (args.selfcheck) return runSelfCheck(layout, store, fs);
  if (args.promote) {
    // Started by a root launcher that handed its promotion to this copy: only a copy in a version
    // folder, naming the launcher it waits for, goes on. Its file is replaceable once it ended.
    if (!context.runsFromVersionDir || !args.promoteAfter) return kExitTerminal;
    waitForProcessEnd(*args.promoteAfter, kPromoterParentWait);
    VARNEL2_CRASH_POINT("promoter-waited");
  }

  SystemRandom random;
  UniqueNames names(random);
  UpdateLog log(
      layout, fs, win32, [] { return std::chrono::system_clock::now(); },
      [&] { return names.next(); }, kMaxLogBytes);
  // The policy is read once, by the first step of the maintenance phase that needs it, so no
  // start reads the registry before the app host is started.
  AdminPolicyOnce policy([] {
    RegistryPolicySource registry;
    return readAdminPolicy(registry);
  });
  RealHttpTransport transport(RealHttpTransport::Options{
      .loginToDetectedProxyAllowed = [&] { return policy.get().allowLoginToDetectedProxy; },
      .proxyPolicy = [&] { return policy.get().proxy; }});
  // Outcomes an administrator must act on also go to the Application event log.
  WindowsEventLog events;
  log.setObserver([&](UpdateCode code, const std::string& text) {
    if (const std::optional<AdminEvent> event = adminEventFor(code)) events.report(*event, text);
  });
  // The one this run made, for its report (the policy transaction keeps it after its run).
  LiveUpdateTransaction* liveTransaction = nullptr;
  PolicyTransaction policyTransaction(log, policy, [&](const AdminPolicy& settings) {
    auto live = std::make_unique<LiveUpdateTransaction>(
        fs, store, log, win32, transport, [&] { return names.next(); },
        [](const std::string& zipPath, const std::string& unpackedRoot,
           const std::string& expectedSha256, Win32Facade& facade) {
          return extractPayload(zipPath, unpackedRoot, expectedSha256, facade);
        },
        [](const std::string& path, std::size_t chunk) { return sha256OfFile(path, chunk); },
        [](const std::string& path) -> std::unique_ptr<PayloadSink> {
          return std::make_unique<FilePayloadSink>(path);
        },
        policyEndpoints(settings, thisBuildIdentity().baseUrl, VARNEL2_UPDATE_PUBLIC_KEY),
        [&] { return newInstallId(random); });
    // The ring matters only when a staged release is offered.
    live->setRolloutRing([ring = settings.rolloutRing] { return ring; });
    // A cut download keeps its bytes for the next attempt, in this run or a later one.
    live->setPartialPayloads([](const std::string& path) -> std::unique_ptr<PartialPayload> {
      return std::make_unique<FilePartialPayload>(path);
    });
    // With a signed file list, only the files the install lacks come over the network.
    live->setFileListStager([&](const DeltaStageRequest& request) {
      DeltaStageIo io{
          transport, {}, realExtractFiles(), fs, win32, DownloadLimits{}, [](Millis span) {
            std::this_thread::sleep_for(span);
          }};
      return stageFromFileList(request, io);
    });
    liveTransaction = live.get();
    return live;
  });
  ReportingTransaction transaction(
      policyTransaction, store, fs,
      [&](const AppVersion& from, const AppVersion& to) {
        std::string text = "UPDATE_INSTALLED local=" + from.toString() + " remote=" + to.toString();
        if (liveTransaction && liveTransaction->lastFetch()) {
          text += ' ';
          text += LiveUpdateTransaction::describeFetch(*liveTransaction->lastFetch());
        }
        events.report(kUpdateInstalledEvent, text);
      },
      [&](const std::string& text) { events.report(kUpdateCheckedEvent, text); });
  RealLock lock(kTimings.lockRetryPause,
                std::function<LockFileSecurity()>(lockFileSecurityForThisProcess));
  UpdateRunner runner(
      args.forwarded, layout, lock, log, args.prefetch, context.runsFromVersionDir, store,
      transaction, win32, fs,
      [&](const std::string& exe, const std::vector<std::string>& arguments,
          const std::string& dir) {
        startDetached(exe, arguments, dir);
        keepAlive.hostCreated();
      },
      [](const std::string& exe, std::chrono::milliseconds limit) {
        return runChildWithLimit(exe, {std::string(kSelfCheckSwitch)}, limit);
      },
      kTimings,
      [](const std::string& candidate) {
        startDetached(candidate, {promoteArgument(currentProcessIdentity())},
                      UpdateRunner::_parentOf(candidate));
      });
  if (args.promote) return runner.runPromotionOnly().exitCode;
  // Open connections are dropped as soon as the run is over, however it ended.
  RunOutcome outcome;
  try {
    outcome = runner.run();
  } catch (...) {
    transport.close();
    throw;
  }
  transport.close();
  if (!args.prefetch &&
      shouldShowUpdatesDisabledNotice(
          outcome.updatesDisabled,
          [&] { return hasReparsePointAncestor(layout.updaterDir(), win32); }, outcome.dialogRow)) {
    Win32LauncherDialog(win32).show(PathFreeMessage::updatesDisabledLink);
  }
  return outcome.exitCode;
}

}  // namespace
}  // namespace varnel2::launcher

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a library: only ever from the system folder.
  varnel2::launcher::restrictLibraryLoadsToSystemFolder();
  varnel2::launcher::KeepAlive keepAlive;
  int exitCode = varnel2::launcher::kExitTerminal;
  try {
    exitCode = varnel2::launcher::run(keepAlive);
  } catch (...) {
    exitCode = varnel2::launcher::kExitTerminal;
  }
  keepAlive.waitOut(varnel2::launcher::kTimings.hostKeepAlive);
  return exitCode;
}
