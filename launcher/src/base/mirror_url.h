// Where the payload is fetched from when an administrator's policy names a mirror.
#pragma once

#include <string>

namespace varnel2::launcher {

// The payload URL with its scheme, host and port replaced by the mirror's ("https://host[:port]",
// no path); a URL that does not parse is returned as it is.
//
// This keeps the trust the build-time URL gives: the signed manifest still names the update
// server's URL and has passed the URL guard against the build-time host; only the path taken from
// it is used; the payload is accepted only with the size and SHA-256 digest the manifest signed
// under the built-in key; and the download and its redirects are guarded against the mirror, the
// origin an administrator chose, on the same directory. A mirror can withhold or delay an update,
// as any network in the way can, but cannot change what is installed.
[[nodiscard]] std::string payloadUrlOnMirror(const std::string& url,
                                             const std::string& mirrorBaseUrl);

}  // namespace varnel2::launcher
