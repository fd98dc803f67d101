// Whether this launcher may maintain its install. A machine-wide install (under Program Files) is
// kept current by a task that runs as the system; the users who start it can only read it, so
// their launchers start the app and leave everything else alone: no lock, no network, no write.
#pragma once

#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

// Whether this process may write what the maintenance phase opens first: the updater lock file
// (for reading and writing, when it exists) and the updater folder (or, before that folder
// exists, the install root) to add entries to. `no` when the access check refuses any of them,
// `yes` when it grants all, `unknown` otherwise. Asks the access check only; writes nothing.
[[nodiscard]] Observation observeInstallWritable(UpdaterFs& fs, const UpdateLayout& layout);

enum class Maintenance {
  run,              // the maintenance phase runs
  updatesDisabled,  // the install-root guard refused the root, or a link leads to the updater
  readOnlyInstall,  // this user cannot write the install: it belongs to the system's task
};

// What follows phase A. A write check that cannot tell keeps the maintenance phase: that phase
// meets every failure on its own, as it always has; only a refusal of access skips it.
[[nodiscard]] Maintenance chooseMaintenance(bool updatesDisabled, Observation installWritable);

}  // namespace varnel2::launcher
