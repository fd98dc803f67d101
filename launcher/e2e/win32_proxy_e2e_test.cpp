// RealHttpTransport behind the proxies a hospital network puts in its way, against the loopback
// servers of tools/test_servers: the Windows proxy settings of this Wine prefix (a static proxy
// with its bypass list, a PAC file served by nginx), the proxy environment variables, proxies
// that ask for the user's login, and the fetch rules through a proxy. Each test writes the
// prefix's proxy settings and puts the old ones back; ctest runs this suite alone.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "net/update_http.h"
#include "scripted_proxy_system.h"
#include "test_servers.h"

namespace varnel2::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Servers = test_support::TestServers;

RedirectGuard sameServer() {
  std::string prefix = Servers::get().fault("");
  return [prefix](const std::string& url) { return url.rfind(prefix, 0) == 0; };
}

// What one of the fault server's proxies saw: its CONNECT requests with their header lines and
// the status it answered.
struct ProxyTunnel {
  std::string requestLine;
  std::vector<std::string> headers;
  int answer = 0;
};

std::vector<ProxyTunnel> tunnelsOf(const std::string& logName) {
  std::ifstream log(Servers::get().dir / logName);
  std::vector<ProxyTunnel> out;
  std::string line;
  while (std::getline(log, line)) {
    if (line.rfind("  -> ", 0) == 0 && !out.empty())
      out.back().answer = std::stoi(line.substr(5));
    else if (line.rfind("  ", 0) == 0 && !out.empty())
      out.back().headers.push_back(line.substr(2));
    else
      out.push_back({line, {}, 0});
  }
  return out;
}

// The new entries of a proxy log since the mark was taken.
class ProxyLog {
 public:
  explicit ProxyLog(std::string name) : name_(std::move(name)), seen_(tunnelsOf(name_).size()) {}
  std::vector<ProxyTunnel> fresh() const {
    auto all = tunnelsOf(name_);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
  }

 private:
  std::string name_;
  std::size_t seen_;
};

// The current user's Windows proxy settings of this prefix, as the Internet Options dialog
// stores them (the binary value that WinHTTP reads), replaced for one test and then restored.
class WindowsProxySettingsOverride {
 public:
  static constexpr DWORD kDirect = 1, kProxy = 2, kAutoConfigUrl = 4, kAutoDetect = 8;

  WindowsProxySettingsOverride() {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot open the Internet Settings key");
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_->data(), &size);
      saved_->resize(size);
    }
  }
  ~WindowsProxySettingsOverride() {
    if (saved_)
      RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_->data(),
                     static_cast<DWORD>(saved_->size()));
    else
      RegDeleteValueW(key_, kValue);
    RegCloseKey(key_);
  }
  WindowsProxySettingsOverride(const WindowsProxySettingsOverride&) = delete;
  WindowsProxySettingsOverride& operator=(const WindowsProxySettingsOverride&) = delete;

  void set(DWORD flags, const std::string& proxy = "", const std::string& bypass = "",
           const std::string& autoConfigUrl = "") {
    std::vector<BYTE> blob;
    auto dword = [&](DWORD v) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
      dword(static_cast<DWORD>(s.size()));
      blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(0x46);
    dword(++counter_);
    dword(flags);
    text(proxy);
    text(bypass);
    text(autoConfigUrl);
    blob.resize(blob.size() + 32, 0);
    if (RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot write the proxy settings");
  }
  // No value at all: Windows (and Wine) then report auto-detection on.
  void clear() { RegDeleteValueW(key_, kValue); }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> saved_;
  DWORD counter_ = 0x100;
};

using EnvVars = std::map<std::wstring, std::wstring>;

