/*
 * Builds every install path by joining names onto the root, finds the root from the launcher's own
 * executable path, and scans the app directory for candidate versions. boundedCandidateScan lists
 * the directory once, keeping canonical names sorted highest first. The Cursor filters them by
 * exclusion, skip list and completeness only as each is drawn. The completeness, launchability and
 * flat-exe checks catch any file-system failure and answer false or unknown.
 */
#include "disk/update_layout.h"

#include <algorithm>

#include "base/launcher_json.h"
#include "base/unicode_case.h"
#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

std::string join(std::string_view left, std::string_view right) {
  return joinWindowsPath(left, right);
}

}  // namespace

std::string UpdateLayout::appDir() const { return join(installRoot, "app"); }
std::string UpdateLayout::versionDir(std::string_view name) const { return join(appDir(), name); }
std::string UpdateLayout::versionJsonPath(std::string_view name) const {
  return join(versionDir(name), "version.json");
}
std::string UpdateLayout::appExePath(std::string_view name) const {
  return join(versionDir(name), "varnel2.exe");
}
std::string UpdateLayout::launcherExePath() const {
  return join(installRoot, "varnel2-launcher.exe");
}
std::string UpdateLayout::flatAppExePath() const { return join(installRoot, "varnel2.exe"); }
std::string UpdateLayout::updaterDir() const { return join(installRoot, "updater"); }
std::string UpdateLayout::statePath() const { return join(updaterDir(), "state.json"); }
std::string UpdateLayout::statePathTmp() const { return join(updaterDir(), "state.json.tmp"); }
std::string UpdateLayout::pointerPath() const { return join(updaterDir(), "current.json"); }
std::string UpdateLayout::lockPath() const { return join(updaterDir(), ".lock"); }
std::string UpdateLayout::holdPath() const { return join(updaterDir(), ".update_hold"); }
std::string UpdateLayout::installIdPath() const { return join(updaterDir(), "install-id"); }
std::string UpdateLayout::trustPath() const { return join(updaterDir(), "trust.json"); }
std::string UpdateLayout::keyChainPath() const { return join(updaterDir(), "keys.json"); }
std::string UpdateLayout::logPath() const { return join(updaterDir(), "update.log"); }
std::string UpdateLayout::stagingDir() const { return join(updaterDir(), "staging"); }
std::string UpdateLayout::stagingVersionDir(std::string_view name) const {
  return join(stagingDir(), name);
}

LauncherContext resolveLauncherContext(std::string_view exePath) {
  const std::vector<std::string> segments = pathSegmentsOf(exePath);
  const std::size_t n = segments.size();
  // Three segments suffice (app, version, file), which leaves an empty root. For
  // C:\Suite\app\1.4.2\x.exe the last three are dropped, giving C:\Suite. A non-canonical name
  // such as 1.04.2 falls through to the plain case.
  if (n >= 3 && AppVersion::isCanonical(segments[n - 2]) && toLowerFull(segments[n - 3]) == "app") {
    return {_renderInstallRoot({segments.begin(), segments.end() - 3}), true};
  }
  if (n == 0) return {_renderInstallRoot({}), false};
  return {_renderInstallRoot({segments.begin(), segments.end() - 1}), false};
}

std::string _renderInstallRoot(const std::vector<std::string>& segments) {
  if (segments.empty()) return {};
  if (segments.size() == 1) return segments.front() + "\\";
  std::string out = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) out += "\\" + segments[i];
  return out;
}

