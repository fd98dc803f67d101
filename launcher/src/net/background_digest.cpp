/*
 * Hashes a growing buffer on its own thread. filledTo raises the filled mark and wakes the thread,
 * which hashes the new bytes with the lock released. finishHex sets closing and joins once every
 * filled byte is hashed, then reads the digest. The destructor also sets abandoned, so the thread
 * stops without hashing the rest.
 */
#include "net/background_digest.h"

namespace varnel2::launcher {

BackgroundDigest::BackgroundDigest(const std::uint8_t* base)
    : base_(base), thread_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandoned_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::filledTo(std::size_t filled) {
  {
    std::lock_guard lock(mutex_);
    filled_ = std::max(filled_, filled);
  }
  wake_.notify_all();
}

std::string BackgroundDigest::finishHex() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
  return digest_.finishHex();
}

void BackgroundDigest::run() {
  std::size_t hashed = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || filled_ > hashed; });
    const std::size_t upTo = filled_;
    // abandoned_ stops the loop even with bytes left. On plain closing it goes on until hashed
    // catches up with filled_.
    if (abandoned_ || upTo == hashed) return;  // closing, and everything is hashed
    // Hashing runs unlocked so filledTo never waits on it. This is why bytes below filled_ must
    // stay unchanged.
    lock.unlock();
    digest_.update(std::span<const std::uint8_t>(base_ + hashed, upTo - hashed));
    hashed = upTo;
    lock.lock();
  }
}

}  // namespace varnel2::launcher