// Sets proxy variables for one scope; every variable the transport reads starts out unset.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(EnvVars values = {}) {
    for (const wchar_t* name : kNames) SetEnvironmentVariableW(name, nullptr);
    for (const auto& [name, value] : values) SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  ~ProxyEnvironment() {
    for (const wchar_t* name : kNames) SetEnvironmentVariableW(name, nullptr);
  }

 private:
  static constexpr const wchar_t* kNames[] = {L"https_proxy", L"HTTPS_PROXY", L"http_proxy",
                                              L"HTTP_PROXY",  L"no_proxy",    L"NO_PROXY"};
};

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr FetchLimits kRoomy{Millis(8000)};

// The first TLS handshake of a process under Wine takes seconds; one request before the tests
// keeps that out of the measured times.
class WarmTls : public ::testing::Environment {
 public:
  void SetUp() override {
    WindowsProxySettingsOverride settings;
    settings.set(WindowsProxySettingsOverride::kDirect);
    ProxyEnvironment env;
    RealHttpTransport t;
    (void)fetchManifest(
        t, Servers::get().fault("bytes/1"), [](const std::string&) { return false; },
        defaultDocumentHeaders(), 10, FetchLimits{Millis(20000)});
    t.close();
  }
};
const auto* const kWarmTls = ::testing::AddGlobalTestEnvironment(new WarmTls);

class Proxies : public ::testing::Test {
 protected:
  WindowsProxySettingsOverride settings;
  ProxyEnvironment cleanEnvironment;

  // A fresh transport per fetch: the proxy settings are read once per launcher run.
  ManifestFetchResult fetch(const std::string& scenario, FetchLimits limits = kRoomy,
                            const HttpHeaders& headers = defaultDocumentHeaders(),
                            std::size_t maxBytes = kManifestMaxBytes) {
    RealHttpTransport transport;
    auto r = fetchManifest(transport, Servers::get().fault(scenario), sameServer(), headers,
                           maxBytes, limits);
    transport.close();
    return r;
  }
};

// A payload download's bytes, dropped.
struct NullSink : PayloadSink {
  void add(const std::uint8_t*, std::size_t) override {}
  void close() override {}
};

void expectFetched(const ManifestFetchResult& r, const std::string& what) {
  EXPECT_TRUE(r.bytes) << what << ": " << (r.code ? std::string(wireName(*r.code)) : "") << " "
                       << r.detail.value_or("");
}

TEST_F(Proxies, WindowsStaticProxyCarriesTheRequestAndHonoursTheBypassList) {
  const auto& s = Servers::get();
  struct Case {
    std::string bypass;
    bool throughProxy;
  } cases[] = {
      {"", true},
      {"*.example.org", true},
      {"<local>", false},  // "localhost" has no dot
      {"*.example.org;localhost", false},
      {"https://local*", false},
      {"localhost:1", true},  // another port
  };
  for (const auto& c : cases) {
    settings.set(WindowsProxySettingsOverride::kDirect | WindowsProxySettingsOverride::kProxy,
                 s.proxy("proxy_port"), c.bypass);
    ProxyLog log("proxy.log");
    expectFetched(fetch("bytes/10"), "bypass " + c.bypass);
    auto tunnels = log.fresh();
    ASSERT_EQ(tunnels.size(), c.throughProxy ? 1u : 0u) << "bypass " << c.bypass;
    if (c.throughProxy) {
      EXPECT_EQ(tunnels[0].requestLine.rfind("CONNECT localhost:", 0), 0u);
    }
  }
}

TEST_F(Proxies, ProxyListTriesTheNextProxyWhenOneIsDown) {
  const auto& s = Servers::get();
  settings.set(WindowsProxySettingsOverride::kProxy,
               s.proxy("closed_port") + ";" + s.proxy("proxy_port"));
  ProxyLog log("proxy.log");
  expectFetched(fetch("bytes/10"), "second proxy of the list");
  EXPECT_EQ(log.fresh().size(), 1u);
}

