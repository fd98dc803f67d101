#include "disk/version_pruning.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/app_version.h"
#include "base/crash_point.h"
#include "base/update_paths.h"

namespace varnel2::launcher {

namespace {

// A retired version leaves app whole or not at all:
// 1. Nothing of it may be open or running (useOf). Share modes and the refusal of write access to
//    a running image hold on Windows and under Wine alike; under Wine this step alone keeps a
//    version in use whole, as Wine renames a folder even over open files.
// 2. It is renamed aside into staging in one step. Windows refuses to rename a folder while
//    anything below it is open or running, so a version taken into use after step 1 stays whole.
// 3. It is deleted there. Whatever cannot be deleted (under Wine, a file opened between steps 1
//    and 2) waits in staging for a later run's clean-up; app never holds half a version.
// Refusals in steps 1 and 2 are tried again after a pause while the pruning's allowance lasts.
void retireVersion(UpdaterFs& fs, Win32Facade& win32, const UpdateLayout& layout,
                   const std::string& name, const std::string& path,
                   const std::function<std::string()>& uniqueName,
                   const std::function<bool()>& pauseOnce) {
  const std::string stagingDir = normalizeWindowsPath(layout.stagingDir());
  if (isReparseTouched(stagingDir, win32)) return;
  std::optional<std::string> retired;
  do {
    if (fs.useOf(path) != EntryUse::free) continue;
    try {
      const std::string target =
          stagingDir + "\\" + std::string(kRetiredPrefix) + name + "-" + uniqueName();
      if (fs.kindOf(target) != FsEntryKind::absent) continue;
      if (fs.kindOf(stagingDir) == FsEntryKind::absent) fs.createDirectoryIfAbsent(stagingDir);
      fs.renameEntity(path, target);
      retired = target;
    } catch (...) {
    }
  } while (!retired && pauseOnce());
  if (!retired || !isDeletionAllowed(layout.installRoot, *retired) ||
      isReparseTouched(*retired, win32))
    return;
  try {
    fs.deleteEntity(*retired, true);
  } catch (...) {
  }
}

}  // namespace

void pruneRetiredVersions(UpdaterFs& fs, Win32Facade& win32, const UpdateLayout& layout,
                          const std::string& keepNew, const std::string& keepCurrent,
                          const PruningTools& tools) noexcept {
  std::vector<std::string> names;
  try {
    std::unique_ptr<NameCursor> cursor = fs.childNames(layout.appDir());
    while (std::optional<std::string> name = cursor->next()) names.push_back(std::move(*name));
  } catch (...) {
    return;
  }
  // One allowance of pauses for the whole pruning: versions in use cost about 3 s in all.
  std::size_t pausesTaken = 0;
  const std::function<bool()> pauseOnce = [&] {
    if (pausesTaken >= kRetryPauses.size()) return false;
    tools.pause(kRetryPauses[pausesTaken++]);
    return true;
  };
  for (const std::string& name : names) {
    if (name == keepNew || name == keepCurrent || !AppVersion::isCanonical(name)) continue;
    try {
      const std::string path = layout.versionDir(name);
      if (!isDeletionAllowed(layout.installRoot, path, name) || isReparseTouched(path, win32))
        continue;
      const FsEntryKind kind = fs.kindOf(path);
      if (kind == FsEntryKind::absent) continue;
      if (kind == FsEntryKind::directory) {
        retireVersion(fs, win32, layout, name, path, tools.uniqueName, pauseOnce);
        VARNEL2_CRASH_POINT("pruned-one");
        continue;
      }
      for (bool deleted = false; !deleted;) {
        try {
          fs.deleteEntity(path);
          deleted = true;
        } catch (...) {
          if (!pauseOnce()) throw;
        }
      }
      VARNEL2_CRASH_POINT("pruned-one");
    } catch (...) {
      // This entry stays; the others are still tried.
    }
  }
}

}  // namespace varnel2::launcher
