/*
 * Runs the jobs on one producer thread. Stored entries are handed out as slices of the archive,
 * and deflated ones are inflated into a pool of kPieces buffers shared with the writer through
 * mutex_, free_ and ready_. next() returns the writer's previous buffer to free_ before waiting,
 * so the producer blocks in takeBuffer once every buffer is queued or held. The destructor sets
 * stopping_, wakes both sides and joins; the producer checks stopping_ between pieces.
 */
#include "net/inflate_ahead.h"

namespace varnel2::launcher {

InflateAhead::InflateAhead(std::vector<Job> jobs) : jobs_(std::move(jobs)) {
  bool anyDeflated = false;
  for (const Job& j : jobs_) anyDeflated = anyDeflated || j.deflated;
  // Buffers are made only when some job is deflated: 8 × 256 KiB = 2 MiB, none for stored-only
  // lists.
  for (std::size_t i = 0; anyDeflated && i < kPieces; ++i) {
    buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes));
    free_.push_back(static_cast<int>(i));
  }
  thread_ = std::thread([this] { run(); });
}

InflateAhead::~InflateAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

InflateAhead::Piece InflateAhead::next() {
  std::unique_lock lock(mutex_);
  // The writer is done with the previous piece once it asks again; returning its buffer here lets
  // the producer reuse it.
  if (held_ >= 0) {
    free_.push_back(held_);
    held_ = -1;
    wake_.notify_all();
  }
  wake_.wait(lock, [this] { return finished_ || !ready_.empty(); });
  // Finished with nothing queued means past the last job or a failed producer; both give corrupt.
  if (ready_.empty()) return {Piece::corrupt};
  Slot slot = ready_.front();
  ready_.pop_front();
  held_ = slot.buffer;
  return slot.piece;
}

int InflateAhead::takeBuffer() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_ || !free_.empty(); });
  // Checked before free_, so a producer waiting for a buffer the writer will never return still
  // lets the destructor's join finish.
  if (stopping_) return -1;
  const int b = free_.back();
  free_.pop_back();
  return b;
}

void InflateAhead::publish(Slot slot) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(slot);
  }
  wake_.notify_all();
}

void InflateAhead::run() {
  try {
    produce();
  } catch (...) {
    // Out of memory for the queue: whatever the writer still asks for fails as corrupt.
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
}

void InflateAhead::produce() {
  for (const Job& job : jobs_) {
    if (!job.deflated) {
      // Stored bytes are handed out where they lie.
      for (std::size_t at = 0; at < job.data.size(); at += kStoredPieceBytes) {
        const ByteSpan piece =
            job.data.subspan(at, std::min(kStoredPieceBytes, job.data.size() - at));
        publish(
            {{Piece::bytes, piece.data(), piece.size(), crc32Update(0, piece.data(), piece.size())},
             -1});
        if (stopping()) return;
      }
      publish({{Piece::end}, -1});
      continue;
    }
    try {
      RawInflater inflater(job.data);
      for (;;) {
        const int b = takeBuffer();
        if (b < 0) return;
        std::size_t n = 0;
        try {
          // A throw ends only this job as corrupt; pieces published before it stay good, and the
          // loop goes on to the next job.
          n = inflater.read(buffers_[b].get(), kPieceBytes);
        } catch (...) {
          publish({{Piece::corrupt}, b});
          break;
        }
        if (n == 0) {
          publish({{Piece::end}, b});
          break;
        }
        publish({{Piece::bytes, buffers_[b].get(), n, crc32Update(0, buffers_[b].get(), n)}, b});
      }
    } catch (...) {
      publish({{Piece::corrupt}, -1});  // the inflater could not even start
    }
    // Checked after each job so a destructor called mid-list does not start inflating the next
    // entry.
    if (stopping()) return;
  }
}

bool InflateAhead::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace varnel2::launcher