std::string pacChoosing(const std::string& answerForLocalhost) {
  return "function FindProxyForURL(url, host) {\n"
         "  if (host == \"localhost\" && url.indexOf(\"/varnel2/updates/\") >= 0) return \"" +
         answerForLocalhost +
         "\";\n"
         "  return \"DIRECT\";\n"
         "}\n";
}

TEST_F(Proxies, PacFileFromNginxChoosesTheProxy) {
  const auto& s = Servers::get();
  s.writeWww("proxy-choose.pac", pacChoosing("PROXY " + s.proxy("proxy_port")));
  s.writeWww("proxy-direct.pac", pacChoosing("DIRECT"));
  settings.set(WindowsProxySettingsOverride::kAutoConfigUrl, "", "",
               s.nginxUrl("proxy-choose.pac"));
  {
    ProxyLog log("proxy.log");
    RealHttpTransport transport;
    for (int i = 0; i < 2; ++i)
      expectFetched(fetchManifest(transport, s.fault("bytes/10"), sameServer()),
                    "through the script's proxy");
    transport.close();
    EXPECT_EQ(log.fresh().size(), 2u) << "both fetches of the run take the script's proxy";
  }

  settings.set(WindowsProxySettingsOverride::kAutoConfigUrl, "", "",
               s.nginxUrl("proxy-direct.pac"));
  ProxyLog log("proxy.log");
  expectFetched(fetch("bytes/10"), "script says DIRECT");
  EXPECT_TRUE(log.fresh().empty());
}

TEST_F(Proxies, FailingPacFileFallsBackWithinTheDeadline) {
  const auto& s = Servers::get();
  s.writeWww("proxy-broken.pac", "function FindProxyForURL(url, host) { return (((; }\n");
  const FetchLimits limits{Millis(3000)};
  struct Case {
    std::string name;
    std::string configUrl;
    std::string staticProxy;
    double atLeast;  // a stalled script server holds the look-up for half the wait
  } cases[] = {
      {"missing script", s.nginxUrl("no-such.pac"), "", 0},
      {"script that does not run", s.nginxUrl("proxy-broken.pac"), "", 0},
      {"script server that never answers", s.fault("stall-head"), "", 1.4},
      {"missing script, static proxy", s.nginxUrl("no-such.pac"), s.proxy("proxy_port"), 0},
  };
  for (const auto& c : cases) {
    DWORD flags = WindowsProxySettingsOverride::kAutoConfigUrl;
    if (!c.staticProxy.empty()) flags |= WindowsProxySettingsOverride::kProxy;
    settings.set(flags, c.staticProxy, "", c.configUrl);
    ProxyLog log("proxy.log");
    RealHttpTransport transport;
    auto start = Clock::now();
    auto first = fetchManifest(transport, s.fault("bytes/10"), sameServer(),
                               defaultDocumentHeaders(), kManifestMaxBytes, limits);
    double took = secondsSince(start);
    expectFetched(first, c.name);
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, 3.0) << c.name << ": the look-up must leave the request its time";
    start = Clock::now();
    expectFetched(fetchManifest(transport, s.fault("bytes/20"), sameServer()),
                  c.name + ", second fetch");
    EXPECT_LT(secondsSince(start), 1.0) << c.name << ": a failed script is not asked again";
    transport.close();
    EXPECT_EQ(log.fresh().size(), c.staticProxy.empty() ? 0u : 2u) << c.name;
  }
}

// Wine looks for a WPAD script through DHCP option 252 and a wpad host in the computer's DNS
// domain; neither can be staged on loopback, so detection here always finds nothing. The choice
// made from a detected script is tested with a double in proxy_choice_test.
TEST_F(Proxies, AutoDetectionThatFindsNothingGoesDirect) {
  ProxyLog log("proxy.log");
  settings.clear();
  expectFetched(fetch("bytes/10"), "no settings: detection on");
  settings.set(WindowsProxySettingsOverride::kAutoDetect | WindowsProxySettingsOverride::kProxy,
               Servers::get().proxy("proxy_port"));
  expectFetched(fetch("bytes/10"), "detection, then the static proxy");
  EXPECT_EQ(log.fresh().size(), 1u) << "only the static proxy of the second run";
}

