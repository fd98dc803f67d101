// The hold: "updater\.update_hold", written by hand or by tools, naming one version the launcher
// must not start from the pointer (while another good version exists) nor promote. The launcher
// only reads it, and anything that is not exactly one version text counts as no hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app_version.h"
#include "update_layout.h"
#include "updater_fs.h"

namespace varnel2::launcher {

inline constexpr std::uint64_t kMaxHoldBytes = 256;

// None for no bytes, more than 256 bytes, malformed UTF-8, or anything but one canonical version
// once Unicode white space (the byte-order mark included) is trimmed from both ends.
[[nodiscard]] std::optional<AppVersion> parseHoldDocument(std::optional<std::string_view> bytes);

// The held version; every failure to read reads as no hold.
[[nodiscard]] std::optional<AppVersion> readHold(UpdaterFs& fs,
                                                 const UpdateLayout& layout) noexcept;

}  // namespace varnel2::launcher
