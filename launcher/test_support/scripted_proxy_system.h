// A ProxySystem double for the transport's tests: no proxy variables, and Windows settings that
// ask for auto-detection (WPAD), whose script answers every URL with one proxy list. Wine finds no
// WPAD script on loopback, so this is how a proxy "found by auto-detection" reaches the transport.
#pragma once

#include <string>

#include "net/proxy_choice.h"

namespace varnel2::launcher::test_support {

class DetectedProxySystem final : public ProxySystem {
 public:
  explicit DetectedProxySystem(std::string proxyList) : proxyList_(std::move(proxyList)) {}

  std::optional<std::string> environment(const std::string&) override { return std::nullopt; }
  std::optional<WindowsProxySettings> windowsSettings() override {
    WindowsProxySettings settings;
    settings.autoDetect = true;
    return settings;
  }
  std::optional<AutoConfigAnswer> runAutoConfig(const std::string&, bool autoDetect,
                                                const std::optional<std::string>&,
                                                Millis) override {
    if (!autoDetect) return std::nullopt;
    return AutoConfigAnswer{proxyList_, true};
  }

 private:
  std::string proxyList_;
};

}  // namespace varnel2::launcher::test_support
