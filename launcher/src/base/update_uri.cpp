/*
 * Splits an absolute URI into scheme, user info, host, port, path, query and fragment, and checks
 * each part against its own character set without decoding or normalising anything. parseUri first
 * checks that the whole text is UTF-8. It then peels the parts off from the outside in: the scheme
 * up to the first ':', the fragment after the first '#', the query after the first '?' before
 * that, and an authority when "//" follows, which leaves the path. validPart does the per-part
 * check with one of the character predicates, and parseAuthority splits user info, host and port.
 * decodePathSegments stands apart: it takes a raw path and splits it before decoding, so an
 * escaped '/' stays inside its segment.
 */
#include "base/update_uri.h"

#include <utf8.h>

namespace varnel2::launcher {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called on characters isHex accepted; OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' gives
// 'b' - 'a' + 10 = 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}
bool isNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Checks that every character of part is allowed by `allowed` (or is a non-ASCII byte when
// nonAscii is set) and that every "%" starts a well-formed escape.
template <typename Allowed>
bool validPart(std::string_view part, Allowed allowed, bool nonAscii) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%': in "a%4" the '%' sits at i = 1, and i + 2 =
      // 3 is past the end, so it fails; on success the loop skips both digits.
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
    } else if (isNonAscii(c)) {
      if (!nonAscii) return false;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool pchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
// Unlike queryChar, the path set takes a raw backslash, while the query set takes '?' instead.
bool pathChar(char c) { return pchar(c) || c == '/' || c == '\\'; }
bool queryChar(char c) { return pchar(c) || c == '/' || c == '?'; }
bool userInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool regNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool ipLiteralChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

bool parsePort(std::string_view digits, std::optional<int>& port) {
  if (digits.empty()) return true;  // "host:" names no port: the scheme's default applies
  int value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits never overflows int; "99999" fails once
    // the fifth digit makes 99999 > 65535.
    if (value > 65535) return false;
  }
  port = value;
  return true;
}

bool parseAuthority(std::string_view authority, ParsedUri& uri) {
  // The first '@' ends the user info, and a second '@' is left in the host, where regNameChar
  // refuses it, so "a@b@h" fails.
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (!validPart(info, userInfoChar, true)) return false;
    uri.userInfo = std::string(info);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view portText;
  bool portWritten = false;
  // A bracketed literal runs to the first ']' and may only be followed by ':' and a port; its
  // inside is checked as ASCII only, and host keeps the brackets.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!validPart(host.substr(1, close - 1), ipLiteralChar, false)) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      portWritten = true;
    }
    host = host.substr(0, close + 1);
  } else {
    // rfind takes the last ':' as the port separator, so in "h:1:2" the port is "2" and the host
    // "h:1" is then refused for its ':'.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      portText = host.substr(colon + 1);
      portWritten = true;
      host = host.substr(0, colon);
    }
    if (!validPart(host, regNameChar, true)) return false;
  }
  if (portWritten && !parsePort(portText, uri.port)) return false;
  uri.host = std::string(host);
  return true;
}

}  // namespace

std::optional<ParsedUri> parseUri(std::string_view text) {
  if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;

  ParsedUri uri;
  const std::size_t colon = text.find(':');
  // The scheme must start with a letter and end at a ':'; "no-scheme/x" has no ':' and "1https"
  // starts with a digit.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // Lower-cases letters only, so "HTTPS" becomes "https" while digits, '+', '-' and '.' pass
  // through unchanged.
  for (std::size_t i = 0; i < colon; ++i)
    uri.scheme.push_back(static_cast<char>(isAlpha(text[i]) ? (text[i] | 0x20) : text[i]));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut off before the query is looked for, so a '?' after '#' belongs to the
  // fragment, and either character ends the authority and path.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!validPart(fragment, queryChar, true)) return std::nullopt;
    uri.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!validPart(query, queryChar, true)) return std::nullopt;
    uri.query = std::string(query);
    rest = rest.substr(0, question);
  }

  // Without "//" there is no authority and all that is left is path; when the authority has no '/'
  // after it, the whole remainder is authority and the path is empty.
  if (rest.substr(0, 2) == "//") {
    uri.hasAuthority = true;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!parseAuthority(authority, uri)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!validPart(rest, pathChar, true)) return std::nullopt;
  uri.path = std::string(rest);

  // A written port wins; otherwise only https and http get a default, and any other scheme keeps
  // effectivePort at 0.
  if (uri.port) {
    uri.effectivePort = *uri.port;
  } else if (uri.scheme == "https") {
    uri.effectivePort = 443;
  } else if (uri.scheme == "http") {
    uri.effectivePort = 80;
  }
  return uri;
}

std::optional<std::vector<std::string>> decodePathSegments(std::string_view rawPath) {
  std::vector<std::string> segments;
  // Only one leading '/' is dropped, so "//a" yields "" and "a"; an empty remainder, from "" or
  // "/", yields no segments.
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);
  if (rawPath.empty()) return segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rawPath.find('/', start);
    const std::string_view raw = rawPath.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        decoded.push_back(raw[i]);
        continue;
      }
      // For the segment "a%2" the '%' is at i = 1 and i + 2 = 3 reaches the segment's size, so the
      // escape is short and the whole decode fails.
      if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return std::nullopt;
      decoded.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    }
    // Checked after decoding, so escapes that spell invalid or overlong UTF-8, such as %c0%af, are
    // refused even though each escape is well formed.
    if (!utf8::is_valid(decoded.begin(), decoded.end())) return std::nullopt;
    segments.push_back(std::move(decoded));
    // A trailing '/' leaves one more empty segment: "/a/" gives "a", then "" before the loop ends.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace varnel2::launcher
