/*
 * Decodes a ZIP archive held wholly in memory. readZipDirectory first finds the
 * end-of-central-directory record by scanning back from the end, and resolves its ZIP64 form
 * through the locator. It then checks that the declared entry count and directory size agree with
 * each other and with where the directory sits, and walks each central entry, applying its ZIP64
 * extra field and reading the name its local header carries. RawInflater wraps one zlib
 * raw-deflate stream fed from a single span, and inflateRaw drains it into a sink. The CRC helpers
 * split lengths to fit zlib's argument types.
 */
#include "net/zip_reader.h"

#include <zlib.h>

#include <limits>

namespace varnel2::launcher {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndMinSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// A central entry with the longest name, extra field and comment.
constexpr std::uint64_t kMaxCentralSize = kCentralSize + 3 * 0xFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Little-endian reads at positions the caller has already bounds-checked.
std::uint16_t u16(ByteSpan b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t u64(ByteSpan b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  std::uint64_t directoryEnd = 0;  // where the central directory must end
};

ZipDirectory failure(std::string why) {
  ZipDirectory d;
  d.error = std::move(why);
  return d;
}

// The end-of-central-directory record: the last one whose comment runs exactly to the end.
std::optional<std::size_t> findEndRecord(ByteSpan a) {
  if (a.size() < kEndSize) return std::nullopt;
  // A comment is at most 0xFFFF bytes, so the record cannot start before size - 22 - 0xFFFF; for a
  // 100-byte archive the lower bound is simply 0.
  std::size_t lowest = a.size() - kEndSize > kMax16 ? a.size() - kEndSize - kMax16 : 0;
  // p counts down from size - 22 to lowest inclusive, and the p-- > lowest form never wraps when
  // lowest is 0. The first hit is the candidate nearest the end whose comment length lands exactly
  // on the last byte; with a 9-byte comment the record sits at size - 31, and 31 + 9 - 9 = 22 plus
  // 9 reaches size.
  for (std::size_t p = a.size() - kEndSize + 1; p-- > lowest;) {
    if (u32(a, p) == kEndSignature && p + kEndSize + u16(a, p + 20) == a.size()) return p;
  }
  return std::nullopt;
}

std::optional<std::string> readEndRecord(ByteSpan a, std::size_t p, EndRecord& end) {
  std::uint16_t disk = u16(a, p + 4), directoryDisk = u16(a, p + 6);
  std::uint16_t entriesHere = u16(a, p + 8), entries = u16(a, p + 10);
  std::uint32_t size = u32(a, p + 12), offset = u32(a, p + 16);
  // The ZIP64 locator is a fixed 20 bytes directly before the end record, and only its signature
  // decides whether it is there.
  bool hasLocator =
      p >= kZip64LocatorSize && u32(a, p - kZip64LocatorSize) == kZip64LocatorSignature;
  // An all-ones value in any of these fields means the real value lives in the ZIP64 end record.
  bool needsZip64 = disk == kMax16 || directoryDisk == kMax16 || entriesHere == kMax16 ||
                    entries == kMax16 || size == kMax32 || offset == kMax32;
  if (!hasLocator) {
    if (needsZip64) return "ZIP64 values without a ZIP64 locator";
    // Without ZIP64, a per-disk count that differs from the total means some entries are on
    // another disk.
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries) return "multi-disk archive";
    // directoryEnd is the end record's own position: the central directory must run up to it with
    // no gap.
    end = {entries, size, offset, p};
    return std::nullopt;
  }

  std::size_t locator = p - kZip64LocatorSize;
  std::uint64_t recordOffset = u64(a, locator + 8);
  // The locator's first number is the disk holding the ZIP64 record and its last is the total disk
  // count; only one disk (0 or 1) is accepted.
  if (u32(a, locator + 4) != 0 || u32(a, locator + 16) > 1) return "multi-disk archive";
  // The bound is the locator, not the archive size, so the 56-byte minimum record must lie wholly
  // before the locator.
  if (!fits(recordOffset, kZip64EndMinSize, locator) || u32(a, recordOffset) != kZip64EndSignature)
    return "no ZIP64 end record";
  // The stored size counts the bytes after its own 12-byte signature-and-size header, so the
  // smallest legal value is 56 - 12 = 44.
  std::uint64_t recordSize = u64(a, recordOffset + 4);
  // The record (with any extensible data) must end exactly where the locator starts.
  if (recordSize < kZip64EndMinSize - 12 || recordOffset + 12 + recordSize != locator)
    return "bad ZIP64 end record";
  std::uint32_t disk64 = u32(a, recordOffset + 16), directoryDisk64 = u32(a, recordOffset + 20);
  std::uint64_t entriesHere64 = u64(a, recordOffset + 24), entries64 = u64(a, recordOffset + 32);
  std::uint64_t size64 = u64(a, recordOffset + 40), offset64 = u64(a, recordOffset + 48);
  // Same single-disk rule as the 32-bit path, applied to the 64-bit fields.
  if (disk64 != 0 || directoryDisk64 != 0 || entriesHere64 != entries64)
    return "multi-disk archive";
  // Where the 32-bit record gives a real value, it must agree with the ZIP64 one.
  if ((entries != kMax16 && entries != entries64) ||
      (entriesHere != kMax16 && entriesHere != entriesHere64) ||
      (size != kMax32 && size != size64) || (offset != kMax32 && offset != offset64) ||
      (disk != kMax16 && disk != 0) || (directoryDisk != kMax16 && directoryDisk != 0))
    return "ZIP64 end record disagrees with the end record";
  // With ZIP64 the directory must end where the ZIP64 end record starts, not where the 32-bit
  // record does.
  end = {entries64, size64, offset64, recordOffset};
  return std::nullopt;
}

// Applies the ZIP64 extra field of a central entry; fails on malformed extra data.
std::optional<std::string> applyExtras(ByteSpan extra, ZipEntry& e, std::uint16_t& diskStart) {
  bool seenZip64 = false;
  std::size_t at = 0;
  // Each block is a 4-byte id/length header followed by its data; blocks with other ids are
  // stepped over by at += length.
  while (at < extra.size()) {
    if (extra.size() - at < 4) return "truncated extra field";
    std::uint16_t id = u16(extra, at), length = u16(extra, at + 2);
    at += 4;
    // at never exceeds the size here, so the subtraction cannot wrap.
    if (length > extra.size() - at) return "extra field runs past its area";
    if (id == kZip64ExtraId) {
      if (seenZip64) return "two ZIP64 extra fields";
      seenZip64 = true;
      ByteSpan data = extra.subspan(at, length);
      std::size_t used = 0;
      auto take64 = [&](std::uint64_t& field) {
        // used grows only after this check passes, so data.size() - used never wraps.
        if (data.size() - used < 8) return false;
        field = u64(data, used);
        used += 8;
        return true;
      };
      // Only the fields whose 32-bit form is all ones are present, in this order.
      if (e.uncompressedSize == kMax32 && !take64(e.uncompressedSize))
        return "short ZIP64 extra field";
      if (e.compressedSize == kMax32 && !take64(e.compressedSize)) return "short ZIP64 extra field";
      if (e.localHeaderOffset == kMax32 && !take64(e.localHeaderOffset))
        return "short ZIP64 extra field";
      if (diskStart == kMax16) {
        if (data.size() - used < 4) return "short ZIP64 extra field";
        // Only zero versus nonzero matters, since the caller refuses any nonzero disk; a 32-bit
        // disk number such as 0x10000 would otherwise truncate to 0 in the 16-bit variable.
        diskStart = u32(data, used) == 0 ? 0 : 1;
      }
    }
    at += length;
  }
  // A field still all ones is refused only when no ZIP64 block was seen at all; a ZIP64 value that
  // itself happens to be all ones passes.
  if (e.uncompressedSize == kMax32 || e.compressedSize == kMax32 || e.localHeaderOffset == kMax32 ||
      diskStart == kMax16) {
    if (!seenZip64) return "ZIP64 values without a ZIP64 extra field";
  }
  return std::nullopt;
}

// Gives none instead of an error, so a bad local header leaves the directory readable and the
// caller decides what a missing or differing name means.
std::optional<std::string> localHeaderName(ByteSpan a, std::uint64_t offset) {
  if (!fits(offset, kLocalSize, a.size()) || u32(a, offset) != kLocalSignature) return std::nullopt;
  std::uint16_t nameLength = u16(a, offset + 26);
  // offset + 30 cannot wrap, because the first fits check already held offset within the archive.
  if (!fits(offset + kLocalSize, nameLength, a.size())) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(a.data() + offset + kLocalSize), nameLength);
}

}  // namespace

