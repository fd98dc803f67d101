// The pruning after a commit: every version folder in app but the new and the running one is
// retired, whole or not at all.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/win32_bindings.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

inline constexpr std::string_view kRetiredPrefix = "retired-";
inline constexpr int kCommitRenameAttempts = 4;
// Pauses after a refused rename or delete of the commit or the pruning: a scanner lets go of a
// fresh file within a second or two, and a version another app host runs is given up after about
// 3 s in all.
inline constexpr std::array<std::chrono::milliseconds, kCommitRenameAttempts - 1> kRetryPauses{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(1500)};

struct PruningTools {
  std::function<std::string()> uniqueName;               // names a retired folder in staging
  std::function<void(std::chrono::milliseconds)> pause;  // how a retry waits
};

// Retires every canonical version in app other than `keepNew` and `keepCurrent` that the deletion
// guard allows and no reparse point leads to; a plain file of that name is deleted. One allowance
// of kRetryPauses serves the whole pruning. What cannot be retired stays. Never throws.
void pruneRetiredVersions(UpdaterFs& fs, Win32Facade& win32, const UpdateLayout& layout,
                          const std::string& keepNew, const std::string& keepCurrent,
                          const PruningTools& tools) noexcept;

}  // namespace varnel2::launcher
