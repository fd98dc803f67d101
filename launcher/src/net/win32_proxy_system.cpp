#include "net/win32_proxy_system.h"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "win32_text.h"
#include "win32_winhttp_handle.h"

namespace varnel2::launcher {

namespace {

// Takes a string WinHTTP allocated for the caller, freeing it; none when absent or empty.
std::optional<std::string> takeGlobalString(LPWSTR text) {
  if (!text) return std::nullopt;
  std::string out = win32::narrow(text);
  GlobalFree(text);
  if (out.empty()) return std::nullopt;
  return out;
}

// Asks WinHTTP's script engine once per way of finding the script. A script server that asks for
// a login is asked again with the user's Windows login, as Microsoft recommends, but only where
// `logonAllowed` (see scriptLogonAllowed).
std::optional<std::string> lookUp(const WinHttpProxySystem::GetProxyForUrl& getProxyForUrl,
                                  HINTERNET session, const std::wstring& url, DWORD how,
                                  const std::wstring& configUrl, bool logonAllowed) {
  for (BOOL logon : {FALSE, TRUE}) {
    if (logon && !logonAllowed) break;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = how;
    if (how == WINHTTP_AUTOPROXY_AUTO_DETECT)
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    else
      options.lpszAutoConfigUrl = configUrl.c_str();
    options.fAutoLogonIfChallenged = logon;
    WINHTTP_PROXY_INFO info{};
    if (getProxyForUrl(session, url.c_str(), &options, &info)) {
      auto proxy = takeGlobalString(info.lpszProxy);
      (void)takeGlobalString(info.lpszProxyBypass);
      // Anything but a named proxy means direct.
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) return std::string();
      return proxy;
    }
    if (GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) break;
  }
  return std::nullopt;
}

}  // namespace

// The session the script look-ups run in. A look-up still running when its caller stopped waiting
// keeps it open until the look-up returns.
struct WinHttpProxySystem::LookupSession {
  win32::WinHttpHandle handle;
};

WinHttpProxySystem::WinHttpProxySystem() : WinHttpProxySystem(Options{}) {}

WinHttpProxySystem::WinHttpProxySystem(Options options)
    : session_(std::make_shared<LookupSession>()), options_(std::move(options)) {
  if (!options_.getProxyForUrl)
    options_.getProxyForUrl = [](void* session, const wchar_t* url, void* o, void* info) {
      return WinHttpGetProxyForUrl(session, url, static_cast<WINHTTP_AUTOPROXY_OPTIONS*>(o),
                                   static_cast<WINHTTP_PROXY_INFO*>(info)) != FALSE;
    };
}

WinHttpProxySystem::~WinHttpProxySystem() = default;

std::optional<std::string> WinHttpProxySystem::environment(const std::string& name) {
  auto wname = win32::tryWiden(name);
  if (!wname) return std::nullopt;
  DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname->c_str(), value.data(), n);
  value.resize(n);
  return win32::narrow(value);
}

std::optional<WindowsProxySettings> WinHttpProxySystem::windowsSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  WindowsProxySettings settings;
  settings.autoDetect = config.fAutoDetect != FALSE;
  settings.autoConfigUrl = takeGlobalString(config.lpszAutoConfigUrl);
  settings.proxy = takeGlobalString(config.lpszProxy);
  settings.bypass = takeGlobalString(config.lpszProxyBypass);
  return settings;
}

std::optional<AutoConfigAnswer> WinHttpProxySystem::runAutoConfig(
    const std::string& url, bool autoDetect, const std::optional<std::string>& configUrl,
    Millis wait) {
  auto wurl = win32::tryWiden(url);
  std::optional<std::wstring> wconfig;
  if (configUrl) wconfig = win32::tryWiden(*configUrl);
  if (!wurl || (configUrl && !wconfig)) return std::nullopt;
  if (!session_->handle) {
    session_->handle.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_->handle) return std::nullopt;
    // Only a backstop for the script download of an abandoned look-up; the wait below is the limit.
    int backstop = static_cast<int>(kAutoConfigWaitCap.count());
    WinHttpSetTimeouts(session_->handle.get(), backstop, backstop, backstop, backstop);
  }

  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<AutoConfigAnswer> answer;
  };
  auto outcome = std::make_shared<Outcome>();
  // Decided here: the look-up may outlive its caller and whatever the policy reads.
  const bool detectedLogon = autoDetect && options_.loginToDetectedProxyAllowed &&
                             scriptLogonAllowed(true, {}, options_.loginToDetectedProxyAllowed());
  const bool configLogon = configUrl && scriptLogonAllowed(false, *configUrl, false);
  std::thread([session = session_, outcome, wurl = *wurl, autoDetect, wconfig, detectedLogon,
               configLogon, get = options_.getProxyForUrl] {
    std::optional<AutoConfigAnswer> answer;
    if (autoDetect)
      if (auto list = lookUp(get, session->handle.get(), wurl, WINHTTP_AUTOPROXY_AUTO_DETECT, {},
                             detectedLogon))
        answer = AutoConfigAnswer{*list, true};
    if (!answer && wconfig)
      if (auto list = lookUp(get, session->handle.get(), wurl, WINHTTP_AUTOPROXY_CONFIG_URL,
                             *wconfig, configLogon))
        answer = AutoConfigAnswer{*list, false};
    std::lock_guard lock(outcome->mutex);
    outcome->answer = std::move(answer);
    outcome->finished = true;
    outcome->done.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, wait, [&] { return outcome->finished; })) return std::nullopt;
  return outcome->answer;
}

}  // namespace varnel2::launcher
