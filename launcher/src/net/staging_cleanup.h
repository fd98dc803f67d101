// The clean-up of the staging area at the start of each maintenance phase: whatever an earlier
// run left there (a cut extraction, versions moved aside or retired, a torn swap) goes, except one
// download's partial payload, which the next attempt continues.
#pragma once

#include "base/win32_bindings.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

// Deletes every entry of the staging directory that the deletion guard allows and no reparse
// point leads to, keeping the first version directory that holds a bound partial payload or a
// file-list binding (tidied down to the part and the staged tree). An entry that cannot be deleted
// stays for a later run; a listing that breaks off still cleans what was listed. Never throws.
void cleanStagingArea(UpdaterFs& fs, Win32Facade& win32, const UpdateLayout& layout) noexcept;

}  // namespace varnel2::launcher
