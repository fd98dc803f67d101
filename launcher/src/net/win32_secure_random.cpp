#include <windows.h>
#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "net/secure_random.h"

namespace varnel2::launcher {

void SystemRandom::fill(std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(count, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("BCryptGenRandom failed");
    }
    bytes += chunk;
    count -= chunk;
  }
}

}  // namespace varnel2::launcher
