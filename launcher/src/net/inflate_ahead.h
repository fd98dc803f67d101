// The contents of an archive's file entries, decompressed on a second thread ahead of the thread
// that writes them out, so that inflating one stretch and writing the one before overlap. The
// writer takes the pieces strictly in order and can stop at any point; nothing is decompressed
// further than a few pieces ahead of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/zip_reader.h"

namespace varnel2::launcher {

class InflateAhead {
 public:
  struct Job {
    ByteSpan data;  // the entry's data in the archive
    bool deflated;  // raw deflate; otherwise stored as is
  };
  struct Piece {
    enum Kind { bytes, end, corrupt };
    Kind kind = end;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t crc = 0;  // CRC-32 of the bytes, worked out on the second thread too
  };

  // jobs: in the order the writer takes them; the spans must outlive this object.
  explicit InflateAhead(std::vector<Job> jobs);
  ~InflateAhead();
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // The next piece of the current job: bytes, then end, or corrupt (the deflate data are bad;
  // the job's earlier bytes were good). After end or corrupt the next call starts the next job.
  // A piece's bytes stay valid until the following call. Asking past the last job gives corrupt.
  [[nodiscard]] Piece next();

 private:
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  static constexpr std::size_t kPieces = 8;
  static constexpr std::size_t kStoredPieceBytes = 1024 * 1024;

  struct Slot {
    Piece piece;
    int buffer = -1;  // the buffer it occupies, or -1 for bytes in the archive
  };

  void run();
  void produce();
  bool stopping();
  int takeBuffer();  // -1 once stopping
  void publish(Slot slot);

  std::vector<Job> jobs_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> free_;
  std::deque<Slot> ready_;
  int held_ = -1;  // buffer of the piece the writer holds
  bool stopping_ = false;
  bool finished_ = false;  // every job is handed over (or the thread failed)
  std::thread thread_;
};

}  // namespace varnel2::launcher
