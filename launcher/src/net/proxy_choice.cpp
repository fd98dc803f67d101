/*
 * Chooses the routes for each request URL and runs a request through them. planFor reads the
 * administrator's policy once, then follows either the policy (_policyPlan) or the environment
 * variables, falling back to _windowsPlan. Policy and Windows scripts both go through _scriptPlan,
 * which keeps each URL's plan in answers_ and shares autoConfigFailed_, so a failed script look-up
 * is not repeated in the run. getThroughPlan walks a plan's routes, moving on only when a proxy
 * could not be reached. The remaining functions decide whether Windows credentials answer a
 * proxy's 407 or a script server's 401.
 */
#include "net/proxy_choice.h"

namespace varnel2::launcher {

ProxyPlan ProxyChooser::planFor(const std::string& url, std::string_view scheme,
                                std::string_view host, int port, Millis wait) {
  // Lower-cased so that "HTTPS" selects the same variables and per-scheme proxy entries;
  // chooseProxy still gets the original text.
  std::string s = lowerAscii(scheme);
  // The flag is set before the call, so neither a missing reader nor a reader that gives none is
  // asked again.
  if (!policyRead_) {
    policyRead_ = true;
    if (readPolicy_) policy_ = readPolicy_();
  }
  if (policy_) {
    // Direct, fixedServers and pacScript are settled by the policy alone, without the environment
    // or Windows.
    if (policy_->mode != ProxyMode::system) return _policyPlan(*policy_, url, s, wait);
    // "system": the Windows settings, whatever the environment says.
    return _windowsPlan(url, s, host, port, wait);
  }

  auto env = [this](const std::string& name) { return system_.environment(name); };
  // The variables decide alone when one names a proxy for this scheme, and a host they exempt
  // goes direct whatever Windows says.
  auto isSet = [&](const char* name) {
    auto v = env(name);
    return v && v->find_first_not_of(" \t") != std::string::npos;
  };
  // Only http and https consult variables; any other scheme goes on to the no_proxy check and
  // Windows. A value of only spaces or tabs counts as unset.
  bool envNamesProxy = s == "https"  ? isSet("https_proxy") || isSet("HTTPS_PROXY")
                       : s == "http" ? isSet("http_proxy") || isSet("HTTP_PROXY")
                                     : false;
  if (envNamesProxy)
    return {ProxySource::environment, {ProxyRoute{chooseProxy(scheme, host, port, env)}}};
  // no_proxy exempts a host even when no proxy variable is set, ahead of any Windows proxy.
  if (bypassedByNoProxy(host, port, env)) return {ProxySource::environment, {ProxyRoute{}}};
  return _windowsPlan(url, s, host, port, wait);
}

ProxyPlan ProxyChooser::_policyPlan(const ProxyPolicy& policy, const std::string& url,
                                    const std::string& scheme, Millis wait) {
  if (policy.mode == ProxyMode::fixedServers) {
    std::vector<ProxyRoute> routes;
    // Only entries naming a proxy are kept; if none remain, the plan falls through to the direct
    // policy plan at the end.
    for (const ProxyRoute& r : routesOfProxyList(scheme, policy.server))
      if (r.proxy) routes.push_back(r);
    if (!routes.empty()) return {ProxySource::policy, routes};
  } else if (policy.mode == ProxyMode::pacScript && !autoConfigFailed_) {
    // The administrator's script: one that cannot be fetched or run leaves the request direct.
    if (auto plan = _scriptPlan(url, scheme, false, policy.pacUrl, wait)) return *plan;
    // Shared with the Windows path: later requests go direct without running the script again.
    autoConfigFailed_ = true;
  }
  return {ProxySource::policy, {ProxyRoute{}}};
}

std::optional<ProxyPlan> ProxyChooser::_scriptPlan(const std::string& url,
                                                   const std::string& scheme, bool autoDetect,
                                                   const std::optional<std::string>& configUrl,
                                                   Millis wait) {
  // Only successes are cached, so repeated requests for a URL keep both routes and source;
  // failures are stopped by autoConfigFailed_ in the callers.
  auto known = answers_.find(url);
  if (known != answers_.end()) return known->second;
  // Half the wait, capped and at least 1 ms: 8000 gives 4000, 600000 gives 5000, and 1 gives 0,
  // which is raised to 1.
  Millis budget = std::max(Millis(1), std::min(kAutoConfigWaitCap, wait / 2));
  auto answer = system_.runAutoConfig(url, autoDetect, configUrl, budget);
  if (!answer) return std::nullopt;
  std::vector<ProxyRoute> routes = routesOfProxyList(scheme, answer->proxyList);
  // A script that names nothing usable here (only SOCKS, say) leaves the connection direct.
  if (routes.empty()) routes.push_back(ProxyRoute{});
  ProxyPlan plan{answer->autoDetected ? ProxySource::autoDetected : ProxySource::autoConfig,
                 routes};
  answers_[url] = plan;
  return plan;
}

ProxyPlan ProxyChooser::_windowsPlan(const std::string& url, const std::string& s,
                                     std::string_view host, int port, Millis wait) {
  // Read once even when unreadable, so a failed read is not retried.
  if (!settingsRead_) {
    settingsRead_ = true;
    settings_ = system_.windowsSettings();
  }
  // The default plan: source direct, one direct route.
  if (!settings_) return {};
  const WindowsProxySettings& w = *settings_;

  // Scripts are tried before the static proxy; after a failure this run falls back to the static
  // proxy below.
  if ((w.autoDetect || w.autoConfigUrl) && !autoConfigFailed_) {
    if (auto plan = _scriptPlan(url, s, w.autoDetect, w.autoConfigUrl, wait)) return *plan;
    autoConfigFailed_ = true;
  }

  if (w.proxy) {
    // The bypass list applies only to the static proxy, never to a script's answer.
    if (w.bypass && windowsBypasses(s, host, port, *w.bypass))
      return {ProxySource::windowsStatic, {ProxyRoute{}}};
    std::vector<ProxyRoute> routes;
    for (const ProxyRoute& r : routesOfProxyList(s, *w.proxy))
      if (r.proxy) routes.push_back(r);
    if (!routes.empty()) return {ProxySource::windowsStatic, routes};
  }
  return {};
}

std::optional<HttpExchange> getThroughPlan(const ProxyPlan& plan, const RouteAttempt& attempt) {
  for (std::size_t i = 0;; ++i) {
    const ProxyRoute& route = plan.routes.at(i);
    bool last = i + 1 == plan.routes.size();
    try {
      // A returned value, including none on a time-out, ends the walk without trying other routes.
      return attempt(route);
    } catch (const HttpTransportException& e) {
      // Only a proxy route failing at DNS or connect with no defect word (the proxy itself was not
      // reached) moves on; direct-route failures, TLS errors and proxy refusals are rethrown.
      bool unreachableProxy =
          route.proxy && e.defect().empty() && (e.kind() == "dns" || e.kind() == "connect");
      if (last || !unreachableProxy) throw;
    }
  }
}

std::optional<std::uint32_t> proxyLogonScheme(std::uint32_t offeredSchemes) {
  if (offeredSchemes & kAuthSchemeNegotiate) return kAuthSchemeNegotiate;
  if (offeredSchemes & kAuthSchemeNtlm) return kAuthSchemeNtlm;
  return std::nullopt;
}

ProxyLogonDecision decideProxyLogon(std::uint32_t offeredSchemes, ProxySource source,
                                    bool loginToDetectedProxyAllowed) {
  auto scheme = proxyLogonScheme(offeredSchemes);
  if (!scheme) return {std::nullopt, ProxyLogonRefusal::noWindowsScheme};
  // Checked after the scheme, so a detected proxy offering no Windows scheme is refused as
  // noWindowsScheme.
  if (source == ProxySource::autoDetected && !loginToDetectedProxyAllowed)
    return {std::nullopt, ProxyLogonRefusal::detectedProxy};
  return {scheme, std::nullopt};
}

bool scriptLogonAllowed(bool autoDetected, const std::string& configUrl,
                        bool loginToDetectedProxyAllowed) {
  // For a detected script, the policy alone decides and configUrl is ignored.
  if (autoDetected) return loginToDetectedProxyAllowed;
  constexpr std::string_view https = "https://";
  if (configUrl.size() < https.size()) return false;
  for (std::size_t i = 0; i < https.size(); ++i) {
    char c = configUrl[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != https[i]) return false;
  }
  return true;
}

}  // namespace varnel2::launcher
