// The partial payload a cut download leaves in its version's staging directory: the part itself
// and the binding document beside it. Staging clean-up keeps one such directory and nothing else
// in it; everything else in staging goes.
#pragma once

#include <optional>
#include <string>

#include "disk/updater_fs.h"
#include "net/payload_resume.h"

namespace varnel2::launcher {

// The partial file's name inside a version's staging directory.
inline constexpr std::string_view kPartialPayloadName = "payload.zip.part";

// The binding of the partial payload in `dir`, when the directory holds a part file and a valid
// binding; none otherwise (also when the disk cannot be read).
[[nodiscard]] std::optional<ResumeBinding> readKeptPartial(UpdaterFs& fs, const std::string& dir);

// Deletes every entry of `dir` but the part and its binding; an entry that cannot be deleted is
// left and the others are still tried. Never throws.
void tidyKeptPartial(UpdaterFs& fs, const std::string& dir) noexcept;

}  // namespace varnel2::launcher
