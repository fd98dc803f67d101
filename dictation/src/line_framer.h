// Splits the worker's standard input into request lines with a hard length limit, without ever
// holding more than one over-long line's worth of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel2::dictation {

// Longest accepted line, without its line feed and one carriage return before it.
inline constexpr std::size_t kMaxRequestLine = 4194304;
// A partial line above this size is dropped up to its line feed (the extra byte lets a line of
// exactly kMaxRequestLine bytes plus a carriage return through).
inline constexpr std::size_t kMaxPendingLine = kMaxRequestLine + 1;

class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void onLine(std::string_view line) = 0;  // never empty, no line ending
  virtual void onTooLong() = 0;                    // one call per over-long line
};

class LineFramer {
 public:
  // Feeds one block read from the input.
  void feed(const char* data, std::size_t size, LineSink& sink);
  // End of input: a final line without line feed is still delivered.
  void finish(LineSink& sink);

  bool discarding() const { return discard_; }
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  void complete(LineSink& sink);
  // Appends to the pending line; false (and the line dropped) when its memory cannot be had.
  bool hold(const char* data, std::size_t size);
  void drop();

  std::string pending_;
  bool discard_ = false;
};

}  // namespace varnel2::dictation