TEST_F(Proxies, EnvironmentVariablesWinOverBoth) {
  const auto& s = Servers::get();
  s.writeWww("proxy-closed.pac", pacChoosing("PROXY " + s.proxy("closed_port")));
  std::wstring envProxy = L"http://" + wide(s.proxy("proxy_port"));
  ProxyLog log("proxy.log");
  {
    // Windows names a proxy that is down; the variable's proxy carries the request.
    settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("closed_port"));
    ProxyEnvironment env(EnvVars{{L"https_proxy", envProxy}});
    expectFetched(fetch("bytes/10"), "variable over the static proxy");
  }
  {
    settings.set(WindowsProxySettingsOverride::kAutoConfigUrl, "", "",
                 s.nginxUrl("proxy-closed.pac"));
    ProxyEnvironment env(EnvVars{{L"HTTPS_PROXY", envProxy}});
    expectFetched(fetch("bytes/10"), "variable over the script");
  }
  EXPECT_EQ(log.fresh().size(), 2u);
  {
    // no_proxy exempts the host from the Windows proxy too.
    settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("proxy_port"));
    ProxyEnvironment env(EnvVars{{L"no_proxy", L"localhost"}});
    expectFetched(fetch("bytes/10"), "no_proxy over the static proxy");
  }
  EXPECT_EQ(log.fresh().size(), 2u);
}

// The administrator's proxy policy wins over the variables and the Windows settings.
TEST_F(Proxies, ProxyPolicyWinsOverTheEnvironmentAndTheWindowsSettings) {
  const auto& s = Servers::get();
  auto fetchWith = [&](ProxyPolicy policy) {
    RealHttpTransport transport(
        RealHttpTransport::Options{.proxyPolicy = [&] { return std::optional(policy); }});
    auto r = fetchManifest(transport, s.fault("bytes/10"), sameServer(), defaultDocumentHeaders(),
                           kManifestMaxBytes, kRoomy);
    transport.close();
    return r;
  };
  ProxyLog log("proxy.log");
  settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("closed_port"));
  ProxyEnvironment env(EnvVars{{L"https_proxy", L"http://" + wide(s.proxy("closed_port"))}});
  expectFetched(fetchWith({ProxyMode::fixedServers, s.proxy("proxy_port"), ""}), "fixed_servers");
  EXPECT_EQ(log.fresh().size(), 1u);
  expectFetched(fetchWith({ProxyMode::direct, "", ""}), "direct");
  EXPECT_EQ(log.fresh().size(), 1u) << "direct went through the proxy";
}

// Wine answers neither side of a proxy login the way Windows does: it sends its TLS handshake
// into the proxy's 407 instead of returning it (so the transport reads the challenge from the
// failed request), and its WinHTTP makes Negotiate and NTLM tokens only from an explicit user
// name and password, never from the logged-on user. So the retry reaches the proxy here without
// a Proxy-Authorization header; this proxy accepts any retry, which proves that exactly one
// retry is made, on Windows with the user's token in that header.
TEST_F(Proxies, ProxyLoginIsRetriedOnceWithTheUsersCredentials) {
  settings.set(WindowsProxySettingsOverride::kProxy, Servers::get().proxy("auth_once_proxy_port"));
  ProxyLog log("proxy-auth-once.log");
  expectFetched(fetch("bytes/10"), "after one login retry");
  auto tunnels = log.fresh();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].answer, 407);
  EXPECT_EQ(tunnels[1].answer, 200);
  for (const auto& header : tunnels[1].headers) {
    if (header.rfind("Proxy-Authorization:", 0) != 0) continue;
    std::string value = header.substr(21);
    EXPECT_TRUE(value.rfind("Negotiate ", 0) == 0 || value.rfind("NTLM ", 0) == 0) << header;
  }
}

