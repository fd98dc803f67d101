// The launcher's --selfcheck mode: is this install startable? A running launcher asks a candidate
// copy of itself this before it promotes that copy to the install root.
#pragma once

#include "update_layout.h"
#include "update_store.h"
#include "updater_fs.h"

namespace varnel2::launcher {

// 0 when the pointer is valid and names a complete version directory, else 1. Reads only: no
// log, no lock, no file created; every failure gives 1.
int runSelfCheck(const UpdateLayout& layout, UpdateStore& store, UpdaterFs& fs);

}  // namespace varnel2::launcher
