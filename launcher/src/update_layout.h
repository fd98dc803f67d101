// Every path below an install root, how the launcher finds that root from its own executable, and
// the read-only looks at the version directories it chooses from. Nothing here throws: a failing
// file system reads as a negative answer or as `unknown`.
#pragma once

#include <string>
#include <string_view>

namespace varnel2 {

// The install root and every path below it, each the root joined with the names shown.
struct UpdateLayout {
  std::string installRoot;

  std::string appDir() const;                                    // app
  std::string versionDir(std::string_view name) const;           // app\<name>
  std::string versionJsonPath(std::string_view name) const;      // app\<name>\version.json
  std::string appExePath(std::string_view name) const;           // app\<name>\varnel2.exe
  std::string launcherExePath() const;                           // varnel2-launcher.exe
  std::string flatAppExePath() const;                            // varnel2.exe (flat legacy install)
  std::string updaterDir() const;                                // updater
  std::string statePath() const;                                 // updater\state.json
  std::string statePathTmp() const;                              // updater\state.json.tmp
  std::string pointerPath() const;                               // updater\current.json
  std::string lockPath() const;                                  // updater\.lock
  std::string holdPath() const;                                  // updater\.update_hold
  std::string installIdPath() const;                             // updater\install-id
  std::string logPath() const;                                   // updater\update.log
  std::string stagingDir() const;                                // updater\staging
  std::string stagingVersionDir(std::string_view name) const;    // updater\staging\<name>

  friend bool operator==(const UpdateLayout&, const UpdateLayout&) = default;
};

}  // namespace varnel2
