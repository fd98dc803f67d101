// What already occupies app\<new> when an update wants to put a version there, and how it is
// cleared: a complete version is taken as it is; anything else that is a plain file or folder is
// moved aside into staging, where the next clean-up deletes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

enum class CollisionKind { absent, unsupported, verifiedOrphan, moveAside };

struct Collision {
  CollisionKind kind = CollisionKind::absent;
  std::optional<std::string> path;  // the entry to move aside (moveAside only)
};

inline constexpr std::string_view kOrphanPrefix = "orphan-";
inline constexpr int kMoveAsideAttempts = 3;

// What app\<version> holds now. Throws when the disk cannot be read.
[[nodiscard]] Collision classifyCollision(UpdaterFs& fs, const UpdateLayout& layout,
                                          const std::string& version);

// Renames `path` to staging\orphan-<version>-<unique name>, with a fresh name on each of
// kMoveAsideAttempts attempts. None on success, else the detail text to log. Never throws.
[[nodiscard]] std::optional<std::string> moveAside(UpdaterFs& fs, const UpdateLayout& layout,
                                                   const std::string& version,
                                                   const std::string& path,
                                                   const std::function<std::string()>& uniqueName);

}  // namespace varnel2::launcher
