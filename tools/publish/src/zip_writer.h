// A small ZIP writer for payload archives, in the one form the launcher's extraction accepts:
// deflate or stored entries, sizes and CRC-32 in every local header (no data descriptors), no
// ZIP64, UTF-8 names, and a Unix file type in the external attributes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varnel2::publish {

class ZipWriter {
 public:
  // name uses "/" separators; a directory's name is written with a trailing "/".
  void addDirectory(const std::string& name);
  // Deflated unless deflating would not make the data smaller.
  void addFile(const std::string& name, std::span<const std::uint8_t> data);

  // Bytes written so far (entries only, before the central directory).
  std::size_t size() const { return out_.size(); }
  std::size_t entryCount() const { return central_.size(); }

  // Appends the central directory and the end record and hands the archive over.
  std::vector<std::uint8_t> finish();

 private:
  struct CentralEntry {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    std::uint32_t externalAttributes;
    std::uint32_t localHeaderOffset;
  };

  void addEntry(CentralEntry entry, std::span<const std::uint8_t> stored);

  std::vector<std::uint8_t> out_;
  std::vector<CentralEntry> central_;
};

}  // namespace varnel2::publish
