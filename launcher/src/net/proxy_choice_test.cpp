#include "net/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace varnel2::launcher {
namespace {

ProxyRoute via(const char* proxy) { return ProxyRoute{std::string(proxy)}; }
const ProxyRoute kDirect{};

// The platform as the chooser sees it: environment, Windows settings and script answers are
// scripted, and every script run is recorded.
class FakeProxySystem : public ProxySystem {
 public:
  std::map<std::string, std::string> env;
  std::optional<WindowsProxySettings> settings = WindowsProxySettings{};
  std::map<std::string, std::string> scriptAnswers;  // by URL; a URL not listed fails
  // Whether auto-detection, when asked for, is what finds the script; otherwise the answer comes
  // from the configured script.
  bool detectionFindsScript = true;
  int settingsReads = 0;
  struct Run {
    std::string url;
    bool autoDetect;
    std::optional<std::string> configUrl;
    Millis wait;
  };
  std::vector<Run> runs;

  std::optional<std::string> environment(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<WindowsProxySettings> windowsSettings() override {
    ++settingsReads;
    return settings;
  }
  std::optional<AutoConfigAnswer> runAutoConfig(const std::string& url, bool autoDetect,
                                                const std::optional<std::string>& configUrl,
                                                Millis wait) override {
    runs.push_back({url, autoDetect, configUrl, wait});
    auto it = scriptAnswers.find(url);
    if (it == scriptAnswers.end()) return std::nullopt;
    bool detected = autoDetect && detectionFindsScript;
    if (!detected && !configUrl) return std::nullopt;
    return AutoConfigAnswer{it->second, detected};
  }
};

const std::string kUrl = "https://updates.example.org/varnel2/updates/channel.json";
const std::string kOtherUrl = "https://updates.example.org/varnel2/updates/revocation.json";

struct Chooser {
  FakeProxySystem system;
  ProxyChooser chooser{system};
  ProxyPlan plan(const std::string& url = kUrl, Millis wait = Millis(8000)) {
    return chooser.planFor(url, "https", "updates.example.org", 443, wait);
  }
};

WindowsProxySettings staticProxy(const char* proxy,
                                 std::optional<std::string> bypass = std::nullopt) {
  WindowsProxySettings w;
  w.proxy = proxy;
  w.bypass = std::move(bypass);
  return w;
}

WindowsProxySettings autoConfig(const char* url, const char* fallbackProxy = nullptr) {
  WindowsProxySettings w;
  w.autoConfigUrl = url;
  if (fallbackProxy) w.proxy = fallbackProxy;
  return w;
}

TEST(ProxyChooser, EnvironmentVariablesOverrideWindows) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<ProxyRoute> routes;
  } cases[] = {
      {{{"https_proxy", "http://envproxy:3128"}}, {via("envproxy:3128")}},
      {{{"HTTPS_PROXY", "envproxy:3128"}}, {via("envproxy:3128")}},
      // A variable that names an unusable proxy still decides: direct, as without Windows.
      {{{"https_proxy", "socks5://envproxy:1080"}}, {kDirect}},
      {{{"https_proxy", "envproxy:3128"}, {"no_proxy", "example.org"}}, {kDirect}},
      // no_proxy alone also exempts a host from the Windows proxy.
      {{{"no_proxy", ".example.org"}}, {kDirect}},
      {{{"NO_PROXY", "*"}}, {kDirect}},
      // Variables for the other scheme, or blank ones, leave the choice to Windows.
      {{{"http_proxy", "envproxy:3128"}}, {via("winproxy:8080")}},
      {{{"https_proxy", "  "}}, {via("winproxy:8080")}},
      {{{"no_proxy", "other.org"}}, {via("winproxy:8080")}},
  };
  for (const auto& c : cases) {
    Chooser t;
    t.system.env = c.env;
    WindowsProxySettings w = autoConfig("http://wpad/proxy.pac", "winproxy:8080");
    w.autoDetect = true;
    t.system.settings = w;
    t.system.scriptAnswers[kUrl] = "PROXY winproxy:8080";
    ProxyPlan plan = t.plan();
    EXPECT_EQ(plan.routes, c.routes) << (c.env.empty() ? "" : c.env.begin()->first);
    if (plan.source == ProxySource::environment) {
      EXPECT_TRUE(t.system.runs.empty()) << "no script run when the variables decide";
    }
  }
}

