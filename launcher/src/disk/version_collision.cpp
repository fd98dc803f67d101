/*
 * Decides what to do with whatever already sits at a version's directory and, when it must go,
 * renames it into the staging folder under a fresh orphan name. classifyCollision maps the entry
 * kind: nothing there means absent, a complete version directory is a verified orphan, an
 * incomplete directory or a file is moved aside, and any other kind is unsupported. moveAside
 * tries up to kMoveAsideAttempts unique names and returns none on success or a defect text when
 * all of them fail.
 */
#include "disk/version_collision.h"

#include "base/update_paths.h"

namespace varnel2::launcher {

Collision classifyCollision(UpdaterFs& fs, const UpdateLayout& layout, const std::string& version) {
  const std::string path = layout.versionDir(version);
  switch (fs.kindOf(path)) {
    case FsEntryKind::absent: return {CollisionKind::absent, std::nullopt};
    case FsEntryKind::other: return {CollisionKind::unsupported, std::nullopt};
    case FsEntryKind::directory:
      if (isCompleteVersionDir(fs, layout, version))
        return {CollisionKind::verifiedOrphan, std::nullopt};
      return {CollisionKind::moveAside, path};
    case FsEntryKind::file: return {CollisionKind::moveAside, path};
  }
  // Reached only for a value outside the listed kinds.
  return {CollisionKind::unsupported, std::nullopt};
}

std::optional<std::string> moveAside(UpdaterFs& fs, const UpdateLayout& layout,
                                     const std::string& version, const std::string& path,
                                     const std::function<std::string()>& uniqueName) {
  const std::string stagingDir = normalizeWindowsPath(layout.stagingDir());
  for (int attempt = 0; attempt < kMoveAsideAttempts; ++attempt) {
    try {
      const std::string target =
          stagingDir + "\\" + std::string(kOrphanPrefix) + version + "-" + uniqueName();
      // A taken name still uses up one of the attempts.
      if (fs.kindOf(target) != FsEntryKind::absent) continue;
      // Creates staging only when it is absent, right before the rename that needs it as a parent.
      if (fs.kindOf(stagingDir) == FsEntryKind::absent) fs.createDirectoryIfAbsent(stagingDir);
      fs.renameEntity(path, target);
      return std::nullopt;
    } catch (...) {
      // The next attempt takes another name.
    }
  }
  // Every attempt met a taken name or threw.
  return "collision=orphanNameExhausted";
}

}  // namespace varnel2::launcher
