// Test support: writes ZIP archives, honest or hostile, for the reader and extraction tests, the
// fuzz seeds and the benchmark. Every lie an attacker could tell is a field here.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel2::launcher::testzip {

struct Entry {
  std::string name;
  std::vector<std::uint8_t> data;  // the content, unless zeros is set
  std::uint64_t zeros = 0;         // the content is this many zero bytes (streamed, never held)
  std::uint16_t method = 8;        // 8 deflates; any other value stores the bytes as they are
  std::uint16_t flags = 0;
  std::uint32_t unixMode = 0100644;  // upper 16 bits of the external attributes
  std::optional<std::uint32_t> crc;  // a lie about the CRC-32
  std::optional<std::uint32_t> centralSize, centralCompressed, localSize,
      localCompressed;                   // size lies
  std::optional<std::string> localName;  // a different name in the local header
  bool zip64 = false;                    // sizes and offset through ZIP64 extra fields
  bool dataDescriptor =
      false;  // flag bit 3, zero sizes in the local header, descriptor after the data
  bool badLocalSignature = false;
};

inline void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
inline void put64(std::vector<std::uint8_t>& o, std::uint64_t v) {
  put32(o, static_cast<std::uint32_t>(v));
  put32(o, static_cast<std::uint32_t>(v >> 32));
}

// Raw deflate of the entry's content, and its CRC-32 and size.
struct Packed {
  std::vector<std::uint8_t> bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

inline Packed pack(const Entry& e) {
  Packed p;
  std::vector<std::uint8_t> zeroBlock(e.zeros ? 1 << 20 : 0);
  if (e.method != 8) {
    p.bytes = e.data;
    p.crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    p.size = e.data.size();
    return p;
  }
  z_stream z{};
  if (deflateInit2(&z, e.zeros ? 1 : 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<std::uint8_t> out(1 << 16);
  uLong crc = crc32(0, nullptr, 0);
  auto run = [&](const std::uint8_t* in, std::size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      p.bytes.insert(p.bytes.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  if (e.zeros) {
    for (std::uint64_t left = e.zeros; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeroBlock.size()));
      crc = crc32(crc, zeroBlock.data(), static_cast<uInt>(n));
      run(zeroBlock.data(), n, Z_NO_FLUSH);
      left -= n;
    }
    p.size = e.zeros;
  } else {
    crc = crc32(crc, e.data.data(), static_cast<uInt>(e.data.size()));
    run(e.data.data(), e.data.size(), Z_NO_FLUSH);
    p.size = e.data.size();
  }
  run(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  p.crc = static_cast<std::uint32_t>(crc);
  return p;
}

struct Options {
  std::string comment;
  bool zip64End = false;  // ZIP64 end record and locator, with all-ones counts in the classic one
};

inline std::vector<std::uint8_t> build(const std::vector<Entry>& entries, const Options& opt = {}) {
  std::vector<std::uint8_t> out, central;
  std::map<std::uint64_t, Packed> zeroPacks;  // bombs repeat the same content: pack it once
  for (const auto& e : entries) {
    Packed p;
    if (e.zeros && e.method == 8) {
      auto it = zeroPacks.find(e.zeros);
      if (it == zeroPacks.end()) it = zeroPacks.emplace(e.zeros, pack(e)).first;
      p = it->second;
    } else {
      p = pack(e);
    }
    std::uint32_t crc = e.crc.value_or(p.crc);
    auto compressed = static_cast<std::uint32_t>(p.bytes.size());
    auto size = static_cast<std::uint32_t>(p.size);
    std::uint64_t offset = out.size();
    std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.dataDescriptor ? 8 : 0));
    const std::string& localName = e.localName ? *e.localName : e.name;

    put32(out, e.badLocalSignature ? 0x04034b51 : 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put32(out, 0);  // time and date
    put32(out, e.dataDescriptor ? 0 : crc);
    std::uint32_t lc = e.dataDescriptor ? 0
                       : e.zip64        ? 0xFFFFFFFF
                                        : e.localCompressed.value_or(compressed);
    std::uint32_t lu = e.dataDescriptor ? 0 : e.zip64 ? 0xFFFFFFFF : e.localSize.value_or(size);
    put32(out, lc);
    put32(out, lu);
    put16(out, static_cast<std::uint32_t>(localName.size()));
    put16(out, e.zip64 ? 20 : 0);
    out.insert(out.end(), localName.begin(), localName.end());
    if (e.zip64) {
      put16(out, 1);
      put16(out, 16);
      put64(out, p.size);
      put64(out, p.bytes.size());
    }
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    if (e.dataDescriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, compressed);
      put32(out, size);
    }

    put32(central, 0x02014b50);
    put16(central, 0x0300 | 45);  // made by Unix
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, e.zip64 ? 0xFFFFFFFF : e.centralCompressed.value_or(compressed));
    put32(central, e.zip64 ? 0xFFFFFFFF : e.centralSize.value_or(size));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, e.zip64 ? 28 : 0);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unixMode << 16);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central.insert(central.end(), e.name.begin(), e.name.end());
    if (e.zip64) {
      put16(central, 1);
      put16(central, 24);
      put64(central, e.centralSize.value_or(p.size));
      put64(central, e.centralCompressed.value_or(p.bytes.size()));
      put64(central, offset);
    }
  }
  std::uint64_t directoryOffset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  std::uint64_t count = entries.size();
  if (opt.zip64End) {
    std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, opt.zip64End ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, opt.zip64End ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, opt.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, opt.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
  put16(out, static_cast<std::uint32_t>(opt.comment.size()));
  out.insert(out.end(), opt.comment.begin(), opt.comment.end());
  return out;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// An end record declaring `count` entries in a central directory of `directorySize` zero bytes:
// nothing a reader may decode, only a count and a size to judge.
inline std::vector<std::uint8_t> declaredOnly(std::uint16_t count, std::uint32_t directorySize) {
  std::vector<std::uint8_t> out(directorySize, 0);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, directorySize);
  put32(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace varnel2::launcher::testzip