TEST_F(Proxies, ProxyThatKeepsRefusingTheLoginEndsTheFetch) {
  const auto& s = Servers::get();
  settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("auth_always_proxy_port"));
  ProxyLog log("proxy-auth-always.log");
  auto r = fetch("bytes/10");
  EXPECT_FALSE(r.bytes);
  EXPECT_EQ(r.code, UpdateCode::noManifest);
  EXPECT_EQ(r.detail, "connect:proxy-auth");
  EXPECT_EQ(log.fresh().size(), 2u) << "one request and one retry, no loop";

  RealHttpTransport transport;
  NullSink sink;
  auto d = downloadPayload(transport, s.fault("bytes/10"), 10, sink, sameServer());
  transport.close();
  EXPECT_EQ(d.code, UpdateCode::downloadFailed);
  EXPECT_EQ(d.detail, "connect:proxy-auth");
  EXPECT_EQ(log.fresh().size(), 4u);
}

// What the transport asks of WinHTTP about the user's login, through doubles that pass each call
// on: every logon policy it sets (and whether it was taken) and every credentials it sets. The
// option double can refuse the proxy-only policy, as a Windows that predates it does.
struct LoginCalls {
  struct Policy {
    DWORD value;
    bool taken;
  };
  std::vector<Policy> policies;
  std::vector<std::pair<DWORD, DWORD>> credentials;  // target, scheme
};

constexpr DWORD kAutologonProxyOnly = 3;  // not yet in mingw-w64's winhttp.h

RealHttpTransport::Options recordingLoginCalls(LoginCalls& calls, bool refuseProxyOnly) {
  RealHttpTransport::Options options;
  options.setOption = [&calls, refuseProxyOnly](void* request, std::uint32_t option, void* buffer,
                                                std::uint32_t length) {
    if (option != WINHTTP_OPTION_AUTOLOGON_POLICY)
      return WinHttpSetOption(request, option, buffer, length) != FALSE;
    DWORD value = *static_cast<DWORD*>(buffer);
    bool taken = false;
    if (refuseProxyOnly && value == kAutologonProxyOnly)
      SetLastError(ERROR_INVALID_PARAMETER);
    else
      taken = WinHttpSetOption(request, option, buffer, length) != FALSE;
    calls.policies.push_back({value, taken});
    return taken;
  };
  options.setCredentials = [&calls](void* request, std::uint32_t target, std::uint32_t scheme) {
    calls.credentials.emplace_back(target, scheme);
    return WinHttpSetCredentials(request, target, scheme, nullptr, nullptr, nullptr) != FALSE;
  };
  return options;
}

bool hasHeader(const ProxyTunnel& request, const std::string& name) {
  for (const auto& header : request.headers) {
    if (header.size() > name.size() && header[name.size()] == ':' &&
        _strnicmp(header.c_str(), name.c_str(), name.size()) == 0)
      return true;
  }
  return false;
}

