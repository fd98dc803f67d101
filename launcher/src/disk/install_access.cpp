/*
 * Decides whether this launcher may maintain its install. One function asks the file system's
 * access check about the lock file and the updater folder (or the root). A second turns that
 * answer and the updates-disabled flag into the maintenance choice.
 */
#include "disk/install_access.h"

#include <string>
#include <vector>

namespace varnel2::launcher {

Observation observeInstallWritable(UpdaterFs& fs, const UpdateLayout& layout) {
  std::vector<std::string> asked;
  if (fs.kindOf(layout.lockPath()) == FsEntryKind::file) asked.push_back(layout.lockPath());
  asked.push_back(fs.kindOf(layout.updaterDir()) == FsEntryKind::directory ? layout.updaterDir()
                                                                           : layout.installRoot);
  Observation seen = Observation::yes;
  for (const std::string& path : asked) {
    switch (fs.writeAccess(path)) {
      // One refusal settles the answer, so no later path is asked.
      case WriteAccess::denied: return Observation::no;
      case WriteAccess::unknown: seen = Observation::unknown; break;
      case WriteAccess::granted: break;
    }
  }
  return seen;
}

Maintenance chooseMaintenance(bool updatesDisabled, Observation installWritable) {
  if (updatesDisabled) return Maintenance::updatesDisabled;
  return installWritable == Observation::no ? Maintenance::readOnlyInstall : Maintenance::run;
}

}  // namespace varnel2::launcher