ZipDirectory readZipDirectory(ByteSpan a, std::uint64_t maxEntries) {
  auto p = findEndRecord(a);
  if (!p) return failure("no end-of-central-directory record");
  EndRecord end;
  if (auto why = readEndRecord(a, *p, end)) return failure(*why);
  // The count decides how much is reserved and decoded below, so it is judged first.
  if (end.entries > maxEntries) {
    ZipDirectory d = failure("more entries than allowed");
    d.tooManyEntries = true;
    return d;
  }
  // The offset is checked before the subtraction so that directoryEnd - directoryOffset cannot
  // wrap.
  if (end.directoryOffset > end.directoryEnd ||
      end.directorySize != end.directoryEnd - end.directoryOffset)
    return failure("central directory does not end where the end record starts");
  // Each entry needs at least 46 bytes; a 138-byte directory can hold at most 3 entries.
  if (end.entries > end.directorySize / kCentralSize)
    return failure("more entries than the directory can hold");
  // Each entry is at most kMaxCentralSize bytes; one declared entry with 46 + 3 * 65535 + 1 bytes
  // fails here. A count of zero with a nonzero size also fails here.
  if (end.directorySize > end.entries * kMaxCentralSize)
    return failure("directory larger than its entries");

  ZipDirectory d;
  // The reservation is bounded by the checks above: at most maxEntries and at most directorySize /
  // 46.
  d.entries.reserve(static_cast<std::size_t>(end.entries));
  std::uint64_t at = end.directoryOffset;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // Bounded by directoryEnd instead of the archive size, so no entry can spill into the end
    // record.
    if (!fits(at, kCentralSize, end.directoryEnd) || u32(a, at) != kCentralSignature)
      return failure("bad central directory entry");
    std::uint16_t nameLength = u16(a, at + 28), extraLength = u16(a, at + 30),
                  commentLength = u16(a, at + 32);
    // Computed in 64 bits from three 16-bit lengths, so it reaches at most 46 + 3 * 65535.
    std::uint64_t total = kCentralSize + nameLength + extraLength + commentLength;
    if (!fits(at, total, end.directoryEnd))
      return failure("central directory entry runs past the directory");
    ZipEntry e;
    e.flags = u16(a, at + 8);
    e.method = u16(a, at + 10);
    e.crc32 = u32(a, at + 16);
    e.compressedSize = u32(a, at + 20);
    e.uncompressedSize = u32(a, at + 24);
    // The 16-bit disk number may be replaced by the ZIP64 extra field in applyExtras.
    std::uint16_t diskStart = u16(a, at + 34);
    e.externalAttributes = u32(a, at + 38);
    e.localHeaderOffset = u32(a, at + 42);
    e.name.assign(reinterpret_cast<const char*>(a.data() + at + kCentralSize), nameLength);
    // The extra span lies inside the entry, because total, which includes the name and extra
    // lengths, was checked against directoryEnd.
    if (auto why =
            applyExtras(a.subspan(at + kCentralSize + nameLength, extraLength), e, diskStart))
      return failure(*why);
    if (diskStart != 0) return failure("entry on another disk");
    // The offset is not bounded here; localHeaderName bounds it against the whole archive.
    e.localName = localHeaderName(a, e.localHeaderOffset);
    d.entries.push_back(std::move(e));
    at += total;
  }
  // Bytes left between the last declared entry and directoryEnd are refused, as are entries that
  // overshoot it.
  if (at != end.directoryEnd) return failure("central directory holds more than its entries");
  return d;
}