// The administrator's proxy policy decides alone: neither the variables nor the user's Windows
// settings count, and it is asked once per run.
TEST(ProxyChooser, PolicyWinsOverTheEnvironmentAndTheWindowsSettings) {
  struct Case {
    ProxyPolicy policy;
    std::vector<ProxyRoute> routes;
    ProxySource source;
  } cases[] = {
      {{ProxyMode::direct, "", ""}, {kDirect}, ProxySource::policy},
      {{ProxyMode::fixedServers, "pa:3128;https=pb:3128;socks=s:1", ""},
       {via("pa:3128"), via("pb:3128")},
       ProxySource::policy},
      // The policy's script, never auto-detection; the user's script URL is not used.
      {{ProxyMode::pacScript, "", "http://gpo/proxy.pac"},
       {via("pacproxy:8080")},
       ProxySource::autoConfig},
      // "system": the Windows settings, the variables ignored.
      {{ProxyMode::system, "", ""}, {via("winproxy:8080")}, ProxySource::windowsStatic},
  };
  for (const auto& c : cases) {
    FakeProxySystem system;
    system.env = {{"https_proxy", "envproxy:3128"}, {"no_proxy", "*"}};
    system.settings = staticProxy("winproxy:8080");
    system.scriptAnswers[kUrl] = "PROXY pacproxy:8080";
    int asked = 0;
    ProxyChooser chooser(system, [&] {
      ++asked;
      return std::optional<ProxyPolicy>(c.policy);
    });
    for (int i = 0; i < 2; ++i) {
      ProxyPlan plan = chooser.planFor(kUrl, "https", "updates.example.org", 443, Millis(8000));
      EXPECT_EQ(plan.routes, c.routes) << static_cast<int>(c.policy.mode);
      EXPECT_EQ(plan.source, c.source);
    }
    EXPECT_EQ(asked, 1);
    for (const auto& run : system.runs) {
      EXPECT_FALSE(run.autoDetect);
      EXPECT_EQ(run.configUrl, std::optional<std::string>("http://gpo/proxy.pac"));
    }
  }

  // A policy script that cannot be run leaves the request direct, not to the user's proxy.
  FakeProxySystem system;
  system.settings = staticProxy("winproxy:8080");
  ProxyChooser chooser(system, [] {
    return std::optional<ProxyPolicy>(ProxyPolicy{ProxyMode::pacScript, "", "http://gpo/x.pac"});
  });
  EXPECT_EQ(chooser.planFor(kUrl, "https", "updates.example.org", 443, Millis(8000)).routes,
            std::vector<ProxyRoute>{kDirect});
  // No policy: the usual order.
  FakeProxySystem plain;
  plain.env = {{"https_proxy", "envproxy:3128"}};
  ProxyChooser usual(plain, [] { return std::optional<ProxyPolicy>(); });
  EXPECT_EQ(usual.planFor(kUrl, "https", "updates.example.org", 443, Millis(8000)).routes,
            std::vector<ProxyRoute>{via("envproxy:3128")});
}

TEST(ProxyChooser, StaticProxyWithItsBypassList) {
  struct Case {
    WindowsProxySettings settings;
    std::vector<ProxyRoute> routes;
  } cases[] = {
      {staticProxy("winproxy:8080"), {via("winproxy:8080")}},
      {staticProxy("winproxy:8080", "*.example.org"), {kDirect}},
      {staticProxy("winproxy:8080", "<local>;*.other.org"), {via("winproxy:8080")}},
      {staticProxy("http=web:80;https=secure:8443"), {via("secure:8443")}},
      {staticProxy("http=web:80"), {kDirect}},
      {WindowsProxySettings{}, {kDirect}},
  };
  for (const auto& c : cases) {
    Chooser t;
    t.system.settings = c.settings;
    EXPECT_EQ(t.plan().routes, c.routes) << c.settings.proxy.value_or("none");
  }

  Chooser local;
  local.system.settings = staticProxy("winproxy:8080", "<local>");
  EXPECT_EQ(
      local.chooser.planFor("https://intranet/x", "https", "intranet", 443, Millis(8000)).routes,
      std::vector<ProxyRoute>{kDirect});
}

TEST(ProxyChooser, UnreadableSettingsMeanDirectAndAreReadOncePerRun) {
  Chooser t;
  t.system.settings = std::nullopt;
  EXPECT_EQ(t.plan().routes, std::vector<ProxyRoute>{kDirect});
  EXPECT_EQ(t.plan(kOtherUrl).routes, std::vector<ProxyRoute>{kDirect});
  EXPECT_EQ(t.system.settingsReads, 1);
}

