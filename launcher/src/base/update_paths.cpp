/*
 * Judges Windows paths, update URLs and archive entry names before the launcher acts on them.
 * Paths are split into backslash segments and compared segment by segment, case-insensitively
 * through toLowerFull. Reparse checks ask a Win32Facade about each prefix, and any path the code
 * cannot judge counts as a reparse point. The install-root guard, deletion allow-list and launcher
 * swap check are pure text rules, except for one caller-supplied file test. Update URLs must match
 * the channel manifest URL's scheme, host, port and directory prefix. Zip entries are normalized
 * one by one, then checked together for duplicates and file-over-directory conflicts.
 */
#include "base/update_paths.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <utf8.h>

#include "base/build_identity.h"
#include "base/unicode_case.h"
#include "base/update_uri.h"

namespace varnel2::launcher {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Only C0 controls and DEL; bytes from 0x80 up pass, so UTF-8 multi-byte sequences are never
// called control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Changes only A to Z and leaves every other byte, so percent escapes and hosts compare without
// any Unicode mapping.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string slashesToBackslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Compares after turning slashes into backslashes, so "//host/share" counts like "\\host\share".
bool startsWithDoubleBackslash(std::string_view path) {
  const std::string p = slashesToBackslashes(path);
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// "^[A-Za-z]:$"
bool isDriveSegment(std::string_view segment) {
  return segment.size() == 2 && isAsciiLetter(segment[0]) && segment[1] == ':';
}

std::string joinSegments(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('\\');
    out += segments[i];
  }
  return out;
}

// The first `count` segments as a path: the drive root for one segment.
std::string prefixPath(const std::vector<std::string>& segments, std::size_t count) {
  // A bare "C:" names the current directory on drive C, so a single drive segment gets a backslash
  // to mean the root "C:\".
  return count == 1 ? segments[0] + "\\" : joinSegments(segments, count);
}

// Segments of a path the reparse tests can judge: absolute on a drive, no traversal, not a
// network or device path. None when the path cannot be judged.
std::optional<std::vector<std::string>> judgeableSegments(std::string_view path) {
  // A network or device prefix is refused before splitting, because pathSegmentsOf drops empty
  // pieces and the leading separators would vanish.
  if (startsWithDoubleBackslash(path)) return std::nullopt;
  std::vector<std::string> segments = pathSegmentsOf(path);
  if (segments.empty() || pathHasTraversalSegment(path)) return std::nullopt;
  if (!isDriveSegment(segments[0])) return std::nullopt;
  return segments;
}

// A failed attribute query is not read as a reparse point. Only a successful answer with the
// reparse bit set counts.
bool isReparseAnswer(std::uint32_t attributes) {
  return attributes != Win32Facade::kInvalidFileAttributes &&
         (attributes & Win32Facade::kReparsePointAttribute) != 0;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Trims ASCII white space only. A text made only of such characters gives an empty view.
std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Compared against the fully lower-cased, normalized root. The drive-root entry keeps its
// backslash, so the check also tries the root with one backslash appended.
constexpr std::array<std::string_view, 8> kRefusedInstallRoots = {"c:\\",
                                                                  "c:\\windows",
                                                                  "c:\\windows\\system32",
                                                                  "c:\\program files",
                                                                  "c:\\program files (x86)",
                                                                  "c:\\users",
                                                                  "c:\\users\\public",
                                                                  "c:\\programdata"};

}  // namespace

// ---- Windows path texts ----

std::string normalizeWindowsPath(std::string_view path) {
  // Turns slashes into backslashes and strips every trailing backslash. So "C:/a//" becomes
  // "C:\a", "C:\" becomes "C:", and "\" becomes empty.
  std::string out = slashesToBackslashes(path);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string joinWindowsPath(std::string_view left, std::string_view right) {
  // The left side is normalized so exactly one backslash joins the parts. The right side is
  // appended unchanged, so "C:\a\" and "b" give "C:\a\b".
  std::string out = normalizeWindowsPath(left);
  out.push_back('\\');
  out += right;
  return out;
}

// Empty pieces are dropped, so "C:\\a\" yields {"C:", "a"} and a repeated separator leaves no
// trace in the segments.
std::vector<std::string> pathSegmentsOf(std::string_view path) {
  const std::string normal = normalizeWindowsPath(path);
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The loop runs with start equal to the size so the piece after the last separator is taken. It
  // ends when start passes the end.
  while (start <= normal.size()) {
    std::size_t end = normal.find('\\', start);
    if (end == std::string::npos) end = normal.size();
    if (end > start) segments.emplace_back(normal, start, end - start);
    start = end + 1;
  }
  return segments;
}

bool isTraversalSegment(std::string_view segment) {
  // Any non-empty run of dots and spaces, such as ". ." or "...", counts as traversal, not only
  // "." and "..".
  return !segment.empty() && segment.find_first_not_of(". ") == std::string_view::npos;
}

bool pathHasTraversalSegment(std::string_view path) {
  const std::vector<std::string> segments = pathSegmentsOf(path);
  return std::any_of(segments.begin(), segments.end(),
                     [](const std::string& s) { return isTraversalSegment(s); });
}

// Compares by segment, not by string prefix, so "C:\ap" is not a parent of "C:\app". Equal segment
// counts give false, so a path is never strictly under itself. Each pair of segments may match
// byte for byte or after full lower-casing, so "C:\App" is a parent of "c:\app\x".
bool isStrictlyUnder(std::string_view parent, std::string_view child) {
  if (pathHasTraversalSegment(parent) || pathHasTraversalSegment(child)) return false;
  const std::vector<std::string> p = pathSegmentsOf(parent);
  const std::vector<std::string> c = pathSegmentsOf(child);
  if (p.size() >= c.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != c[i] && toLowerFull(p[i]) != toLowerFull(c[i])) return false;
  }
  return true;
}

std::string _queryForm(std::string_view path) {
  std::string out(kLongPathQueryPrefix);
  out += path;
  return out;
}

// Queries only the full path, not its ancestors. A path that cannot be judged is reported as a
// reparse point.
bool pathIsReparsePoint(std::string_view path, Win32Facade& win32) {
  const std::optional<std::vector<std::string>> segments = judgeableSegments(path);
  if (!segments) return true;
  return isReparseAnswer(
      win32.getFileAttributes(_queryForm(prefixPath(*segments, segments->size()))));
}

bool hasReparsePointAncestor(std::string_view path, Win32Facade& win32) {
  const std::optional<std::vector<std::string>> segments = judgeableSegments(path);
  if (!segments) return true;
  // Asks about every prefix, starting at the drive root. "C:\a\b" queries "C:\", "C:\a" and
  // "C:\a\b", and stops at the first reparse answer.
  for (std::size_t i = 1; i <= segments->size(); ++i) {
    if (isReparseAnswer(win32.getFileAttributes(_queryForm(prefixPath(*segments, i))))) return true;
  }
  return false;
}

// Any exception from the walk counts as touched, so a failure never lets a path through as plain.
bool isReparseTouched(std::string_view path, Win32Facade& win32) noexcept {
  try {
    return hasReparsePointAncestor(path, win32);
  } catch (...) {
    return true;
  }
}

std::string _strippedBaseName(std::string_view name) {
  // The base name is the part before the first dot. Surrounding spaces are trimmed, so " con .txt"
  // gives "con" and ".x" gives empty.
  std::string_view base = name.substr(0, name.find('.'));
  const std::size_t first = base.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  const std::size_t last = base.find_last_not_of(". ");
  return std::string(base.substr(first, last - first + 1));
}

bool _matchesShortNameAlias(std::string_view base) {
  // True when the base ends in a tilde followed by at least one digit. "PROGRA~1" and "~1" match;
  // "A~" and "123" do not.
  std::size_t i = base.size();
  while (i > 0 && isAsciiDigit(base[i - 1])) --i;
  return i < base.size() && i > 0 && base[i - 1] == '~';
}

bool guardInstallRoot(std::string_view root,
                      const std::function<bool(const std::string&)>& isFile) {
  // Each rule refuses on its own, and the file test runs only after all text rules pass. For
  // example, "D:\Games\x" passes only if the launcher executable exists directly inside it.
  if (root.empty() || startsWithDoubleBackslash(root)) return false;
  const std::string normal = normalizeWindowsPath(root);
  // A doubled separator inside the root is refused here, because pathSegmentsOf would otherwise
  // collapse it silently.
  if (normal.empty() || normal.find("\\\\") != std::string::npos) return false;
  if (normal.size() < 3 || !isAsciiLetter(normal[0]) || normal[1] != ':' || normal[2] != '\\')
    return false;
  const std::vector<std::string> segments = pathSegmentsOf(normal);
  // Needs the drive plus at least one folder, so a bare drive root never qualifies.
  if (segments.size() < 2) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    if (isTraversalSegment(s) || endsWith(s, ".") || endsWith(s, " ")) return false;
    // A colon is allowed only in the drive segment. In later segments it would read as NTFS stream
    // syntax.
    if (i > 0 && s.find(':') != std::string::npos) return false;
    if (_matchesShortNameAlias(_strippedBaseName(s))) return false;
  }
  // Full lower-casing lets "C:\Program Files" and "c:\PROGRAM FILES" both hit the refused entry.
  const std::string lower = toLowerFull(normal);
  for (std::string_view refused : kRefusedInstallRoots) {
    if (lower == refused || lower + "\\" == refused) return false;
  }
  return isFile(joinWindowsPath(normal, kLauncherExeName));
}

