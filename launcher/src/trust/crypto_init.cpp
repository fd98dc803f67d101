/*
 * Initializes libgcrypt once per process and caches the result, so later calls return the first
 * outcome without touching the library again.
 */
#include "trust/crypto_init.h"

#include <gcrypt.h>

namespace varnel2::launcher {

bool ensureCryptoReady() {
  static const bool ready = [] {
    // If other code already finished initialization, keep its setup rather than reconfiguring.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace varnel2::launcher