TEST(ProxyChooser, ScriptAnswerIsUsedInOrderAndKeptForTheRun) {
  Chooser t;
  t.system.settings = autoConfig("https://config.example.org/proxy.pac", "winproxy:8080");
  t.system.scriptAnswers[kUrl] = "PROXY first:3128; PROXY second:3128; DIRECT";
  t.system.scriptAnswers[kOtherUrl] = "DIRECT";
  ProxyPlan plan = t.plan();
  EXPECT_EQ(plan.source, ProxySource::autoConfig);
  EXPECT_EQ(plan.routes, (std::vector<ProxyRoute>{via("first:3128"), via("second:3128"), kDirect}));
  EXPECT_EQ(t.plan().routes, plan.routes);
  EXPECT_EQ(t.plan(kOtherUrl).routes, std::vector<ProxyRoute>{kDirect});
  ASSERT_EQ(t.system.runs.size(), 2u) << "one script run per URL";
  EXPECT_EQ(t.system.runs[0].configUrl, "https://config.example.org/proxy.pac");
  EXPECT_FALSE(t.system.runs[0].autoDetect);

  // A script naming only proxies WinHTTP cannot use leaves the request direct, not the static
  // proxy.
  Chooser socks;
  socks.system.settings = autoConfig("https://config.example.org/proxy.pac", "winproxy:8080");
  socks.system.scriptAnswers[kUrl] = "SOCKS s:1080";
  EXPECT_EQ(socks.plan().routes, std::vector<ProxyRoute>{kDirect});
}

TEST(ProxyChooser, FailedScriptFallsBackOnceToTheStaticProxyOrDirect) {
  Chooser withStatic;
  withStatic.system.settings =
      autoConfig("https://config.example.org/missing.pac", "winproxy:8080");
  EXPECT_EQ(withStatic.plan().routes, std::vector<ProxyRoute>{via("winproxy:8080")});
  EXPECT_EQ(withStatic.plan(kOtherUrl).routes, std::vector<ProxyRoute>{via("winproxy:8080")});
  EXPECT_EQ(withStatic.system.runs.size(), 1u) << "a failed script is not asked again in this run";

  Chooser bare;
  bare.system.settings = autoConfig("https://config.example.org/missing.pac");
  EXPECT_EQ(bare.plan().routes, std::vector<ProxyRoute>{kDirect});
  EXPECT_EQ(bare.plan(kOtherUrl).routes, std::vector<ProxyRoute>{kDirect});
  EXPECT_EQ(bare.system.runs.size(), 1u);
}

TEST(ProxyChooser, ScriptLookUpGetsHalfTheWaitAtMostFiveSeconds) {
  struct Case {
    Millis wait, budget;
  } cases[] = {
      {Millis(8000), Millis(4000)}, {Millis(600000), Millis(5000)}, {Millis(1), Millis(1)}};
  for (const auto& c : cases) {
    Chooser t;
    t.system.settings = autoConfig("https://config.example.org/proxy.pac");
    (void)t.plan(kUrl, c.wait);
    ASSERT_EQ(t.system.runs.size(), 1u);
    EXPECT_EQ(t.system.runs[0].wait, c.budget) << c.wait.count();
  }
}

// Auto-detection (WPAD over DHCP and DNS) cannot be staged under Wine on loopback, so its side of
// the choice is shown with this double: detection is asked for, and its answer is used like a
// configured script's.
TEST(ProxyChooser, AutoDetectionDoubleAnswerIsUsedLikeAScript) {
  Chooser t;
  WindowsProxySettings w;
  w.autoDetect = true;
  w.proxy = "winproxy:8080";
  t.system.settings = w;
  t.system.scriptAnswers[kUrl] = "PROXY wpadproxy:3128";
  EXPECT_EQ(t.plan().routes, std::vector<ProxyRoute>{via("wpadproxy:3128")});
  ASSERT_EQ(t.system.runs.size(), 1u);
  EXPECT_TRUE(t.system.runs[0].autoDetect);
  EXPECT_FALSE(t.system.runs[0].configUrl);

  // No WPAD server on the network: the static proxy, as Windows does.
  Chooser none;
  none.system.settings = w;
  EXPECT_EQ(none.plan().routes, std::vector<ProxyRoute>{via("winproxy:8080")});
}

