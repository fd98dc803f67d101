// The launcher's --selfcheck mode: is this install startable? A running launcher asks a candidate
// copy of itself this before it promotes that copy to the install root.
#pragma once

#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

// 0 when the pointer is valid and names a complete version directory, else 1. Reads only: no
// log, no lock, no file created; every failure gives 1.
int runSelfCheck(const UpdateLayout& layout, UpdateStore& store, UpdaterFs& fs);

}  // namespace varnel2::launcher
