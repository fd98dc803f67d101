// The launcher's one source of unpredictable numbers: the operating system's CSPRNG
// (BCryptGenRandom on Windows, getrandom elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel2::launcher {

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  // Fills the buffer with secure random bytes; throws std::runtime_error when the source fails.
  virtual void fill(std::uint8_t* bytes, std::size_t count) = 0;
  // A uniformly drawn integer 0 <= r < bound (bound > 0), without modulo bias.
  std::uint32_t below(std::uint32_t bound);
};

class SystemRandom final : public SecureRandom {
 public:
  void fill(std::uint8_t* bytes, std::size_t count) override;
};

}  // namespace varnel2::launcher
