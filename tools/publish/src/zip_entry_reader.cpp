/*
 * Finds a named entry in an in-memory ZIP archive by scanning backward for the end record, walking
 * the central directory entry by entry, then following the matching entry's local header to its
 * data. Every fixed-offset read goes through field, which returns none past the end, so a
 * truncated or malformed archive yields none instead of an out-of-bounds read. Stored entries are
 * returned as they are, and deflated ones are inflated into a buffer of exactly the declared
 * uncompressed size.
 */
#include "zip_entry_reader.h"

#include <zlib.h>

#include <cstdint>

namespace varnel2::publish {
namespace {

// Little-endian field at `at`, or none past the end.
std::optional<std::uint32_t> field(std::string_view bytes, std::size_t at, int width) {
  // The check subtracts instead of adding, so at + width cannot wrap; for example, with size 10,
  // at 8 and width 4, 10 - 8 = 2 < 4 gives none.
  if (at > bytes.size() || bytes.size() - at < static_cast<std::size_t>(width)) return std::nullopt;
  std::uint32_t value = 0;
  // Reading from the highest byte down shifts earlier bytes upward, so bytes 01 02 at width 2 give
  // 0x0201.
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<std::string> inflateRaw(std::string_view data, std::size_t size) {
  // The stream must end exactly at the declared size: a stream needing more room stops short of
  // Z_STREAM_END, and one that ends early fails the total_out check.
  std::string out(size, '\0');
  z_stream stream{};
  // Window bits of -15 select raw deflate with no zlib header, which is the form ZIP entry data
  // takes.
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool complete = result == Z_STREAM_END && stream.total_out == size;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> readZipEntry(std::string_view archive, std::string_view name,
                                        std::size_t maxBytes) {
  // The end record, allowing for an archive comment of up to 65535 bytes.
  if (archive.size() < 22) return std::nullopt;
  std::size_t end = archive.size() - 22;
  // The comment length field is 16 bits, so the record cannot start more than 65535 bytes before
  // its last possible position.
  const std::size_t lowest = end > 65535 ? end - 65535 : 0;
  while (field(archive, end, 4) != 0x06054b50u) {
    if (end == lowest) return std::nullopt;
    --end;
  }
  // Offset 10 of the end record holds the total entry count, and offset 16 holds where the central
  // directory starts.
  const auto count = field(archive, end + 10, 2);
  const auto directory = field(archive, end + 16, 4);
  if (!count || !directory) return std::nullopt;

  std::size_t at = *directory;
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (field(archive, at, 4) != 0x02014b50u) return std::nullopt;
    const auto method = field(archive, at + 10, 2);
    const auto compressed = field(archive, at + 20, 4);
    const auto uncompressed = field(archive, at + 24, 4);
    const auto nameLength = field(archive, at + 28, 2);
    const auto extra = field(archive, at + 30, 2);
    const auto comment = field(archive, at + 32, 2);
    const auto local = field(archive, at + 42, 4);
    if (!method || !compressed || !uncompressed || !nameLength || !extra || !comment || !local)
      return std::nullopt;
    // The read at at + 42 succeeded, so at + 46 lies within the archive and this subtraction
    // cannot wrap.
    if (archive.size() - (at + 46) < *nameLength) return std::nullopt;
    if (archive.substr(at + 46, *nameLength) == name) {
      // The central entry's uncompressed size is checked against maxBytes before any buffer is
      // allocated for it.
      if (*uncompressed > maxBytes || field(archive, *local, 4) != 0x04034b50u) return std::nullopt;
      const auto localName = field(archive, *local + 26, 2);
      const auto localExtra = field(archive, *local + 28, 2);
      if (!localName || !localExtra) return std::nullopt;
      // The local name and extra lengths may differ from the central entry's, so the data offset
      // uses the local header's own values.
      const std::size_t dataAt = std::size_t{*local} + 30 + *localName + *localExtra;
      if (dataAt > archive.size() || archive.size() - dataAt < *compressed) return std::nullopt;
      const std::string_view data = archive.substr(dataAt, *compressed);
      if (*method == 0)
        return *compressed == *uncompressed ? std::optional<std::string>(data) : std::nullopt;
      if (*method == 8) return inflateRaw(data, *uncompressed);
      return std::nullopt;
    }
    // Skips the 46-byte fixed header, the name, the extra field and the comment to reach the next
    // entry.
    at += 46 + std::size_t{*nameLength} + *extra + *comment;
  }
  return std::nullopt;
}

}  // namespace varnel2::publish
