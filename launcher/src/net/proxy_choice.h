// Which proxy, if any, carries a request: the proxy environment variables first, then the user's
// Windows proxy configuration (auto-detection, an auto-configuration script, or a static proxy
// with its bypass list), otherwise a direct connection. Plain functions for the parsing and
// matching; the platform's answers come through ProxySystem so the order of choice is tested
// without Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/admin_policy.h"
#include "base/proxy_list.h"
#include "net/update_http.h"

namespace varnel2::launcher {

// Where a plan's routes came from. `autoDetected` is a script found by auto-detection (WPAD),
// which anyone on the local network can answer; `autoConfig` a script at the configured URL
// (the Windows settings' or the policy's); `policy` a proxy or a direct connection the
// administrator's policy names.
enum class ProxySource { environment, autoConfig, autoDetected, windowsStatic, direct, policy };

// The routes for one request URL, tried in order; never empty.
struct ProxyPlan {
  ProxySource source = ProxySource::direct;
  std::vector<ProxyRoute> routes{ProxyRoute{}};
};

// The user's Windows proxy configuration as WinHTTP reports it.
struct WindowsProxySettings {
  bool autoDetect = false;
  std::optional<std::string> autoConfigUrl;
  std::optional<std::string> proxy;   // "host:port", or per scheme: "http=a:80;https=b:443"
  std::optional<std::string> bypass;  // entries split by ';' or white space; "<local>" allowed
};

// A proxy script's answer for one URL.
struct AutoConfigAnswer {
  std::string proxyList;      // as WinHTTP gives it; "" for direct
  bool autoDetected = false;  // the script was found by auto-detection, not at the configured URL
  bool operator==(const AutoConfigAnswer&) const = default;
};

// The platform's side of the choice.
class ProxySystem {
 public:
  virtual ~ProxySystem() = default;
  // One process environment variable; none when unset.
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  // The current user's Windows proxy configuration; none when it cannot be read.
  virtual std::optional<WindowsProxySettings> windowsSettings() = 0;
  // Runs the proxy auto-configuration script for `url`: found by auto-detection when
  // `autoDetect`, else (or when detection finds none) fetched from `configUrl`. Waits at most
  // `wait`. Gives the answer and which of the two scripts gave it, or none when no script could
  // be found, fetched or run in time.
  virtual std::optional<AutoConfigAnswer> runAutoConfig(const std::string& url, bool autoDetect,
                                                        const std::optional<std::string>& configUrl,
                                                        Millis wait) = 0;
};

// A script look-up gets at most this long, and at most half of the request's own wait, so a
// stalled script server or a script that never ends leaves time for the request itself.
inline constexpr Millis kAutoConfigWaitCap{5000};

// The administrator's proxy policy, asked once at the first request; none when no policy is set.
using ProxyPolicyRead = std::function<std::optional<ProxyPolicy>()>;

// Chooses the routes of each request of one launcher run. An administrator's proxy policy decides
// alone when set; otherwise the environment, then the Windows settings. The Windows settings are
// read once; each URL's script answer is kept for the run; once a script look-up fails, later
// requests use the static proxy or go direct without asking again.
class ProxyChooser {
 public:
  explicit ProxyChooser(ProxySystem& system, ProxyPolicyRead policy = {})
      : system_(system), readPolicy_(std::move(policy)) {}
  [[nodiscard]] ProxyPlan planFor(const std::string& url, std::string_view scheme,
                                  std::string_view host, int port, Millis wait);

 private:
  [[nodiscard]] ProxyPlan _policyPlan(const ProxyPolicy& policy, const std::string& url,
                                      const std::string& scheme, Millis wait);
  [[nodiscard]] ProxyPlan _windowsPlan(const std::string& url, const std::string& scheme,
                                       std::string_view host, int port, Millis wait);
  [[nodiscard]] std::optional<ProxyPlan> _scriptPlan(const std::string& url,
                                                     const std::string& scheme, bool autoDetect,
                                                     const std::optional<std::string>& configUrl,
                                                     Millis wait);

  ProxySystem& system_;
  ProxyPolicyRead readPolicy_;
  bool policyRead_ = false;
  std::optional<ProxyPolicy> policy_;
  bool settingsRead_ = false;
  std::optional<WindowsProxySettings> settings_;
  bool autoConfigFailed_ = false;
  std::map<std::string, ProxyPlan> answers_;
};

// Runs `attempt` on the plan's routes in order. When a proxy cannot be reached (a "dns" or
// "connect" failure that is not a refusal by the proxy itself) the next route is tried; every
// other outcome, and the last route's failure, is the answer.
using RouteAttempt = std::function<std::optional<HttpExchange>(const ProxyRoute& route)>;
[[nodiscard]] std::optional<HttpExchange> getThroughPlan(const ProxyPlan& plan,
                                                         const RouteAttempt& attempt);

// WinHTTP's authentication scheme bits.
inline constexpr std::uint32_t kAuthSchemeBasic = 0x1;
inline constexpr std::uint32_t kAuthSchemeNtlm = 0x2;
inline constexpr std::uint32_t kAuthSchemeDigest = 0x8;
inline constexpr std::uint32_t kAuthSchemeNegotiate = 0x10;

// The scheme to answer a proxy's 407 with, using the logged-on user's Windows credentials:
// Negotiate, else NTLM; none when the proxy offers neither (a password is never asked for).
[[nodiscard]] std::optional<std::uint32_t> proxyLogonScheme(std::uint32_t offeredSchemes);

// Why a proxy that asked for a login does not get the user's Windows login.
enum class ProxyLogonRefusal {
  noWindowsScheme,  // it offers neither Negotiate nor NTLM
  detectedProxy,    // it was found by auto-detection and no administrator's policy allows it
};

// Whether to answer a proxy's 407 with the logged-on user's Windows login, and with which scheme.
// Exactly one of the two is set.
struct ProxyLogonDecision {
  std::optional<std::uint32_t> scheme;
  std::optional<ProxyLogonRefusal> refusal;
  bool operator==(const ProxyLogonDecision&) const = default;
};

// The login decision for a proxy of a plan from `source` that offered `offeredSchemes`. Anyone on
// the local network can answer auto-detection, so a proxy found that way gets the login only when
// `loginToDetectedProxyAllowed` (the administrator's policy) says so.
[[nodiscard]] ProxyLogonDecision decideProxyLogon(std::uint32_t offeredSchemes, ProxySource source,
                                                  bool loginToDetectedProxyAllowed);

// Whether a proxy script look-up that a script server refused with a 401 may ask again with the
// logged-on user's Windows login. Anyone on the local network can answer auto-detection, so a
// detected script gets it only when `loginToDetectedProxyAllowed` (the administrator's policy)
// says so; a script address (`configUrl`) gets it only over https, where the server showed a
// certificate: over http anyone in the path could ask for it.
[[nodiscard]] bool scriptLogonAllowed(bool autoDetected, const std::string& configUrl,
                                      bool loginToDetectedProxyAllowed);

// The failure detail word for a proxy that refused the logged-on user.
inline constexpr const char* kProxyAuthDefect = "proxy-auth";
// The failure detail word for a proxy found by auto-detection that asked for a login no policy
// allows it.
inline constexpr const char* kProxyAuthDetectedDefect = "proxy-auth-detected";
// The failure detail word for a proxy that answered a tunnel request with anything but success.
inline constexpr const char* kProxyRefusedDefect = "proxy";

}  // namespace varnel2::launcher
