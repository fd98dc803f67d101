// One-time start of the cryptography library. Every module that uses it calls this first; the
// launcher keeps no secrets in memory, so libgcrypt's secure memory stays off.
#pragma once

namespace varnel2::launcher {

// Starts libgcrypt once per process (thread-safe). False when the linked library is older than
// the headers the launcher was built with; callers then treat every check as failed.
bool ensureCryptoReady();

}  // namespace varnel2::launcher
