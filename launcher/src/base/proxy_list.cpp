/*
 * Reads proxy lists into ordered routes and matches hosts against Windows bypass lists with plain
 * byte work on string views. Both entry points lower-case with lowerAscii and cut lists with
 * split. routesOfProxyList then treats each word as a script keyword or a WinHTTP entry checked by
 * proxyEntryFor. windowsBypasses strips an optional scheme and port from each bypass entry before
 * a case-blind globMatch against the normalized host.
 */
#include "base/proxy_list.h"

#include <algorithm>

namespace varnel2::launcher {

namespace {

// Changes only 'A'..'Z', so bytes of 0x80 and above, and with them multi-byte UTF-8, are left
// alone.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

namespace {

// Splits at any of `separators`, dropping empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The pieces are views into `text`, which must outlive them. For "a;" the loop pushes "a", then
  // finds no piece between the ';' and the end, and stops once start passes the size.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A proxy in WinHTTP's form, "[scheme=][http://]host[:port]", for a URL of `scheme`: the host
// and port, or none when the entry is for another scheme or for a protocol WinHTTP cannot use.
std::optional<std::string> proxyEntryFor(std::string_view scheme, std::string_view entry) {
  // A "scheme=" prefix limits the entry to that scheme; for scheme "http", "https=b:443" gives
  // none.
  if (auto eq = entry.find('='); eq != std::string_view::npos) {
    if (lowerAscii(entry.substr(0, eq)) != scheme) return std::nullopt;
    entry.remove_prefix(eq + 1);
  }
  if (auto sep = entry.find("://"); sep != std::string_view::npos) {
    if (lowerAscii(entry.substr(0, sep)) != "http") return std::nullopt;
    entry.remove_prefix(sep + 3);
  }
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  // Refuses an empty host, a bare ":port", and anything left with a path or user part, such as
  // "a/b" or "user@a:80".
  if (entry.empty() || entry.front() == ':' || entry.find_first_of("/@") != std::string_view::npos)
    return std::nullopt;
  return std::string(entry);
}

// "*" matches any run of characters; everything else compares without regard to case.
bool globMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Any colon counts as IPv6 and digits-and-dots as IPv4, so "<local>" never matches such an
// address.
bool isIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

// Entries split on ';' and ',' and words within them on white space, keeping order. "PROXY" and
// "HTTP" take the next word as the address, and "DIRECT" adds a route with no proxy. Any other
// word is read as an entry itself.
std::vector<ProxyRoute> routesOfProxyList(std::string_view scheme, std::string_view list) {
  std::string s = lowerAscii(scheme);
  std::vector<ProxyRoute> routes;
  for (std::string_view entry : split(list, ";,")) {
    std::vector<std::string_view> words = split(entry, " \t\r\n");
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string word = lowerAscii(words[i]);
      if (word == "direct") {
        routes.push_back(ProxyRoute{});
      } else if (word == "proxy" || word == "http") {
        // A keyword with no address after it adds nothing.
        if (i + 1 < words.size())
          if (auto p = proxyEntryFor(s, words[++i])) routes.push_back(ProxyRoute{p});
      } else if (word == "https" || word == "socks" || word == "socks4" || word == "socks5") {
        // Skipping the address keeps it from being read as a plain proxy entry on the next pass.
        ++i;  // its address goes with it
      } else if (auto p = proxyEntryFor(s, words[i])) {
        routes.push_back(ProxyRoute{p});
      }
    }
  }
  return routes;
}

bool windowsBypasses(std::string_view scheme, std::string_view host, int port,
                     std::string_view bypassList) {
  std::string h = lowerAscii(host);
  // "[::1]" compares as "::1" and "host." as "host", matching how entries are normalized below.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::string s = lowerAscii(scheme);
  for (std::string_view entry : split(bypassList, "; \t\r\n")) {
    std::string e = lowerAscii(entry);
    if (e == "<local>") {
      if (!h.empty() && h.find('.') == std::string::npos && !isIpLiteral(h)) return true;
      continue;
    }
    // front() is valid because split drops empty pieces.
    if (e.front() == '<') continue;  // other tokens such as "<-loopback>"
    if (auto sep = e.find("://"); sep != std::string::npos) {
      if (e.substr(0, sep) != s) continue;
      e.erase(0, sep + 3);
    }
    // "host:port" names one port; a bracketed or bare IPv6 address keeps its colons.
    auto colon = e.rfind(':');
    // A port is split off only when digits alone follow the last colon. A bracketed entry must
    // also have ']' just before that colon, and a bare one must have no other colon, so "::1"
    // stays whole. With port 443, "updates.example.org:8443" is skipped.
    if (colon != std::string::npos && colon + 1 < e.size() &&
        e.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
        (e.front() == '[' ? e[colon - 1] == ']' : e.find(':') == colon)) {
      if (e.substr(colon + 1) != std::to_string(port)) continue;
      e.resize(colon);
    }
    // An entry's brackets are removed like the host's, so "[::1]" matches the host "::1".
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (!e.empty() && globMatch(e, h)) return true;
  }
  return false;
}

}  // namespace varnel2::launcher
