/*
 * Draws unbiased bounded integers from any byte source, and supplies the getrandom-backed source
 * for builds other than Windows.
 */
#include "net/secure_random.h"

#include <stdexcept>

#ifndef _WIN32
#include <cerrno>
#include <sys/random.h>
#endif

namespace varnel2::launcher {

std::uint32_t SecureRandom::below(std::uint32_t bound) {
  if (bound == 0) throw std::invalid_argument("SecureRandom::below: bound 0");
  // Reject the top partial block so every result is equally likely.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint8_t b[4];
    fill(b, sizeof b);
    const std::uint32_t v = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                            std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    if (v < limit) return v % bound;
  }
}

#ifndef _WIN32
void SystemRandom::fill(std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // getrandom may return fewer bytes than asked, so the loop continues from done; EINTR is
    // retried.
    const ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<std::size_t>(n);
  }
}
#endif

}  // namespace varnel2::launcher