// The update server (or a box in front of it) answers the request that carried the proxy login
// with a 401 asking for NTLM or Negotiate. Wine makes no token from the user's login, so the wire
// alone cannot show that none would be sent; the doubles show what Windows is told: the retry's
// policy is proxy-only, or Medium where Windows refuses that value, never Low, and credentials are
// set for the proxy alone. The 401 comes back to the caller unanswered.
TEST_F(Proxies, ServersLoginChallengeAfterTheProxyLoginIsNotAnsweredWithLoginDoubles) {
  const auto& s = Servers::get();
  settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("auth_once_proxy_port"));
  for (bool refuseProxyOnly : {false, true}) {
    SCOPED_TRACE(refuseProxyOnly ? "proxy-only refused by the double" : "proxy-only passed on");
    LoginCalls calls;
    ProxyLog proxyLog("proxy-auth-once.log");
    ProxyLog serverLog("server-auth.log");
    RealHttpTransport transport(recordingLoginCalls(calls, refuseProxyOnly));
    auto r = fetchManifest(transport, s.fault("auth-challenge"), sameServer(),
                           defaultDocumentHeaders(), kManifestMaxBytes, kRoomy);
    EXPECT_FALSE(r.bytes);
    EXPECT_EQ(r.code, UpdateCode::httpStatus);
    EXPECT_EQ(r.detail, "401");

    NullSink sink;
    auto d = downloadPayload(transport, s.fault("auth-challenge"), 10, sink, sameServer());
    transport.close();
    EXPECT_EQ(d.code, UpdateCode::downloadFailed);
    EXPECT_EQ(d.detail, "status=401");

    auto tunnels = proxyLog.fresh();
    ASSERT_EQ(tunnels.size(), 4u) << "a challenge and one retry per request";
    for (std::size_t i = 0; i < tunnels.size(); ++i)
      EXPECT_EQ(tunnels[i].answer, i % 2 == 0 ? 407 : 200) << i;

    // Per request: High when it is made, then the retry's policy.
    std::size_t at = 0;
    for (int request = 0; request < 2; ++request) {
      ASSERT_LT(at + 1, calls.policies.size()) << "request " << request;
      EXPECT_EQ(calls.policies[at].value, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
      EXPECT_TRUE(calls.policies[at].taken);
      EXPECT_EQ(calls.policies[at + 1].value, kAutologonProxyOnly);
      if (refuseProxyOnly || !calls.policies[at + 1].taken) {
        ASSERT_LT(at + 2, calls.policies.size());
        EXPECT_EQ(calls.policies[at + 2].value, WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM);
        EXPECT_TRUE(calls.policies[at + 2].taken);
        at += 3;
      } else {
        at += 2;
      }
    }
    EXPECT_EQ(at, calls.policies.size());
    for (const auto& p : calls.policies)
      EXPECT_NE(p.value, WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW) << "Low answers every server";
    if (!refuseProxyOnly)
      std::cout << "[ info ] WinHTTP here " << (calls.policies[1].taken ? "takes" : "refuses")
                << " the proxy-only logon policy\n";

    using Credentials = std::pair<DWORD, DWORD>;
    EXPECT_EQ(calls.credentials, (std::vector<Credentials>{
                                     {WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE},
                                     {WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE}}));

    auto serverRequests = serverLog.fresh();
    EXPECT_EQ(serverRequests.size(), 2u) << "each 401 is the answer; nothing is sent again";
    for (const auto& request : serverRequests) {
      EXPECT_FALSE(hasHeader(request, "Authorization")) << request.requestLine;
      EXPECT_EQ(request.answer, 401);
    }
  }
}