bool isDeletionAllowed(std::string_view root, std::string_view target,
                       std::optional<std::string_view> retiringVersion) {
  // Every allowed target must first lie strictly under the root. Three areas are then allowed:
  // anything inside updater\staging, the retiring version folder under app (the folder itself or
  // anything in it), and certain direct children of updater.
  const std::string normalRoot = normalizeWindowsPath(root);
  const std::string normalTarget = normalizeWindowsPath(target);
  if (normalRoot.empty() || normalTarget.empty()) return false;
  if (startsWithDoubleBackslash(target)) return false;
  if (pathHasTraversalSegment(normalRoot) || pathHasTraversalSegment(normalTarget)) return false;
  if (!isStrictlyUnder(normalRoot, normalTarget)) return false;

  const std::string updater = joinWindowsPath(normalRoot, "updater");
  if (isStrictlyUnder(joinWindowsPath(updater, "staging"), normalTarget)) return true;

  if (retiringVersion) {
    // After trimming, the version must be a single plain segment. Separators, a colon, "." and
    // ".." are refused, so the joined path cannot leave app.
    const std::string_view version = trimAsciiSpace(*retiringVersion);
    if (!version.empty() && version.find_first_of("\\/:") == std::string_view::npos &&
        version != "." && version != "..") {
      const std::string retiring = joinWindowsPath(joinWindowsPath(normalRoot, "app"), version);
      if (normalTarget == normalizeWindowsPath(retiring) || isStrictlyUnder(retiring, normalTarget))
        return true;
    }
  }

  const std::vector<std::string> targetSegments = pathSegmentsOf(normalTarget);
  // A direct child of updater has exactly one more segment than updater itself.
  if (targetSegments.size() != pathSegmentsOf(updater).size() + 1 ||
      !isStrictlyUnder(updater, normalTarget)) {
    return false;
  }
  const std::string name = toLowerFull(targetSegments.back());
  // Names are fully lower-cased first. Temporary copies may go, but the live pointer and state
  // files are refused by name.
  if (name == "current.json.tmp" || name == "state.json.tmp") return true;
  if (name == "current.json" || name == "state.json") return false;
  constexpr std::string_view kRotationPrefix = "update.log.rot-";
  // A rotated log needs at least one character after the prefix, so "update.log.rot-" alone is
  // refused.
  return name.size() > kRotationPrefix.size() &&
         name.compare(0, kRotationPrefix.size(), kRotationPrefix) == 0;
}