CandidateScan boundedCandidateScan(UpdaterFs& fs, const UpdateLayout& layout,
                                   const std::vector<AppVersion>& skipVersions,
                                   std::optional<std::string> exclude) {
  CandidateScan scan(fs, layout);
  scan.skipVersions_ = skipVersions;
  scan.exclude_ = std::move(exclude);
  std::vector<std::string> names;
  try {
    std::unique_ptr<NameCursor> listing = fs.childNames(layout.appDir());
    std::size_t examined = 0;
    while (std::optional<std::string> name = listing->next()) {
      // A name beyond the bound only tells that the bound was hit.
      if (examined == kMaxScannedAppEntries) {
        scan.truncated_ = true;
        break;
      }
      ++examined;
      if (AppVersion::isCanonical(*name)) {
        names.push_back(std::move(*name));
        // Set as soon as one canonical name is listed, before the skip list or exclusion filter
        // anything.
        scan.versionNamesSeen_ = Observation::yes;
      }
    }
  } catch (...) {
    // A listing that throws keeps the names gathered so far, but the observation becomes unknown
    // even if some were seen.
    scan.versionNamesSeen_ = Observation::unknown;
  }
  // Hitting the bound without a canonical name leaves doubt, since one may lie beyond it, so no
  // becomes unknown.
  if (scan.truncated_ && scan.versionNamesSeen_ == Observation::no)
    scan.versionNamesSeen_ = Observation::unknown;
  for (std::string& name : names) {
    // Each kept name is parsed for its numeric value so the sort is numeric: 1.10.0 ranks above
    // 1.9.9.
    if (std::optional<AppVersion> version = AppVersion::parse(name))
      scan.sorted_.emplace_back(*version, std::move(name));
  }
  std::sort(scan.sorted_.begin(), scan.sorted_.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  return scan;
}

std::optional<std::string> CandidateScan::Cursor::next() {
  const auto& all = scan_->sorted_;
  while (index_ < all.size()) {
    const auto& [version, name] = all[index_++];
    // Filters apply at draw time, so a candidate excluded by name or by version is skipped without
    // touching the file system.
    if (scan_->exclude_ && *scan_->exclude_ == name) continue;
    if (std::find(scan_->skipVersions_.begin(), scan_->skipVersions_.end(), version) !=
        scan_->skipVersions_.end()) {
      continue;
    }
    // Completeness is checked on each draw, so a directory that changed since the listing is
    // judged as it is now.
    if (isCompleteVersionDir(*scan_->fs_, scan_->layout_, name)) return name;
  }
  return std::nullopt;
}

std::vector<std::string> CandidateScan::allCandidates() const {
  std::vector<std::string> out;
  Cursor cursor = candidates();
  while (std::optional<std::string> name = cursor.next()) out.push_back(std::move(*name));
  return out;
}

bool isLaunchable(UpdaterFs& fs, const UpdateLayout& layout, std::string_view name) {
  try {
    return fs.kindOf(layout.appExePath(name)) == FsEntryKind::file;
  } catch (...) {
    return false;
  }
}

bool versionJsonNames(UpdaterFs& fs, const std::string& path, std::string_view version) {
  try {
    const std::optional<Bytes> bytes = fs.readCapped(path, kMaxVersionJsonBytes);
    // Over-long content is refused rather than parsed, whatever the capped read returned.
    if (!bytes || bytes->size() > kMaxVersionJsonBytes) return false;
    // The reader refuses malformed UTF-8 along with everything else that is not JSON.
    const std::optional<json::Value> root = json::parse(*bytes);
    if (!root || !root->asObject()) return false;
    const json::Value* member = root->member("version");
    const std::string* text = member ? member->asString() : nullptr;
    // Only an exact string match counts; a number, a differently cased key or a trailing space
    // fails.
    return text && *text == version;
  } catch (...) {
    return false;
  }
}

bool isCompleteVersionDir(UpdaterFs& fs, const UpdateLayout& layout, std::string_view name) {
  try {
    if (!AppVersion::isCanonical(name) || !isLaunchable(fs, layout, name)) return false;
    return versionJsonNames(fs, layout.versionJsonPath(name), name);
  } catch (...) {
    return false;
  }
}

Observation observeFlatLegacyExe(UpdaterFs& fs, const UpdateLayout& layout) {
  try {
    switch (fs.kindOf(layout.flatAppExePath())) {
      case FsEntryKind::file: return Observation::yes;
      case FsEntryKind::absent: return Observation::no;
      // A directory or any other entry kind is doubt rather than absence.
      default: return Observation::unknown;
    }
  } catch (...) {
    return Observation::unknown;
  }
}

}  // namespace varnel2::launcher
