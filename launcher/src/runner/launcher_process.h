// The ways the launcher starts programs: the app host and a promotion-only copy of the launcher
// detached, and a candidate launcher as an ordinary child whose exit code it waits for; and how a
// promotion-only run waits for the launcher that started it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runner/promotion_handoff.h"

namespace varnel2::launcher {

// Starts `executable` detached: no console, no inherited handles, the launcher's environment,
// `workingDirectory` as its directory, and a command line that splits back into exactly
// `arguments`. Returns once the process exists; throws std::system_error when the start is refused.
void startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& workingDirectory);

// Runs `executable` with `arguments` as a child, reads and discards its standard output and
// error, and returns its exit code. A child still running `limit` after its creation is killed
// and none is returned. Throws std::system_error when it cannot be started.
[[nodiscard]] std::optional<int> runChildWithLimit(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit);

// This process as a promotion-only argument names it: its id and creation time.
[[nodiscard]] ProcessIdentity currentProcessIdentity();

// Returns once the process `who` names has ended, or after `limit` at the latest. A process that
// cannot be opened, or whose id now belongs to a process created at another time, has ended.
void waitForProcessEnd(const ProcessIdentity& who, std::chrono::milliseconds limit);

}  // namespace varnel2::launcher
