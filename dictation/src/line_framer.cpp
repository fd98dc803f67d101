#include "line_framer.h"

#include <cstring>

namespace varnel2::dictation {

void LineFramer::complete(LineSink& sink) {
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
    if (discard_) {
      sink.onTooLong();
    } else {
      pending_.append(data + start, lf - start);
      complete(sink);
    }
    pending_.clear();
    discard_ = false;
    start = lf + 1;
  }
  if (discard_) return;
  pending_.append(data + start, size - start);
  if (pending_.size() > kMaxPendingLine) {
    std::string().swap(pending_);  // give the memory back, not just the length
    discard_ = true;
  }
}

void LineFramer::finish(LineSink& sink) {
  if (!discard_ && !pending_.empty()) complete(sink);
  pending_.clear();
  discard_ = false;
}

}  // namespace varnel2::dictation
