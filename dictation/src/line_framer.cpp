/*
 * Splits a byte stream that arrives over any number of feed calls into request lines for a
 * LineSink, and finish handles the unterminated tail. Bytes wait in pending_ until a line feed
 * arrives. complete then strips one CR and passes the line on, ignores it if empty, or reports it
 * too long. A partial line that outgrows kMaxPendingLine or memory is freed and discard_ is set,
 * so it gets one onTooLong when its line feed arrives.
 */
#include "line_framer.h"

#include <cstring>
#include <new>

namespace varnel2::dictation {

void LineFramer::complete(LineSink& sink) {
  // Stripping the CR first means a line of kMaxRequestLine bytes plus a CR is accepted.
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (pending_.size() > kMaxRequestLine) {
    sink.onTooLong();
  } else if (!pending_.empty()) {
    sink.onLine(pending_);
  }
}

void LineFramer::feed(const char* data, std::size_t size, LineSink& sink) {
  std::size_t start = 0;
  while (start <= size) {
    const void* hit = size > start ? std::memchr(data + start, '\n', size - start) : nullptr;
    if (!hit) break;
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (!discard_ && hold(data + start, lf - start)) {
      complete(sink);
    } else {
      sink.onTooLong();
    }
    pending_.clear();
    discard_ = false;
    start = lf + 1;
  }
  if (discard_ || !hold(data + start, size - start)) return;
  if (pending_.size() > kMaxPendingLine) drop();
}

void LineFramer::drop() {
  std::string().swap(pending_);  // give the memory back, not just the length
  discard_ = true;
}

bool LineFramer::hold(const char* data, std::size_t size) {
  try {
    pending_.append(data, size);
    return true;
  } catch (const std::bad_alloc&) {
    drop();  // a line the memory left cannot hold is answered like an over-long one
    return false;
  }
}

void LineFramer::finish(LineSink& sink) {
  if (!discard_ && !pending_.empty()) complete(sink);
  pending_.clear();
  discard_ = false;
}

}  // namespace varnel2::dictation
