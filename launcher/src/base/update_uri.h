// A strict parser for the absolute URLs the updater fetches: it splits a URL into its parts
// without normalising anything, so the URL guard can judge exactly what was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2::launcher {

struct ParsedUri {
  std::string scheme;                   // lower-cased
  std::optional<std::string> userInfo;  // the text before "@" when an "@" is written, raw
  std::string host;                     // raw, as written (a bracketed literal keeps its brackets)
  std::optional<int> port;              // when written with digits
  int effectivePort = 0;                // port, else 443 for https, 80 for http, else 0
  std::string path;                     // raw, escapes not decoded
  std::optional<std::string> query;     // present even when empty ("?" written)
  std::optional<std::string> fragment;  // present even when empty ("#" written)
  bool hasAuthority = false;            // "//" followed the scheme
};

// Parses an absolute URI. Refuses text that is not valid UTF-8, has a control character, space or
// another character never allowed in a URI, a malformed percent-escape, or a bad port.
// Non-ASCII characters are allowed in the host, path, query and fragment (as in an IRI), and a
// raw backslash in the path, so that the callers can refuse them with a precise reason.
[[nodiscard]] std::optional<ParsedUri> parseUri(std::string_view text);

// Splits a raw path at "/" and percent-decodes each segment. The leading "/" starts the first
// segment; the path "" and the path "/" have no segments, "/a/" has "a" and "". Fails on a
// malformed escape or on bytes that do not decode to valid UTF-8.
[[nodiscard]] std::optional<std::vector<std::string>> decodePathSegments(std::string_view rawPath);

}  // namespace varnel2::launcher
