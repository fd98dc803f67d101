// Every path below an install root, how the launcher finds that root from its own executable, and
// the read-only looks at the version directories it chooses from. Nothing here throws: a failing
// file system reads as a negative answer or as `unknown`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_version.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

// The install root and every path below it, each the root joined with the names shown.
struct UpdateLayout {
  std::string installRoot;

  std::string appDir() const;                                  // app
  std::string versionDir(std::string_view name) const;         // app\<name>
  std::string versionJsonPath(std::string_view name) const;    // app\<name>\version.json
  std::string appExePath(std::string_view name) const;         // app\<name>\varnel2.exe
  std::string launcherExePath() const;                         // varnel2-launcher.exe
  std::string flatAppExePath() const;                          // varnel2.exe (flat legacy install)
  std::string updaterDir() const;                              // updater
  std::string statePath() const;                               // updater\state.json
  std::string statePathTmp() const;                            // updater\state.json.tmp
  std::string pointerPath() const;                             // updater\current.json
  std::string lockPath() const;                                // updater\.lock
  std::string holdPath() const;                                // updater\.update_hold
  std::string installIdPath() const;                           // updater\install-id
  std::string trustPath() const;                               // updater\trust.json
  std::string keyChainPath() const;                            // updater\keys.json
  std::string logPath() const;                                 // updater\update.log
  std::string stagingDir() const;                              // updater\staging
  std::string stagingVersionDir(std::string_view name) const;  // updater\staging\<name>

  friend bool operator==(const UpdateLayout&, const UpdateLayout&) = default;
};

// A fact a failing file system may hide.
enum class Observation { yes, no, unknown };

struct LauncherContext {
  std::string installRoot;
  bool runsFromVersionDir = false;  // the executable lies directly in app\<version> of that root
  friend bool operator==(const LauncherContext&, const LauncherContext&) = default;
};

// The root a launcher belongs to, from the fully resolved path of its executable: the folder above
// "app\<version>" when it runs from a version directory ("app" in any case), else its own folder.
// The root is not checked here; the install-root guard decides later whether updates may touch it.
LauncherContext resolveLauncherContext(std::string_view exePath);
// Segments back to a root: none gives "", one a drive root with its backslash ("C:\"), more the
// segments joined by single backslashes.
std::string _renderInstallRoot(const std::vector<std::string>& segments);

// At most this many entries of the app directory are examined per scan.
inline constexpr std::size_t kMaxScannedAppEntries = 4096;
inline constexpr std::uint64_t kMaxVersionJsonBytes = 4096;

// The installed versions found by one look at the app directory, best first. The listing happens
// when the scan is made; each complete-directory check happens only when a candidate is drawn, and
// every pass over the candidates checks again.
class CandidateScan {
 public:
  class Cursor {
   public:
    // The next complete version directory's name, or none.
    [[nodiscard]] std::optional<std::string> next();

   private:
    friend class CandidateScan;
    // Its own copy of the scan, so a cursor stays valid when the scan it came from is gone.
    explicit Cursor(std::shared_ptr<const CandidateScan> scan) : scan_(std::move(scan)) {}
    std::shared_ptr<const CandidateScan> scan_;
    std::size_t index_ = 0;
  };

  bool truncated() const { return truncated_; }
  // Whether the directory held a canonical version name at all, before any filtering.
  Observation versionNamesSeen() const { return versionNamesSeen_; }
  // A new pass over the candidates.
  Cursor candidates() const { return Cursor(std::make_shared<const CandidateScan>(*this)); }
  // Every candidate at once (checks them all).
  std::vector<std::string> allCandidates() const;

 private:
  friend CandidateScan boundedCandidateScan(UpdaterFs&, const UpdateLayout&,
                                            const std::vector<AppVersion>&,
                                            std::optional<std::string>);
  CandidateScan(UpdaterFs& fs, UpdateLayout layout) : fs_(&fs), layout_(std::move(layout)) {}

  UpdaterFs* fs_;
  UpdateLayout layout_;
  std::vector<std::pair<AppVersion, std::string>> sorted_;  // highest first
  std::vector<AppVersion> skipVersions_;
  std::optional<std::string> exclude_;
  bool truncated_ = false;
  Observation versionNamesSeen_ = Observation::no;
};

// Scans app\ for version directories: skipVersions (the failed ones) and exclude (the pointer's
// version) are left out of the candidates but still count as names seen.
CandidateScan boundedCandidateScan(UpdaterFs& fs, const UpdateLayout& layout,
                                   const std::vector<AppVersion>& skipVersions,
                                   std::optional<std::string> exclude = std::nullopt);

// A canonical name whose app host is a regular file and whose version.json (at most 4096 bytes,
// strict UTF-8, a JSON object) names exactly this version.
bool isCompleteVersionDir(UpdaterFs& fs, const UpdateLayout& layout, std::string_view name);
// Whether the version.json at path (at most 4096 bytes, strict UTF-8, a JSON object) names exactly
// this version in its "version" member.
bool versionJsonNames(UpdaterFs& fs, const std::string& path, std::string_view version);
// The version's app host is a regular file (links followed).
bool isLaunchable(UpdaterFs& fs, const UpdateLayout& layout, std::string_view name);
// Whether the root holds a flat legacy app host: a file gives yes, nothing gives no, anything else
// (a directory, an odd entry, a failure) unknown.
[[nodiscard]] Observation observeFlatLegacyExe(UpdaterFs& fs, const UpdateLayout& layout);

}  // namespace varnel2::launcher
