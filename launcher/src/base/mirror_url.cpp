/*
 * Moves a payload URL onto a mirror: the mirror base plus the parsed path, or the URL unchanged.
 */
#include "base/mirror_url.h"

#include <optional>

#include "base/update_uri.h"

namespace varnel2::launcher {

std::string payloadUrlOnMirror(const std::string& url, const std::string& mirrorBaseUrl) {
  const std::optional<ParsedUri> uri = parseUri(url);
  return uri ? mirrorBaseUrl + uri->path : url;
}

}  // namespace varnel2::launcher