// The login decision rests on where the plan came from, so the plan must say whether its script
// was found by auto-detection (which anyone on the network can answer) or at the configured URL.
TEST(ProxyChooser, PlanSaysWhetherItsProxyWasFoundByAutoDetection) {
  struct Case {
    std::string name;
    bool autoDetect;
    std::optional<std::string> configUrl;
    bool detectionFindsScript;
    std::optional<std::string> staticProxy;
    std::map<std::string, std::string> env;
    ProxySource source;
  } cases[] = {
      {"detection only", true, std::nullopt, true, std::nullopt, {}, ProxySource::autoDetected},
      {"detection finds the script before the configured one",
       true,
       "https://config.example.org/proxy.pac",
       true,
       std::nullopt,
       {},
       ProxySource::autoDetected},
      {"detection finds nothing, the configured script answers",
       true,
       "https://config.example.org/proxy.pac",
       false,
       std::nullopt,
       {},
       ProxySource::autoConfig},
      {"configured script only",
       false,
       "https://config.example.org/proxy.pac",
       true,
       std::nullopt,
       {},
       ProxySource::autoConfig},
      {"detection finds nothing, static proxy",
       true,
       std::nullopt,
       false,
       "winproxy:8080",
       {},
       ProxySource::windowsStatic},
      {"static proxy only",
       false,
       std::nullopt,
       true,
       "winproxy:8080",
       {},
       ProxySource::windowsStatic},
      {"environment over detection",
       true,
       std::nullopt,
       true,
       std::nullopt,
       {{"https_proxy", "envproxy:3128"}},
       ProxySource::environment},
  };
  for (const auto& c : cases) {
    Chooser t;
    WindowsProxySettings w;
    w.autoDetect = c.autoDetect;
    w.autoConfigUrl = c.configUrl;
    w.proxy = c.staticProxy;
    t.system.settings = w;
    t.system.env = c.env;
    t.system.detectionFindsScript = c.detectionFindsScript;
    t.system.scriptAnswers[kUrl] = "PROXY scriptproxy:3128";
    EXPECT_EQ(t.plan().source, c.source) << c.name;
    EXPECT_EQ(t.plan().source, c.source) << c.name << ": the kept answer keeps its source";
  }
}

// A request through a route, as a transport double records it.
struct Attempts {
  std::vector<ProxyRoute> tried;
  std::map<std::string, HttpTransportException> failures;  // by proxy ("" = direct)
  std::optional<HttpExchange> operator()(const ProxyRoute& route) {
    tried.push_back(route);
    auto it = failures.find(route.proxy.value_or(""));
    if (it != failures.end()) throw it->second;
    HttpExchange e;
    e.statusCode = 200;
    return e;
  }
};

ProxyPlan planOf(std::vector<ProxyRoute> routes) {
  return {ProxySource::autoConfig, std::move(routes)};
}

TEST(ProxyRoutes, UnreachableProxyGivesWayToTheNextRoute) {
  struct Case {
    std::string name;
    std::map<std::string, HttpTransportException> failures;
    std::vector<ProxyRoute> tried;
    std::optional<std::string> thrown;  // the detail of what reaches the caller
  } cases[] = {
      {"first works", {}, {via("a:1")}, std::nullopt},
      {"refused connection",
       {{"a:1", HttpTransportException("connect", "refused")}},
       {via("a:1"), via("b:2")},
       {}},
      {"unknown proxy host",
       {{"a:1", HttpTransportException("dns", "no such host")}},
       {via("a:1"), via("b:2")},
       {}},
      {"all proxies down, then direct",
       {{"a:1", HttpTransportException("connect", "x")},
        {"b:2", HttpTransportException("connect", "x")}},
       {via("a:1"), via("b:2"), kDirect},
       std::nullopt},
      // The proxy was reached: its refusal, or the server's TLS failure, is the answer.
      {"proxy refused the login",
       {{"a:1", HttpTransportException("connect", "refused", kProxyAuthDefect)}},
       {via("a:1")},
       "connect:proxy-auth"},
      {"tls through the proxy",
       {{"a:1", HttpTransportException("tls", "bad certificate")}},
       {via("a:1")},
       "tls"},
      {"last route fails",
       {{"a:1", HttpTransportException("connect", "x")},
        {"b:2", HttpTransportException("connect", "x")},
        {"", HttpTransportException("dns", "x")}},
       {via("a:1"), via("b:2"), kDirect},
       "dns"},
  };
  for (auto& c : cases) {
    Attempts attempts;
    attempts.failures = c.failures;
    std::optional<std::string> thrown;
    try {
      auto r = getThroughPlan(planOf({via("a:1"), via("b:2"), kDirect}), std::ref(attempts));
      EXPECT_TRUE(r) << c.name;
    } catch (const HttpTransportException& e) {
      thrown = e.detail();
    }
    EXPECT_EQ(attempts.tried, c.tried) << c.name;
    EXPECT_EQ(thrown, c.thrown) << c.name;
  }
}

