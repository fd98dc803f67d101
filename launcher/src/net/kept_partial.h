// The partial payload a cut download leaves in its version's staging directory: the part itself
// and the binding document beside it. Staging clean-up keeps one such directory and nothing else
// in it; everything else in staging goes.
#pragma once

#include <optional>
#include <string>

#include "disk/updater_fs.h"
#include "net/delta_plan.h"
#include "net/payload_resume.h"

namespace varnel2::launcher {

// The partial file's name inside a version's staging directory.
inline constexpr std::string_view kPartialPayloadName = "payload.zip.part";

// The binding of the partial payload in `dir`, when the directory holds a part file and a valid
// binding; none otherwise (also when the disk cannot be read).
[[nodiscard]] std::optional<ResumeBinding> readKeptPartial(UpdaterFs& fs, const std::string& dir);

// The folder inside a version's staging directory that receives the version's tree.
inline constexpr std::string_view kStagedTreeName = "unpacked";

// The binding of the entries a cut run staged from a signed file list into `dir`'s tree (see
// net/delta_plan.h); none when there is no valid one (also when the disk cannot be read).
[[nodiscard]] std::optional<DeltaBinding> readKeptFileList(UpdaterFs& fs, const std::string& dir);

// Deletes every entry of `dir` but the part and its binding, and, under a valid file-list
// binding, that binding and the staged tree; an entry that cannot be deleted is
// left and the others are still tried. Never throws.
void tidyKeptPartial(UpdaterFs& fs, const std::string& dir) noexcept;

}  // namespace varnel2::launcher