std::optional<LocalSizes> readLocalHeaderSizes(ByteSpan a, std::uint64_t offset) {
  if (!fits(offset, kLocalSize, a.size()) || u32(a, offset) != kLocalSignature) return std::nullopt;
  LocalSizes s;
  s.compressedSize = u32(a, offset + 18);
  s.uncompressedSize = u32(a, offset + 22);
  // 30 fixed bytes plus the name and extra lengths; the 9-byte name "dir/a.txt" with no extra
  // field gives 39.
  s.headerLength = kLocalSize + u16(a, offset + 26) + u16(a, offset + 28);
  // The header length and the 32-bit size together stay far below 64-bit overflow, so this sum
  // cannot wrap.
  if (!fits(offset, s.headerLength + s.compressedSize, a.size())) return std::nullopt;
  return s;
}

// Holds the z_stream behind a pointer, so the header declares RawInflater without including zlib.
struct RawInflater::Stream {
  z_stream z{};
};

RawInflater::RawInflater(ByteSpan compressed)
    : stream_(std::make_unique<Stream>()), compressed_(compressed) {
  // Negative window bits select raw deflate, with no zlib or gzip wrapper around it.
  if (inflateInit2(&stream_->z, -MAX_WBITS) != Z_OK)
    throw std::runtime_error("inflateInit2 failed");
}

