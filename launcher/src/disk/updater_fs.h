// The updater's only way to touch the disk: a handful of primitives with fixed failure rules.
// Reads are capped, absence reads as none (or an empty listing) while every other failure throws
// UpdaterFsError, and documents are replaced atomically through a ".tmp" sibling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel2::launcher {

// Paths are Windows path texts in UTF-8; contents are raw bytes, held in a string like every other
// byte sequence of the launcher.
using Bytes = std::string;

enum class FsEntryKind {
  absent,  // nothing at the path
  file,    // a regular file
  directory,
  other,  // anything else, including a link that does not resolve or a kind that cannot be read
};

// Whether an entry is open or running elsewhere: `unknown` when the platform would not tell.
enum class EntryUse { free, inUse, unknown };

// Whether this process may write an entry: `unknown` when the platform would not tell (nothing
// there, a sharing conflict, any error other than a refusal of access).
enum class WriteAccess { granted, denied, unknown };

// A file-system operation that failed for any reason other than absence. `code` is the platform's
// error number (0 when the failure did not come from the platform).
class UpdaterFsError : public std::runtime_error {
 public:
  UpdaterFsError(std::string what, std::uint32_t code = 0)
      : std::runtime_error(std::move(what)), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// The entry names of one directory, produced on demand. The listing is made when the first name is
// drawn; a failure to list (other than a missing directory) throws from next().
class NameCursor {
 public:
  virtual ~NameCursor() = default;
  // The next bare entry name, or none after the last one.
  [[nodiscard]] virtual std::optional<std::string> next() = 0;
};

class UpdaterFs {
 public:
  virtual ~UpdaterFs() = default;

  // Never throws: every failure answers `other`. Follows links.
  virtual FsEntryKind kindOf(const std::string& path) = 0;
  // None when nothing exists at the path; otherwise at most cap + 1 bytes from the start.
  [[nodiscard]] virtual std::optional<Bytes> readCapped(const std::string& path,
                                                        std::uint64_t cap) = 0;
  // None when nothing exists at the path; otherwise the last cap + 1 bytes (all of a shorter file).
  [[nodiscard]] virtual std::optional<Bytes> readTail(const std::string& path,
                                                      std::uint64_t cap) = 0;
  // Writes "<path>.tmp", flushes it to disk, then renames it over path.
  virtual void writeAtomic(const std::string& path, const Bytes& bytes) = 0;
  // Appends UTF-8 text at the end of the file, creating it when absent; flushed before returning.
  virtual void appendString(const std::string& path, std::string_view utf8) = 0;
  // The immediate entries of a directory; empty when the directory does not exist.
  virtual std::unique_ptr<NameCursor> childNames(const std::string& dir) = 0;
  // Renames a directory, or a file (replacing an existing target file).
  virtual void renameEntity(const std::string& from, const std::string& to) = 0;
  virtual void copyFile(const std::string& from, const std::string& to) = 0;
  // Nothing to do when absent; a non-empty directory needs `recursive`.
  virtual void deleteEntity(const std::string& path, bool recursive = false) = 0;
  // Creates an empty file unless a file is already there; parents must exist.
  virtual void createFileIfAbsent(const std::string& path) = 0;
  // Creates the directory and all missing parents.
  virtual void createDirectoryIfAbsent(const std::string& path) = 0;
  // Whether anything at or below the path is held open by others, or runs, so that removing it
  // would fail part way. Never throws; `free` when nothing is there. Does not follow links.
  virtual EntryUse useOf(const std::string& path) = 0;
  // Whether this process may add entries to the directory at the path, or open the file at the
  // path for reading and writing, as its own access rights stand. Asks the access check only:
  // writes, creates and locks nothing. Never throws. Follows links.
  virtual WriteAccess writeAccess(const std::string& path) = 0;
};

// The temporary sibling an atomic write goes through.
inline std::string atomicTempPath(const std::string& path) { return path + ".tmp"; }

}  // namespace varnel2::launcher
