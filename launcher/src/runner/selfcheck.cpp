/*
 * Answers --selfcheck by reading the pointer, reconciling it through the store and checking that
 * the reconciled version has a complete directory. A missing pointer or any exception gives the
 * failure code.
 */
#include "runner/selfcheck.h"

#include "runner/update_config.h"

namespace varnel2::launcher {

int runSelfCheck(const UpdateLayout& layout, UpdateStore& store, UpdaterFs& fs) {
  try {
    const PointerSnapshot snapshot = store.readPointer();
    if (!snapshot.pointer) return kExitSelfCheckFailed;
    const CurrentPointer pointer = store.reconcile(*snapshot.pointer);
    return isCompleteVersionDir(fs, layout, pointer.version.toString()) ? kExitOk
                                                                        : kExitSelfCheckFailed;
  } catch (...) {
    return kExitSelfCheckFailed;
  }
}

}  // namespace varnel2::launcher
