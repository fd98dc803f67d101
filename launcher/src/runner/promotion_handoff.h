// Promotion handed from the root launcher to the pointed version's copy.
//
// A running program's file cannot be replaced, so the root launcher (the one every shortcut, the
// app host's hand-off and a scheduled task start) never promotes itself; and nothing users start
// runs a version's copy. So when a maintenance phase of the root launcher finds the pointed
// version's launcher different from the root's, it starts that copy detached with the
// promotion-only switch, naming itself. The copy waits (bounded) for the root launcher's process
// to end, takes the updater lock and runs the ordinary promotion of a launcher that runs from its
// version folder: self-check, swap files, one final rename. That procedure already converges from
// any interruption and retries "rootLocked" at the next maintenance phase, so the hand-off adds
// no state of its own: a copy that never runs, is killed, or meets the root launcher started
// again just leaves the root as it was, and the next maintenance phase hands off again. At most
// one copy is started per maintenance phase, none when the two launchers are equal, and the copy
// itself never hands off, so nothing loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/updater_fs.h"

namespace varnel2::launcher {

// A process named so that a reused process id is never taken for it: its id and its creation
// time in FILETIME units.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t createdAt = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The promotion-only switch, followed by "<pid>:<creation time>" of the launcher that started
// the run. It is the launcher's own and never reaches the app host.
inline constexpr std::string_view kPromoteSwitch = "--promote-launcher=";

// How long a promotion-only run waits for the launcher that started it. That launcher ends once
// the app host's keep-alive (30 s from the host's start) has run out; a wait that runs out first
// still goes on, and the final rename then says "rootLocked".
inline constexpr std::chrono::milliseconds kPromoterParentWait{120000};

// The one argument that starts a promotion-only run on behalf of `starter`.
[[nodiscard]] std::string promoteArgument(const ProcessIdentity& starter);

// The launcher an argument that begins with kPromoteSwitch names; none when what follows the
// switch is not "<pid>:<creation time>" in plain decimal within range.
[[nodiscard]] std::optional<ProcessIdentity> parsePromoteArgument(std::string_view argument);

// Whether a launcher image takes the promotion-only switch. A launcher built before the switch
// existed would pass it on to a second app host, so it is never started with it: only an image
// that carries the marker text this module defines is.
[[nodiscard]] bool takesPromotionHandOff(const Bytes& image);

}  // namespace varnel2::launcher
