/*
 * Builds a ZIP archive in memory: each added entry appends its local header and data to out_ at
 * once and queues a CentralEntry. finish then writes the central directory from that queue,
 * followed by the end record. Sizes and CRC are known before a header is written, so no data
 * descriptors are needed. Every count, length and offset is checked to fit its 16- or 32-bit
 * field, and a length_error is thrown otherwise. finish hands out_ over by move and clears the
 * queue.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace varnel2::publish {
namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersionNeeded = 20;
// High byte 3 marks Unix as the host, so readers take the file type from the high half of the
// external attributes; low byte 20 means version 2.0.
constexpr std::uint16_t kVersionMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
// 1980-01-01 00:00: a fixed time stamp, so the same tree always packs to the same bytes.
constexpr std::uint16_t kDosTime = 0;
// A DOS date packs year minus 1980 from bit 9, the month in bits 5 to 8 and the day in bits 0 to
// 4, so this is year 0, month 1, day 1.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// The Unix mode sits in the high 16 bits of the external attributes: octal 0040755 is a directory
// with mode 755, and 0100644 is a regular file with mode 644.
constexpr std::uint32_t kUnixDirectory = 0040755u << 16;
constexpr std::uint32_t kUnixRegularFile = 0100644u << 16;

// Writes the low byte first, since ZIP fields are little-endian.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The fields a local header and its central directory entry share, from the flags to the name
// length.
void putSharedFields(std::vector<std::uint8_t>& out, std::uint16_t method, std::uint32_t crc,
                     std::uint32_t compressed, std::uint32_t uncompressed,
                     std::uint16_t nameLength) {
  put16(out, kFlagUtf8Name);
  put16(out, method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, compressed);
  put32(out, uncompressed);
  put16(out, nameLength);
}

// Throws instead of truncating, so no size or offset field can silently wrap.
std::uint32_t checked32(std::size_t value, const char* what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(std::string(what) + " is too large for a ZIP archive without ZIP64");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t crc32Of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t at = 0; at < data.size();) {
    // crc32 takes a uInt length, so the data is fed in pieces of at most 2^30 bytes.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(data.size() - at, 1u << 30));
    crc = crc32(crc, data.data() + at, piece);
    at += piece;
  }
  return static_cast<std::uint32_t>(crc);
}

// Raw deflate (no zlib header), as ZIP stores it.
std::vector<std::uint8_t> rawDeflate(std::span<const std::uint8_t> data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate could not be started");
  }
  // deflateBound gives the worst-case output size, so the single Z_FINISH call has room to
  // complete.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = checked32(data.size(), "a file");
  stream.next_out = out.data();
  stream.avail_out = checked32(out.size(), "a compressed file");
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

void ZipWriter::addDirectory(const std::string& name) {
  // A directory carries no data, so its CRC and both sizes are zero.
  addEntry({name.ends_with('/') ? name : name + "/", kMethodStored, 0, 0, 0, kUnixDirectory, 0},
           {});
}

void ZipWriter::addFile(const std::string& name, std::span<const std::uint8_t> data) {
  // Checked first, so a file too large for 32-bit sizes throws before any compression work.
  const std::uint32_t size = checked32(data.size(), name.c_str());
  const std::uint32_t crc = crc32Of(data);
  // Empty data skips deflate, which would emit a few bytes even for no input.
  if (!data.empty()) {
    std::vector<std::uint8_t> deflated = rawDeflate(data);
    // For example, 100 bytes that deflate to 100 or more are stored instead, so an entry never
    // grows.
    if (deflated.size() < data.size()) {
      addEntry({name, kMethodDeflate, crc, static_cast<std::uint32_t>(deflated.size()), size,
                kUnixRegularFile, 0},
               deflated);
      return;
    }
  }
  addEntry({name, kMethodStored, crc, size, size, kUnixRegularFile, 0}, data);
}

void ZipWriter::addEntry(CentralEntry entry, std::span<const std::uint8_t> stored) {
  // Checked before adding, so finish's 16-bit counts hold at most 65535 entries.
  if (central_.size() >= 0xFFFF)
    throw std::length_error("too many entries for a ZIP archive without ZIP64");
  if (entry.name.size() > 0xFFFF) throw std::length_error("an entry name is too long");
  const auto nameLength = static_cast<std::uint16_t>(entry.name.size());
  // The offset is taken before the header is written, so the central entry points at this local
  // header.
  entry.localHeaderOffset = checked32(out_.size(), "the archive");
  put32(out_, 0x04034b50);
  put16(out_, kVersionNeeded);
  putSharedFields(out_, entry.method, entry.crc, entry.compressedSize, entry.uncompressedSize,
                  nameLength);
  put16(out_, 0);  // no extra field
  out_.insert(out_.end(), entry.name.begin(), entry.name.end());
  out_.insert(out_.end(), stored.begin(), stored.end());
  central_.push_back(std::move(entry));
}

std::vector<std::uint8_t> ZipWriter::finish() {
  // The central directory starts right after the last entry's data.
  const std::uint32_t directoryOffset = checked32(out_.size(), "the archive");
  for (const CentralEntry& e : central_) {
    put32(out_, 0x02014b50);
    put16(out_, kVersionMadeByUnix);
    put16(out_, kVersionNeeded);
    putSharedFields(out_, e.method, e.crc, e.compressedSize, e.uncompressedSize,
                    static_cast<std::uint16_t>(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, e.externalAttributes);
    put32(out_, e.localHeaderOffset);
    out_.insert(out_.end(), e.name.begin(), e.name.end());
  }
  const std::uint32_t directorySize =
      checked32(out_.size() - directoryOffset, "the central directory");
  put32(out_, 0x06054b50);
  // Both disk numbers are zero, because the archive is a single part.
  put16(out_, 0);
  put16(out_, 0);
  // The counts on this disk and in total are equal; addEntry has kept them at 65535 or fewer.
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put32(out_, directorySize);
  put32(out_, directoryOffset);
  put16(out_, 0);  // comment
  // Clearing the queue keeps a later call from repeating this directory.
  central_.clear();
  return std::move(out_);
}

}  // namespace varnel2::publish
