// The proxy side of the platform on WinHTTP: the process environment, the current user's Windows
// proxy configuration, and WinHTTP's own proxy script engine (WPAD auto-detection and PAC files).
#pragma once

#include <memory>

#include "net/proxy_choice.h"

namespace varnel2::launcher {

class WinHttpProxySystem final : public ProxySystem {
 public:
  WinHttpProxySystem();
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
};

}  // namespace varnel2::launcher
