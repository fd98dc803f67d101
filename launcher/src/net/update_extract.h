// The downloaded payload archive turned into a directory tree: its digest, and an extraction that
// trusts nothing in the archive (names, headers, sizes, CRCs, entry types, links on the way).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/update_code.h"
#include "base/win32_bindings.h"
#include "disk/updater_fs.h"
#include "net/zip_reader.h"

namespace varnel2::launcher {

struct ExtractResult {
  bool ok = false;
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;

  static ExtractResult success() { return {true, std::nullopt, std::nullopt}; }
  static ExtractResult refused(UpdateCode code, std::string detail) {
    return {false, code, std::move(detail)};
  }
};

// What the transaction receives from its extractor: the same three fields.
using ExtractOutcome = ExtractResult;

inline constexpr std::uint32_t kErrorFilenameTooLong = 206;

// The file-system edge of the extraction. Every failure throws UpdaterFsError with the platform's
// error code (206: file name too long).
class ExtractFiles {
 public:
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual std::uint64_t size() = 0;
    // Up to n bytes; 0 at the end of the file.
    virtual std::size_t read(std::uint8_t* into, std::size_t n) = 0;
  };
  class Writer {
   public:
    virtual ~Writer() = default;
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // Puts everything written so far on the disk itself, so that it survives a power loss once
    // the pointer names the version it belongs to.
    virtual void flushToDisk() = 0;
    virtual void close() = 0;  // later calls do nothing
  };
  virtual ~ExtractFiles() = default;
  virtual std::unique_ptr<Reader> openRead(const std::string& path) = 0;
  // Creates one directory level; an existing directory is fine.
  virtual void makeDirectory(const std::string& path) = 0;
  // Creates the file, or empties it if it exists.
  virtual std::unique_ptr<Writer> createFile(const std::string& path) = 0;
  // Deletes a file if it exists; errors are ignored.
  virtual void deleteFile(const std::string& path) noexcept = 0;
};

#ifdef _WIN32
// The files of this machine, through the wide Win32 file API.
ExtractFiles& realExtractFiles();
#endif

struct ExtractLimits {
  std::uint64_t archiveBytes = 314572800;  // 300 MiB, the manifest's bound on the payload
  std::uint64_t entryBytes = 268435456;    // 256 MiB decompressed for one entry
  std::uint64_t totalBytes = 1073741824;   // 1 GiB decompressed for all file entries
};

// Lower-case hexadecimal SHA-256 of a file read in pieces of `chunk` bytes, or none when the file
// cannot be opened or read.
[[nodiscard]] std::optional<std::string> sha256OfFile(const std::string& path,
                                                      std::size_t chunk = 65536);

// Extracts the archive at zipPath into unpackedRoot after checking its digest against
// expectedSha256 again on the very bytes it extracts. Every refusal is a result; it never throws
// for a bad archive. Entries finished before a refusal stay on disk for the caller to clean up.
[[nodiscard]] ExtractResult extractPayload(const std::string& zipPath,
                                           const std::string& unpackedRoot,
                                           const std::string& expectedSha256, Win32Facade& win32,
                                           ExtractFiles& files, const ExtractLimits& limits = {});
#ifdef _WIN32
[[nodiscard]] ExtractResult extractPayload(const std::string& zipPath,
                                           const std::string& unpackedRoot,
                                           const std::string& expectedSha256, Win32Facade& win32);
#endif

// Internal, exposed for tests.
enum class EntryType { file, directory, other };
// From the Unix mode in the upper 16 bits of the external attributes.
EntryType _entryType(const ZipEntry& entry);
bool _isDirectoryEntry(const ZipEntry& entry);
// Creates target one directory at a time from root down, refusing any reparse point on the way,
// before and after each step.
[[nodiscard]] ExtractResult _mkdirPerComponent(const std::string& target, const std::string& root,
                                               Win32Facade& win32, ExtractFiles& files);

namespace detail {

// Raised when a chunk would take an entry or the archive past its cap.
struct CapExceeded {
  bool perEntry;
};

// Where decompressed bytes of one file entry go: counted against both caps before anything is
// written, folded into a running CRC-32, then written to the destination file.
class CappingWriteThroughSink {
 public:
  CappingWriteThroughSink(std::unique_ptr<ExtractFiles::Writer> out, std::string path,
                          ExtractFiles& files, std::uint64_t perEntryCap, std::uint64_t totalCap,
                          std::uint64_t priorTotal);
  void writeBytes(const std::uint8_t* data, std::size_t n);
  // The same for bytes whose CRC-32 the caller has already worked out.
  void writeBytes(const std::uint8_t* data, std::size_t n, std::uint32_t crcOfBytes);
  // Every extracted file is on the disk before the version folder can be committed.
  void close() {
    out_->flushToDisk();
    out_->close();
  }
  // Closes and deletes the destination, once; errors ignored.
  void abort() noexcept;
  std::uint64_t written() const { return written_; }
  std::uint32_t crc() const { return crc_; }

 private:
  void account(std::size_t n, std::uint32_t crcOfBytes);

  std::unique_ptr<ExtractFiles::Writer> out_;
  std::string path_;
  ExtractFiles& files_;
  std::uint64_t perEntryCap_, totalCap_, priorTotal_;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;
  bool aborted_ = false;
};

}  // namespace detail

}  // namespace varnel2::launcher
