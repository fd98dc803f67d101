// The hold: "updater\.update_hold", written by hand or by tools, naming one version the launcher
// must not start from the pointer (while another good version exists) nor promote. The launcher
// only reads it. A file that is there but names no version counts as no hold, and the maintenance
// phase logs why (HOLD_UNREADABLE), once per run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_version.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

inline constexpr std::uint64_t kMaxHoldBytes = 256;

// What a hold file says: exactly one of the two is set.
struct HoldDocument {
  std::optional<AppVersion> version;
  // Why the file holds nothing: `tooLarge` (over 256 bytes), `encoding` (neither UTF-8, with or
  // without a byte-order mark, nor UTF-16LE with its byte-order mark, as PowerShell 5.1 writes),
  // `version` (not one canonical version), `unreadable` (the file could not be read).
  std::optional<std::string> defect;
};

// The version the bytes name once Unicode white space (the byte-order mark included) is trimmed
// from both ends.
[[nodiscard]] HoldDocument parseHoldDocument(std::string_view bytes);

// The hold file's content; nothing when there is no file.
[[nodiscard]] std::optional<HoldDocument> readHoldDocument(UpdaterFs& fs,
                                                           const UpdateLayout& layout) noexcept;

// The held version; no file and a file that names no version both read as no hold.
[[nodiscard]] std::optional<AppVersion> readHold(UpdaterFs& fs,
                                                 const UpdateLayout& layout) noexcept;

}  // namespace varnel2::launcher