TEST(ProxyRoutes, TimeOutEndsTheRequestWithoutTryingOtherRoutes) {
  int calls = 0;
  auto r = getThroughPlan(planOf({via("a:1"), kDirect}),
                          [&](const ProxyRoute&) -> std::optional<HttpExchange> {
                            ++calls;
                            return std::nullopt;
                          });
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
}

TEST(ProxyLogon, NegotiateThenNtlmNeverAPasswordScheme) {
  struct Case {
    std::uint32_t offered;
    std::optional<std::uint32_t> chosen;
  } cases[] = {
      {kAuthSchemeNegotiate | kAuthSchemeNtlm, kAuthSchemeNegotiate},
      {kAuthSchemeNtlm | kAuthSchemeBasic, kAuthSchemeNtlm},
      {kAuthSchemeNegotiate, kAuthSchemeNegotiate},
      {kAuthSchemeBasic, std::nullopt},
      {kAuthSchemeBasic | kAuthSchemeDigest, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyLogonScheme(c.offered), c.chosen) << c.offered;
}

// Only a proxy's own 407 reaches this decision; a server's 401 is never answered. A proxy found
// by auto-detection gets the login only with the administrator's policy, whatever it offers.
TEST(ProxyLogon, DecisionByOfferedSchemesSourceAndPolicy) {
  constexpr auto negotiate = kAuthSchemeNegotiate, ntlm = kAuthSchemeNtlm,
                 basic = kAuthSchemeBasic | kAuthSchemeDigest;
  constexpr auto noScheme = ProxyLogonRefusal::noWindowsScheme;
  constexpr auto detected = ProxyLogonRefusal::detectedProxy;
  struct Case {
    std::uint32_t offered;
    ProxySource source;
    bool policyAllows;
    ProxyLogonDecision decision;
  } cases[] = {
      // Proxies the user or the administrator named: the policy does not matter.
      {negotiate | ntlm, ProxySource::windowsStatic, false, {negotiate, std::nullopt}},
      {ntlm, ProxySource::windowsStatic, false, {ntlm, std::nullopt}},
      {basic, ProxySource::windowsStatic, true, {std::nullopt, noScheme}},
      {negotiate | ntlm, ProxySource::autoConfig, false, {negotiate, std::nullopt}},
      {ntlm, ProxySource::autoConfig, false, {ntlm, std::nullopt}},
      {basic, ProxySource::autoConfig, false, {std::nullopt, noScheme}},
      {negotiate, ProxySource::environment, false, {negotiate, std::nullopt}},
      {ntlm | basic, ProxySource::environment, false, {ntlm, std::nullopt}},
      {basic, ProxySource::environment, false, {std::nullopt, noScheme}},
      // Found by auto-detection: only when the policy allows it.
      {negotiate | ntlm, ProxySource::autoDetected, false, {std::nullopt, detected}},
      {ntlm, ProxySource::autoDetected, false, {std::nullopt, detected}},
      {negotiate | ntlm, ProxySource::autoDetected, true, {negotiate, std::nullopt}},
      {ntlm, ProxySource::autoDetected, true, {ntlm, std::nullopt}},
      {basic, ProxySource::autoDetected, true, {std::nullopt, noScheme}},
      {basic, ProxySource::autoDetected, false, {std::nullopt, noScheme}},
      {0, ProxySource::autoDetected, true, {std::nullopt, noScheme}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideProxyLogon(c.offered, c.source, c.policyAllows), c.decision)
        << "offered " << c.offered << ", source " << static_cast<int>(c.source) << ", policy "
        << c.policyAllows;
  }
}

// A script server's 401 gets the user's login only from a detected script the policy allows, or
// from a script address over https; never over http, whatever the policy says.
TEST(ProxyLogon, ScriptServerLoginBySourceSchemeAndPolicy) {
  struct Case {
    bool autoDetected;
    std::string configUrl;
    bool policyAllows;
    bool allowed;
  } cases[] = {
      {true, "", false, false},
      {true, "", true, true},
      {false, "https://wpad.example/proxy.pac", false, true},
      {false, "HTTPS://wpad.example/proxy.pac", false, true},
      {false, "http://wpad.example/proxy.pac", false, false},
      {false, "http://wpad.example/proxy.pac", true, false},
      {false, "https:/wpad.example", true, false},
      {false, "file://C:/proxy.pac", true, false},
      {false, "", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptLogonAllowed(c.autoDetected, c.configUrl, c.policyAllows), c.allowed)
        << c.autoDetected << " " << c.configUrl << " " << c.policyAllows;
  }
}

}  // namespace
}  // namespace varnel2::launcher
