// Which library log messages reach standard error: warnings and errors, with their
// continuation pieces; debug and information messages are dropped.
#pragma once

namespace varnel2::dictation {

inline constexpr int kLogContinuation = 5;
inline constexpr int kLogWarning = 3;

// `lastLevel` is the level of the latest message that was not a continuation (0 at start).
inline bool LibraryLogPasses(int level, int& lastLevel) {
  if (level == kLogContinuation) {
    level = lastLevel;
  } else {
    lastLevel = level;
  }
  return level >= kLogWarning && level != kLogContinuation;
}

}  // namespace varnel2::dictation
