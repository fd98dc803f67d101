// Guards between untrusted text and the updater's actions: Windows path texts (normalising,
// containment, reparse points, the install-root and deletion guards), the update URL guard and
// the archive entry-name guard. Paths are UTF-8 texts judged as text before the file system is
// asked; nothing here throws for any input text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win32_bindings.h"

namespace varnel2::launcher {

// ---- Windows path texts ----

// Put in front of a path before its attributes are queried.
inline constexpr std::string_view kLongPathQueryPrefix = "\\\\?\\";

// The launcher executable and its two promotion siblings.
inline constexpr std::string_view kLauncherExeName = "varnel2-launcher.exe";
inline constexpr std::string_view kLauncherNewExeName = "varnel2-launcher.new.exe";
inline constexpr std::string_view kLauncherPrevExeName = "varnel2-launcher.prev.exe";

// "/" becomes "\" and trailing backslashes go; nothing else changes.
std::string normalizeWindowsPath(std::string_view path);
// The normalised left part, one "\", and the right part unchanged.
std::string joinWindowsPath(std::string_view left, std::string_view right);
// The non-empty pieces between backslashes of the normalised path.
std::vector<std::string> pathSegmentsOf(std::string_view path);

// A non-empty segment made only of "." and " ": Windows strips such names to ".", ".." or nothing.
bool isTraversalSegment(std::string_view segment);
bool pathHasTraversalSegment(std::string_view path);

// True when child lies below parent, comparing segments after full Unicode lower-casing.
// Text only: links are not resolved, and a path is not under itself.
bool isStrictlyUnder(std::string_view parent, std::string_view child);

// Whether the path itself is a reparse point. True (unsafe) for anything that cannot be judged:
// network and device paths, relative paths, traversal segments.
bool pathIsReparsePoint(std::string_view path, Win32Facade& win32);
// Whether the drive root, any ancestor or the path itself is a reparse point; true for anything
// that cannot be judged, as above.
bool hasReparsePointAncestor(std::string_view path, Win32Facade& win32);
// The same for callers that must not throw: what cannot be judged is treated as linked.
bool isReparseTouched(std::string_view path, Win32Facade& win32) noexcept;

// Whether updates may run in this install root: a plain local directory below a drive root,
// not a system folder, without aliases, that holds the launcher as a regular file (isFile).
bool guardInstallRoot(std::string_view root, const std::function<bool(const std::string&)>& isFile);

// Whether the updater may delete target: staging entries, a retiring version directory (only
// with its name given), temporary documents and rotated logs in the updater folder.
bool isDeletionAllowed(std::string_view root, std::string_view target,
                       std::optional<std::string_view> retiringVersion = std::nullopt);

// Whether target is one of the three launcher promotion files directly in root.
bool isRootLauncherSwapTarget(std::string_view root, std::string_view target);

// Internal, exposed for tests.
std::string _queryForm(std::string_view path);
// A name up to its first ".", with leading and trailing "." and " " removed: the part Windows
// matches against device names and short-name aliases.
std::string _strippedBaseName(std::string_view name);
// "~[0-9]+$": the tail of an 8.3 short-name alias such as PROGRA~1.
bool _matchesShortNameAlias(std::string_view base);

// ---- Update URLs ----

inline constexpr std::string_view kChannelManifestPath = "/varnel2/updates/channel.json";
inline constexpr std::string_view kRevocationListPath = "/varnel2/updates/revocation.json";
inline constexpr std::string_view kKeyDocumentPath = "/varnel2/updates/keys.json";

struct UrlGuardResult {
  bool ok = false;
  std::optional<std::string> reason;  // set exactly when ok is false

  static UrlGuardResult accept() { return {true, std::nullopt}; }
  static UrlGuardResult refuse(std::string why) { return {false, std::move(why)}; }
};

// The update API's absolute URL for a path such as kRevocationListPath.
std::string updateUrl(std::string_view baseUrl, std::string_view path);

// The channel manifest URL of this build: the update API host and kChannelManifestPath.
std::string buildChannelUrl();

// Whether url may be fetched: HTTPS on the channel URL's host and port, below its directory,
// without user information, query, fragment, dot or empty segments, encoded separators or
// control characters. The first failing test names the reason.
[[nodiscard]] UrlGuardResult checkUpdateUrl(std::string_view url, std::string_view channelUrl);
// The same against this build's channel URL.
[[nodiscard]] UrlGuardResult checkUpdateUrl(std::string_view url);

// Internal, exposed for tests: the checks on the raw path text, before any decoding.
[[nodiscard]] std::optional<std::string> _checkRawPath(std::string_view url);
// Lower-cased, trailing dots removed; none when empty or not plain ASCII.
[[nodiscard]] std::optional<std::string> _canonicalHost(std::string_view host);
// The checks on one decoded path segment.
[[nodiscard]] std::optional<std::string> _checkDecodedSegment(std::string_view segment);

// ---- Archive entry names ----

inline constexpr std::size_t kMaxZipEntries = 20000;
inline constexpr std::size_t kMaxZipEntryNameUnits = 4096;

struct ZipEntryName {
  std::string name;  // as stored in the archive, UTF-8
  bool isDirectory = false;
};

// Exactly one of the two is set.
struct ZipNameCheck {
  std::optional<std::string> normalized;  // backslash-separated relative path, case kept
  std::optional<std::string> reason;
};

[[nodiscard]] ZipNameCheck checkZipEntryName(std::string_view name);
// Every name valid, no two equal when case is ignored, no file where a directory is needed.
[[nodiscard]] std::optional<std::string> checkZipEntryNames(
    const std::vector<ZipEntryName>& entries);

// "^(con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])$" ignoring case: names Windows opens as devices.
bool _matchesDosReservedName(std::string_view base);

// Length in UTF-16 code units; each byte that is not valid UTF-8 counts as one.
std::size_t _utf16Length(std::string_view utf8);

}  // namespace varnel2::launcher