// Anyone on the network can answer auto-detection, so a proxy found that way gets the Windows
// login only when the administrator's policy allows it. Wine finds no WPAD script on loopback: a
// ProxySystem double reports the fault server's proxies as found by auto-detection.
TEST_F(Proxies, DetectedProxyGetsTheLoginOnlyWhenThePolicyAllowsItWithProxySystemDouble) {
  const auto& s = Servers::get();
  {
    // Refused: the proxy's challenge ends the fetch; it is not answered.
    test_support::DetectedProxySystem wpad("PROXY " + s.proxy("auth_always_proxy_port"));
    LoginCalls calls;
    auto options = recordingLoginCalls(calls, false);
    options.proxySystem = &wpad;
    int policyReads = 0;
    options.loginToDetectedProxyAllowed = [&] {
      ++policyReads;
      return false;
    };
    ProxyLog log("proxy-auth-always.log");
    RealHttpTransport transport(std::move(options));
    auto r = fetchManifest(transport, s.fault("bytes/10"), sameServer(), defaultDocumentHeaders(),
                           kManifestMaxBytes, kRoomy);
    transport.close();
    EXPECT_FALSE(r.bytes);
    EXPECT_EQ(r.code, UpdateCode::noManifest);
    EXPECT_EQ(r.detail, "connect:proxy-auth-detected");
    EXPECT_EQ(log.fresh().size(), 1u) << "no retry";
    EXPECT_TRUE(calls.credentials.empty());
    ASSERT_EQ(calls.policies.size(), 1u);
    EXPECT_EQ(calls.policies[0].value, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
    EXPECT_GE(policyReads, 1);
  }
  {
    // Allowed: the same login as for a proxy the administrator named.
    test_support::DetectedProxySystem wpad("PROXY " + s.proxy("auth_once_proxy_port"));
    LoginCalls calls;
    auto options = recordingLoginCalls(calls, false);
    options.proxySystem = &wpad;
    options.loginToDetectedProxyAllowed = [] { return true; };
    ProxyLog log("proxy-auth-once.log");
    RealHttpTransport transport(std::move(options));
    expectFetched(fetchManifest(transport, s.fault("bytes/10"), sameServer(),
                                defaultDocumentHeaders(), kManifestMaxBytes, kRoomy),
                  "policy allows the login to a detected proxy");
    transport.close();
    auto tunnels = log.fresh();
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0].answer, 407);
    EXPECT_EQ(tunnels[1].answer, 200);
    EXPECT_EQ(calls.credentials, (std::vector<std::pair<DWORD, DWORD>>{
                                     {WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE}}));
  }
}

// The features each request of a transport turns off, through a double that passes the call on.
RealHttpTransport::Options recordingFeatures(std::vector<DWORD>& features) {
  RealHttpTransport::Options options;
  options.setOption = [&features](void* request, std::uint32_t option, void* buffer,
                                  std::uint32_t length) {
    if (option == WINHTTP_OPTION_DISABLE_FEATURE) features.push_back(*static_cast<DWORD*>(buffer));
    return WinHttpSetOption(request, option, buffer, length) != FALSE;
  };
  return options;
}

// The connection number ("#N ") the login-bound proxy put before a request line.
int connectionOf(const ProxyTunnel& request) {
  if (request.requestLine.rfind("#", 0) != 0) return -1;
  return std::atoi(request.requestLine.c_str() + 1);
}

// NTLM, and Negotiate that falls back to it, log in the connection: the proxy's 407 and the retry
// that answers it must travel on one TCP connection. This proxy honours a login only there. Wine
// makes no token from the user's login, so the proxy lets the retry through whatever it carries;
// and Wine goes on with its TLS handshake after a 407 to a CONNECT, so a plain http request shows
// the connection, and the option double shows keep-alive is on for every proxied request (the
// route decides, not the scheme) and off for a direct one.
TEST_F(Proxies, ProxyLoginRetryUsesTheChallengedConnectionWithoutTokenUnderWine) {
  const auto& s = Servers::get();
  settings.set(WindowsProxySettingsOverride::kProxy, s.proxy("login_bound_proxy_port"));
  std::vector<DWORD> features;
  ProxyLog log("proxy-login-bound.log");
  {
    RealHttpTransport transport(recordingFeatures(features));
    auto exchange = transport.get("http://localhost:" + std::to_string(s.ports.at("fault_port")) +
                                      "/varnel2/updates/f/bytes/1",
                                  defaultDocumentHeaders(), kRoomy.total);
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->statusCode, 200);
    transport.close();
  }
  auto requests = log.fresh();
  ASSERT_EQ(requests.size(), 2u) << "a challenge and one retry";
  EXPECT_EQ(requests[0].answer, 407);
  EXPECT_EQ(requests[1].answer, 200);
  EXPECT_EQ(connectionOf(requests[0]), connectionOf(requests[1]))
      << "the retry needs the 407's connection";
  EXPECT_GT(connectionOf(requests[0]), 0);

  settings.set(WindowsProxySettingsOverride::kDirect);
  {
    RealHttpTransport transport(recordingFeatures(features));
    (void)fetchManifest(transport, s.fault("bytes/1"), sameServer(), defaultDocumentHeaders(),
                        kManifestMaxBytes, kRoomy);
    transport.close();
  }
  ASSERT_EQ(features.size(), 2u);
  for (DWORD f : features) {
    EXPECT_EQ(f & (WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES),
              DWORD{WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES});
  }
  EXPECT_EQ(features[0] & WINHTTP_DISABLE_KEEP_ALIVE, 0u) << "through the proxy";
  EXPECT_NE(features[1] & WINHTTP_DISABLE_KEEP_ALIVE, 0u) << "direct";
}

