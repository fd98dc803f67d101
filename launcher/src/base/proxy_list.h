// Proxy lists and bypass lists as Windows and proxy scripts write them: plain functions, shared by
// the proxy choice and by the policy reader, which checks that a configured proxy names one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2::launcher {

// One way to reach a server: through the named proxy ("host" or "host:port", as WinHTTP takes
// it when a session is opened), or direct when `proxy` is none.
struct ProxyRoute {
  std::optional<std::string> proxy;
  bool operator==(const ProxyRoute&) const = default;
};

// The routes named by a proxy list, for a URL of `scheme`. Takes both the list WinHTTP gives for
// a script's answer or a static setting ("a:80;b:8080", "https=a:80", "http://a:80") and the
// script's own form ("PROXY a:80; DIRECT"). DIRECT is a direct route; entries for another scheme,
// SOCKS and HTTPS (TLS to the proxy) entries are skipped, since WinHTTP cannot use them.
[[nodiscard]] std::vector<ProxyRoute> routesOfProxyList(std::string_view scheme,
                                                        std::string_view list);

// True when `host` (and `port`) of a URL of `scheme` matches an entry of a Windows bypass list:
// "<local>" matches a host name without a dot, "*" is a wildcard, an entry may name a scheme
// ("https://*.example.org") and a port ("intranet:8443"). Letter case does not matter.
[[nodiscard]] bool windowsBypasses(std::string_view scheme, std::string_view host, int port,
                                   std::string_view bypassList);

// ASCII letters lower-cased; every other byte kept.
[[nodiscard]] std::string lowerAscii(std::string_view text);

}  // namespace varnel2::launcher