bool isRootLauncherSwapTarget(std::string_view root, std::string_view target) {
  // Accepts only a direct child of the root whose lower-cased name is one of the three launcher
  // executable names.
  const std::string normalRoot = normalizeWindowsPath(root);
  const std::string normalTarget = normalizeWindowsPath(target);
  if (normalRoot.empty() || normalTarget.empty()) return false;
  if (startsWithDoubleBackslash(root) || startsWithDoubleBackslash(target)) return false;
  if (pathHasTraversalSegment(normalRoot) || pathHasTraversalSegment(normalTarget)) return false;
  if (!isStrictlyUnder(normalRoot, normalTarget)) return false;
  const std::vector<std::string> targetSegments = pathSegmentsOf(normalTarget);
  if (targetSegments.size() != pathSegmentsOf(normalRoot).size() + 1) return false;
  const std::string name = toLowerFull(targetSegments.back());
  return name == kLauncherExeName || name == kLauncherNewExeName || name == kLauncherPrevExeName;
}

// ---- Update URLs ----

std::string updateUrl(std::string_view baseUrl, std::string_view path) {
  std::string url(baseUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(path);
}

std::string buildChannelUrl() {
  return thisBuildIdentity().baseUrl + std::string(kChannelManifestPath);
}

std::optional<std::string> _checkRawPath(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "unparseable";
  const std::size_t start = url.find('/', sep + 3);
  if (start == std::string_view::npos) return "emptyPath";
  const std::size_t end = url.find_first_of("?#", start);
  const std::string_view raw =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);

  const std::string lower = asciiLower(raw);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos)
    return "encodedSeparator";
  if (lower.find("%2e") != std::string::npos) return "encodedDot";
  if (raw.find('\\') != std::string_view::npos) return "backslash";

  // Index 0 of raw is the leading slash found above, so splitting starts just after it.
  std::size_t pos = 1;  // the piece before the leading "/" is not looked at
  while (true) {
    const std::size_t slash = raw.find('/', pos);
    const std::string_view piece =
        raw.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == "." || piece == "..") return "dotSegment";
    if (piece.empty()) return "emptySegment";
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return std::nullopt;
}

