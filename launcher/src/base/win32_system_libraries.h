// System libraries other than KERNEL32 and the C runtime are bound when the launcher first calls
// one of their functions, and only ever from the system folder. The app host is started before
// anything needs them, so loading them at process start would only delay it; and a DLL of the same
// name planted beside the launcher (a downloads folder, a writable install) must never be loaded.
#pragma once

#include <stdexcept>

namespace varnel2::launcher {

// A call reached a function the system folder's library does not have (or the library itself is
// missing there). Raised at the call site, so it ends that step like any other unexpected error.
class MissingSystemFunction : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the system folder the only place this process loads libraries from by name, for every
// later load (including those made inside the static libraries). First thing the program does.
// Should the system refuse, the binder's own loads still look in the system folder only.
void restrictLibraryLoadsToSystemFolder();

// Loads a library by file name from the system folder only; nullptr when it is not there.
[[nodiscard]] void* loadSystemLibrary(const wchar_t* fileName);

}  // namespace varnel2::launcher
