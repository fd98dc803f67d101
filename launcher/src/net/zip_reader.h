// A strict reader of ZIP archives held in memory: the end-of-central-directory record (with its
// ZIP64 forms), every central directory entry with ZIP64 values applied and the name its local
// header carries, and raw-deflate decompression into a caller's sink. Anything inconsistent is
// refused rather than repaired; what an entry may contain is judged by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel2::launcher {

using ByteSpan = std::span<const std::uint8_t>;

struct ZipEntry {
  std::uint16_t flags = 0;   // general-purpose bit flags
  std::uint16_t method = 0;  // compression method
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;    // ZIP64 value applied
  std::uint64_t uncompressedSize = 0;  // ZIP64 value applied
  std::uint32_t externalAttributes = 0;
  std::uint64_t localHeaderOffset = 0;  // ZIP64 value applied
  std::string name;                     // bytes as stored
  std::optional<std::string>
      localName;  // the local header's name; none when that header is unreadable
};

struct ZipDirectory {
  std::vector<ZipEntry> entries;     // in central directory order
  std::optional<std::string> error;  // set when the directory cannot be decoded; entries then empty
  bool tooManyEntries = false;       // the error is a declared entry count above the caller's limit
};

// Decodes the central directory of a whole archive. The declared entry count is held against
// maxEntries, and the directory's size against the count, before anything is reserved or
// decoded. Never throws for any input.
ZipDirectory readZipDirectory(ByteSpan archive, std::uint64_t maxEntries);

// The sizes a local file header declares, as stored (32-bit; all ones for ZIP64 entries).
struct LocalSizes {
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint64_t headerLength = 0;  // 30 + name length + extra-field length
};

// The local header at offset, or none unless it is complete, carries the local-header signature
// and its data (compressed size) end within the archive.
[[nodiscard]] std::optional<LocalSizes> readLocalHeaderSizes(ByteSpan archive,
                                                             std::uint64_t offset);

// Corrupt or truncated deflate data, or data after the end of the stream.
class ZipDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decompresses raw deflate data, handing the output to sink piece by piece (at most 256 KiB at a
// time). Throws ZipDataError for bad data; whatever sink throws passes through.
void inflateRaw(ByteSpan compressed,
                const std::function<void(const std::uint8_t*, std::size_t)>& sink);

// The same decompression pulled piece by piece into the caller's buffers. Bytes decompressed
// before a fault are handed out first; the read after them throws ZipDataError.
class RawInflater {
 public:
  explicit RawInflater(ByteSpan compressed);
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Fills out with up to size bytes; returns how many, and 0 only once the stream has ended.
  [[nodiscard]] std::size_t read(std::uint8_t* out, std::size_t size);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  ByteSpan compressed_;
  std::size_t fed_ = 0;
  bool ended_ = false;
  std::optional<std::string> fault_;  // raised by the next read
};

// The running CRC-32 of ZIP (ISO-HDLC), continued over more bytes.
std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// The CRC-32 of two stretches one after the other, from the CRC-32 of each and the second's length
// (below 2 GiB).
inline constexpr std::uint64_t kCrc32CombineMax = 0x7FFFFFFF;
[[nodiscard]] std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second,
                                         std::uint64_t secondSize);

}  // namespace varnel2::launcher
