/*
 * Table tests for the proxy list reader and the Windows bypass matcher, comparing whole route
 * vectors so that order and direct routes count.
 */
#include "base/proxy_list.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

// `via` builds a route through the named proxy; kDirect is the route with no proxy.
ProxyRoute via(const char* proxy) { return ProxyRoute{std::string(proxy)}; }
const ProxyRoute kDirect{};

TEST(ProxyList, RoutesInOrderForTheUrlScheme) {
  struct Case {
    const char* scheme;
    const char* list;
    std::vector<ProxyRoute> routes;
  } cases[] = {
      {"https", "", {}},
      {"https", "a:80", {via("a:80")}},
      {"https", "a:80;b:8080", {via("a:80"), via("b:8080")}},
      {"https", "a:80 b:8080", {via("a:80"), via("b:8080")}},
      {"https", "PROXY a:80; PROXY b:8080; DIRECT", {via("a:80"), via("b:8080"), kDirect}},
      {"https", "DIRECT", {kDirect}},
      {"https", "proxy a:80;direct", {via("a:80"), kDirect}},
      {"https", "http://a:80/", {via("a:80")}},
      {"https", "HTTP a:3128", {via("a:3128")}},
      // Per-scheme entries of a static setting apply to their own scheme only.
      {"https", "http=a:80;https=b:443", {via("b:443")}},
      {"http", "http=a:80;https=b:443", {via("a:80")}},
      {"https", "http=a:80", {}},
      {"https", "HTTPS=b:443", {via("b:443")}},
      // WinHTTP speaks plain HTTP to a proxy: TLS and SOCKS proxies are skipped with their address.
      {"https", "SOCKS s:1080; HTTPS t:443; PROXY a:80", {via("a:80")}},
      {"https", "socks=s:1080;a:80", {via("a:80")}},
      {"https", "https://t:443;a:80", {via("a:80")}},
      // Nonsense never becomes a proxy.
      {"https", "PROXY", {}},
      {"https", ":80;user@a:80;a/b", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routesOfProxyList(c.scheme, c.list), c.routes) << c.scheme << " " << c.list;
}

// Every case uses scheme "https". A dotted host fails "<local>", and so does an IP literal.
// "*.example.org" needs a label before the dot, and a trailing dot on the host is dropped. A port
// in an entry must equal the URL's port, and other "<...>" tokens are ignored.
TEST(WindowsBypassList, MatchesLikeWindows) {
  struct Case {
    const char* host;
    int port;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"intranet", 443, "<local>", true},
      {"updates.example.org", 443, "<local>", false},
      {"127.0.0.1", 443, "<local>", false},
      {"localhost", 443, "<local>", true},
      {"localhost", 443, "", false},
      {"updates.example.org", 443, "*.example.org", true},
      {"UPDATES.Example.ORG", 443, "*.example.org", true},
      {"example.org", 443, "*.example.org", false},
      {"updates.example.org", 443, "example.org", false},
      {"updates.example.org", 443, "updates.example.org", true},
      {"updates.example.org.", 443, "updates.example.org", true},
      {"10.1.2.3", 443, "10.*", true},
      {"110.1.2.3", 443, "10.*", false},
      {"updates.example.org", 443, "a.com; *.example.org ;b.com", true},
      {"updates.example.org", 443, "a.com *.example.org", true},
      {"updates.example.org", 443, "https://*.example.org", true},
      {"updates.example.org", 443, "http://*.example.org", false},
      {"updates.example.org", 8443, "updates.example.org:8443", true},
      {"updates.example.org", 443, "updates.example.org:8443", false},
      {"::1", 443, "::1", true},
      {"[::1]", 443, "[::1]", true},
      {"updates.example.org", 443, "<-loopback>", false},
      {"updates.example.org", 443, "*", true},
  };
  // The stream text names the host, port and list of a failing case.
  for (const auto& c : cases)
    EXPECT_EQ(windowsBypasses("https", c.host, c.port, c.list), c.bypassed)
        << c.host << ":" << c.port << " " << c.list;
}

}  // namespace
}  // namespace varnel2::launcher