RawInflater::~RawInflater() { inflateEnd(&stream_->z); }

std::size_t RawInflater::read(std::uint8_t* out, std::size_t size) {
  // A fault recorded on an earlier call is raised on this call and on every call after it.
  if (fault_) throw ZipDataError(*fault_);
  if (ended_ || size == 0) return 0;
  z_stream& z = stream_->z;
  z.next_out = out;
  // avail_out is a zlib uInt, so an oversized buffer is filled only up to that limit per call.
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  const uInt asked = z.avail_out;
  for (;;) {
    // Input is handed over only once zlib has used up the previous piece; fed_ counts how much of
    // compressed_ zlib has been given.
    if (z.avail_in == 0 && fed_ < compressed_.size()) {
      std::size_t piece =
          std::min<std::size_t>(compressed_.size() - fed_, std::numeric_limits<uInt>::max());
      z.next_in = const_cast<Bytef*>(compressed_.data() + fed_);
      z.avail_in = static_cast<uInt>(piece);
      fed_ += piece;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Counts everything written during this call across loop turns, since next_out advances within
    // the caller's buffer.
    const std::size_t produced = asked - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      // The stream ended, but bytes remain unconsumed or were never fed; the fault waits until the
      // bytes already produced are returned.
      if (z.avail_in != 0 || fed_ != compressed_.size())
        fault_ = "data after the end of the deflate stream";
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed_ == compressed_.size()) {
      fault_ = "deflate stream cut short";
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fault_ = z.msg ? z.msg : "corrupt deflate data";
    } else if (z.avail_out != 0) {
      continue;  // more input needed to fill the buffer
    }
    // Good bytes go out before any fault, which is thrown on the next call through the check at
    // the top.
    if (produced) return produced;
    if (fault_) throw ZipDataError(*fault_);
    // After the end, this call and every later call return 0.
    if (ended_) return 0;
  }
}

void inflateRaw(ByteSpan compressed,
                const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  RawInflater inflater(compressed);
  // 256 KiB per piece, which is the most the sink receives at once.
  std::vector<std::uint8_t> out(256 * 1024);
  while (const std::size_t n = inflater.read(out.data(), out.size())) sink(out.data(), n);
}

std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  uLong c = crc;
  while (size > 0) {
    // zlib's crc32 takes a uInt length, so longer buffers are fed in pieces, continuing the same
    // CRC.
    uInt piece = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    c = crc32(c, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
  // The length is capped before the cast to z_off_t, which may be only 32 bits wide, so the value
  // cannot wrap.
  if (secondSize > kCrc32CombineMax) throw std::invalid_argument("crc32Combine: stretch too long");
  return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

}  // namespace varnel2::launcher
