// The proxy side of the platform on WinHTTP: the process environment, the current user's Windows
// proxy configuration, and WinHTTP's own proxy script engine (WPAD auto-detection and PAC files).
#pragma once

#include <functional>
#include <memory>

#include "net/proxy_choice.h"

namespace varnel2::launcher {

class WinHttpProxySystem final : public ProxySystem {
 public:
  // WinHttpGetProxyForUrl(session, url, WINHTTP_AUTOPROXY_OPTIONS*, WINHTTP_PROXY_INFO*). Tests hand
  // in a double that fails look-ups with the login failure a script server's 401 gives on Windows,
  // to see which look-ups are asked again with the user's login.
  using GetProxyForUrl =
      std::function<bool(void* session, const wchar_t* url, void* options, void* info)>;

  struct Options {
    // Whether the administrator's policy lets the Windows login go to a script server found by
    // auto-detection; asked before each detection. Unset means it does not.
    std::function<bool()> loginToDetectedProxyAllowed;
    GetProxyForUrl getProxyForUrl;  // unset: WinHttpGetProxyForUrl
  };

  WinHttpProxySystem();
  explicit WinHttpProxySystem(Options options);
  ~WinHttpProxySystem() override;
  WinHttpProxySystem(const WinHttpProxySystem&) = delete;
  WinHttpProxySystem& operator=(const WinHttpProxySystem&) = delete;

  std::optional<std::string> environment(const std::string& name) override;
  std::optional<WindowsProxySettings> windowsSettings() override;
  // WinHttpGetProxyForUrl can block for as long as a script server stalls or a script loops, so
  // it runs on a thread of its own; when the wait runs out the thread is left to finish alone.
  std::optional<AutoConfigAnswer> runAutoConfig(const std::string& url, bool autoDetect,
                                                const std::optional<std::string>& configUrl,
                                                Millis wait) override;

 private:
  struct LookupSession;
  std::shared_ptr<LookupSession> session_;
  Options options_;
};

}  // namespace varnel2::launcher