// A proxy's own redirect is never followed, though this one points at a scenario the guard would
// accept. Wine turns the proxy's answer into a TLS failure; Windows hands it back, and the
// transport refuses it as a connect failure.
TEST_F(Proxies, ProxysOwnRedirectIsNotFollowed) {
  settings.set(WindowsProxySettingsOverride::kProxy, Servers::get().proxy("redirect_proxy_port"));
  ProxyLog log("proxy-redirect.log");
  auto r = fetch("bytes/10");
  EXPECT_FALSE(r.bytes);
  EXPECT_EQ(r.code, UpdateCode::noManifest);
  EXPECT_TRUE(r.detail == "tls" || r.detail == "connect:proxy") << r.detail.value_or("");
  EXPECT_EQ(log.fresh().size(), 1u);
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(Proxies, FetchRulesAndLimitsApplyThroughTheProxy) {
  settings.set(WindowsProxySettingsOverride::kProxy, Servers::get().proxy("proxy_port"));
  ProxyLog log("proxy.log");
  struct Case {
    std::string scenario;
    UpdateCode code;
    std::optional<std::string> detail;
  } cases[] = {
      {"bytes/65537", UpdateCode::manifestTooBig, std::nullopt},
      {"redirect/4/bytes/10", UpdateCode::redirectRefused, "hops"},
      {"redirect-to/otherhost", UpdateCode::redirectRefused, "guard"},
      {"redirect-to/http", UpdateCode::redirectRefused, "guard"},
      {"status/404", UpdateCode::httpStatus, "404"},
      {"stall-body/1000/10", UpdateCode::noManifest, "timeout"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.scenario, FetchLimits{Millis(2000)});
    EXPECT_FALSE(r.bytes) << c.scenario;
    EXPECT_EQ(r.code, c.code) << c.scenario;
    EXPECT_EQ(r.detail, c.detail) << c.scenario;
  }
  auto r = fetch("redirect/3/bytes/100");
  ASSERT_TRUE(r.bytes);
  EXPECT_EQ(r.bytes->size(), 100u);

  // The install id reaches the update server through the tunnel, and is left out when absent.
  HttpHeaders withId = defaultDocumentHeaders();
  withId.emplace_back("X-Varnel2-Install", "0123456789abcdef0123456789abcdef");
  auto echoed = [](const ManifestFetchResult& e) {
    return e.bytes ? std::string(e.bytes->begin(), e.bytes->end()) : "";
  };
  std::string head = echoed(fetch("echo", kRoomy, withId));
  EXPECT_EQ(countOf(head, "X-Varnel2-Install: 0123456789abcdef0123456789abcdef\r\n"), 1u) << head;
  head = echoed(fetch("echo"));
  EXPECT_EQ(countOf(head, "X-Varnel2-Install"), 0u) << head;
  EXPECT_EQ(countOf(head, "User-Agent: Varnel2-Updater/"), 1u) << head;
  EXPECT_FALSE(log.fresh().empty());
  for (const auto& tunnel : log.fresh()) EXPECT_EQ(tunnel.answer, 200) << tunnel.requestLine;
}

}  // namespace
}  // namespace varnel2::launcher
