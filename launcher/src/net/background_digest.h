// SHA-256 of a buffer while it is being filled: a second thread hashes each piece as soon as it
// has arrived, so reading a large file and hashing it overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "trust/sha256.h"

namespace varnel2::launcher {

class BackgroundDigest {
 public:
  // base: the start of the buffer; it must stay valid and its filled part unchanged until
  // finishHex returns or the object is gone.
  explicit BackgroundDigest(const std::uint8_t* base);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // The first `filled` bytes are in place (never less than before).
  void filledTo(std::size_t filled);
  // Waits for every filled byte to be hashed; the lower-case hexadecimal digest.
  [[nodiscard]] std::string finishHex();

 private:
  void run();

  const std::uint8_t* base_;
  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t filled_ = 0;
  bool closing_ = false;
  bool abandoned_ = false;  // gone without a result: stop at once
  std::thread thread_;
};

}  // namespace varnel2::launcher