// Lower-cases ASCII and drops trailing dots, so "Example.COM." and "example.com" compare equal. An
// empty host or any non-ASCII byte is refused.
std::optional<std::string> _canonicalHost(std::string_view host) {
  std::string canonical = asciiLower(host);
  while (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
  if (canonical.empty()) return std::nullopt;
  for (char c : canonical) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return canonical;
}

std::optional<std::string> _checkDecodedSegment(std::string_view segment) {
  // Runs on percent-decoded segments. A slash that appears only after decoding is reported as
  // encodedSeparator.
  if (segment.empty()) return "emptySegment";
  if (segment == "." || segment == "..") return "dotSegment";
  if (segment.find('\\') != std::string_view::npos) return "backslash";
  if (segment.find('/') != std::string_view::npos) return "encodedSeparator";
  if (std::any_of(segment.begin(), segment.end(), isControl)) return "controlChar";
  return std::nullopt;
}

std::size_t _utf16Length(std::string_view text) {
  std::size_t units = 0;
  const char* it = text.data();
  const char* const end = text.data() + text.size();
  while (it != end) {
    const char* bad = utf8::find_invalid(it, end);
    while (it != bad) units += utf8::unchecked::next(it) >= 0x10000 ? 2 : 1;
    if (bad != end) {
      ++units;
      it = bad + 1;
    }
  }
  return units;
}

UrlGuardResult checkUpdateUrl(std::string_view url, std::string_view channelUrl) {
  constexpr std::size_t kMaxUrlUnits = 512;
  // The length cap, counted in UTF-16 units, comes before parsing.
  if (_utf16Length(url) > kMaxUrlUnits) return UrlGuardResult::refuse("tooLong");
  const std::optional<ParsedUri> channel = parseUri(channelUrl);
  const std::optional<ParsedUri> uri = parseUri(url);
  if (!channel || !uri) return UrlGuardResult::refuse("unparseable");
  if (uri->scheme != "https") return UrlGuardResult::refuse("scheme");
  // An empty user-info part is let through; only a non-empty one is refused.
  if (uri->userInfo && !uri->userInfo->empty()) return UrlGuardResult::refuse("userinfo");
  if (uri->query) return UrlGuardResult::refuse("query");
  if (uri->fragment) return UrlGuardResult::refuse("fragment");
  if (std::optional<std::string> raw = _checkRawPath(url)) return UrlGuardResult::refuse(*raw);
  if (uri->effectivePort != channel->effectivePort) return UrlGuardResult::refuse("port");
  const std::optional<std::string> host = _canonicalHost(uri->host);
  const std::optional<std::string> channelHost = _canonicalHost(channel->host);
  // Both hosts are canonicalized before comparing. A channel host that cannot be canonicalized
  // refuses every URL.
  if (!host || !channelHost || *host != *channelHost) return UrlGuardResult::refuse("host");

  const std::optional<std::vector<std::string>> segments = decodePathSegments(uri->path);
  if (!segments) return UrlGuardResult::refuse("undecodablePath");
  if (segments->empty()) return UrlGuardResult::refuse("emptyPath");
  for (const std::string& segment : *segments) {
    if (std::optional<std::string> why = _checkDecodedSegment(segment))
      return UrlGuardResult::refuse(*why);
  }

  const std::optional<std::vector<std::string>> channelSegments = decodePathSegments(channel->path);
  if (!channelSegments || channelSegments->size() < 2)
    return UrlGuardResult::refuse("manifestPrefix");
  // The channel manifest path's directory segments must prefix the URL's decoded segments, with at
  // least one more segment. For channel "/c/stable/manifest.json", "/c/stable/1.2/app.zip" passes
  // and "/c/beta/x" gives prefix. Segments are compared byte for byte after decoding.
  const std::size_t dirCount = channelSegments->size() - 1;
  if (segments->size() <= dirCount ||
      !std::equal(channelSegments->begin(), channelSegments->begin() + dirCount,
                  segments->begin())) {
    return UrlGuardResult::refuse("prefix");
  }
  return UrlGuardResult::accept();
}

UrlGuardResult checkUpdateUrl(std::string_view url) {
  // The channel URL is computed once, on first use, from this build's identity.
  static const std::string channelUrl = buildChannelUrl();
  return checkUpdateUrl(url, channelUrl);
}

// ---- Archive entry names ----

bool _matchesDosReservedName(std::string_view base) {
  // ASCII lower-casing, then exact device names, or COM/LPT with one digit 1 to 9 or a superscript
  // one, two or three. "com0" and "com10" do not match.
  const std::string lower = asciiLower(base);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() < 4) return false;
  const std::string_view stem = std::string_view(lower).substr(0, 3);
  if (stem != "com" && stem != "lpt") return false;
  const std::string_view digit = std::string_view(lower).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

namespace {

ZipNameCheck refuseName(std::string why) { return {std::nullopt, std::move(why)}; }

// The order of the checks fixes the reason. "C:" is reported as driveRoot, not colon. Reserved and
// alias tests look at the stripped base name, so "nul.txt" is reservedDevice and "PROGRA~1.dir" is
// shortNameAlias.
std::optional<std::string> checkEntryPiece(std::string_view piece) {
  if (piece.empty()) return "name:emptySegment";
  if (piece == "." || piece == "..") return "name:dotSegment";
  if (isDriveSegment(piece)) return "name:driveRoot";
  if (piece.find(':') != std::string_view::npos) return "name:colon";
  if (endsWith(piece, ".") || endsWith(piece, " ")) return "name:trailingDotOrSpace";
  if (std::any_of(piece.begin(), piece.end(), isControl)) return "name:controlChar";
  const std::string base = _strippedBaseName(piece);
  if (_matchesDosReservedName(base)) return "name:reservedDevice";
  if (_matchesShortNameAlias(base)) return "name:shortNameAlias";
  return std::nullopt;
}

}  // namespace

ZipNameCheck checkZipEntryName(std::string_view name) {
  if (name.empty()) return refuseName("name:empty");
  // Slashes become backslashes, so both separators get the same checks and the same normalized
  // form. "dir/sub/" comes out as "dir\sub".
  const std::string path = slashesToBackslashes(name);
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\')
    return refuseName("name:devicePrefix");
  // The length is measured before validating UTF-8; each invalid byte counts as one unit.
  if (_utf16Length(path) > kMaxZipEntryNameUnits) return refuseName("name:tooLong");
  // Names become UTF-16 file names; bytes that cannot be converted have no faithful file name.
  if (!utf8::is_valid(path.begin(), path.end())) return refuseName("name:encoding");

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are kept here, unlike pathSegmentsOf, so "a//b" or a leading "/" reach
  // checkEntryPiece and are refused as emptySegment.
  while (true) {
    const std::size_t sep = path.find('\\', start);
    pieces.push_back(std::string_view(path).substr(
        start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  // Only one trailing empty piece is dropped, for directory entries. "a//" still leaves an empty
  // piece, and a lone "/" leaves [""], which the next line refuses.
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  if (pieces.size() == 1 && pieces[0].empty()) return refuseName("name:empty");

  std::string normalized;
  for (std::string_view piece : pieces) {
    if (std::optional<std::string> why = checkEntryPiece(piece)) return refuseName(*why);
    if (!normalized.empty()) normalized.push_back('\\');
    normalized += piece;
  }
  return {std::move(normalized), std::nullopt};
}

// The first bad name ends the check with its reason. Keys are fully lower-cased normalized names,
// so "A.txt" and "a.txt" collide. The collision is reported as a duplicate when both entries have
// the same type, and as typeConflict when one is a file and the other a directory.
std::optional<std::string> checkZipEntryNames(const std::vector<ZipEntryName>& entries) {
  if (entries.empty()) return "archive:empty";
  if (entries.size() > kMaxZipEntries) return "archive:tooManyEntries";

  std::unordered_map<std::string, bool> isDirectoryByKey;
  isDirectoryByKey.reserve(entries.size());
  std::vector<std::string> fileKeys;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const ZipEntryName& entry : entries) {
    ZipNameCheck check = checkZipEntryName(entry.name);
    if (check.reason) return check.reason;
    std::string key = toLowerFull(*check.normalized);
    auto [it, added] = isDirectoryByKey.emplace(key, entry.isDirectory);
    if (!added) return it->second == entry.isDirectory ? "name:duplicate" : "name:typeConflict";
    if (!entry.isDirectory) fileKeys.push_back(key);
    keys.push_back(std::move(key));
  }

  // A file is a proper ancestor of some entry exactly when, in byte order, the first key after
  // "file\" starts with "file\"; sorting keeps this linear in the total name length.
  std::sort(keys.begin(), keys.end());
  for (const std::string& file : fileKeys) {
    // Sorted keys "a" and "a\b", with "a" a file: the lower bound of "a\" is "a\b", which starts
    // with "a\", so ancestorIsFile is returned.
    const std::string below = file + "\\";
    auto it = std::lower_bound(keys.begin(), keys.end(), below);
    if (it != keys.end() && it->compare(0, below.size(), below) == 0) return "name:ancestorIsFile";
  }
  return std::nullopt;
}

}  // namespace varnel2::launcher
