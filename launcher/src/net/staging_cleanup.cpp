#include "net/staging_cleanup.h"

#include <string>
#include <vector>

#include "base/app_version.h"
#include "base/update_paths.h"
#include "net/kept_partial.h"

namespace varnel2::launcher {

void cleanStagingArea(UpdaterFs& fs, Win32Facade& win32, const UpdateLayout& layout) noexcept {
  std::string staging;
  std::vector<std::string> names;
  try {
    staging = normalizeWindowsPath(layout.stagingDir());
    auto cursor = fs.childNames(staging);
    while (auto name = cursor->next()) names.push_back(std::move(*name));
  } catch (...) {
    // A listing that broke off: what was listed is still cleaned.
  }
  bool partialKept = false;
  for (const std::string& name : names) {
    try {
      const std::string p = staging + "\\" + name;
      if (!isDeletionAllowed(layout.installRoot, p)) continue;
      if (hasReparsePointAncestor(p, win32)) continue;
      // One download's partial payload, or the entries it staged from a signed file list, stay
      // for the next attempt to continue.
      if (!partialKept && AppVersion::isCanonical(name) &&
          (readKeptPartial(fs, p) || readKeptFileList(fs, p))) {
        tidyKeptPartial(fs, p);
        partialKept = true;
        continue;
      }
      switch (fs.kindOf(p)) {
        case FsEntryKind::absent: break;
        case FsEntryKind::directory: fs.deleteEntity(p, true); break;
        default: fs.deleteEntity(p, false); break;
      }
    } catch (...) {
      // This entry stays for a later run; the others are still tried.
    }
  }
}

}  // namespace varnel2::launcher
