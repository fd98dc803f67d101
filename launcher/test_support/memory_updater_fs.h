// An in-memory updater file system for tests of the layers above the disk: same absence and error
// rules as the Win32 one (paths compared without case, "/" read as "\"), with failures injected per
// operation and per path.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/updater_fs.h"

namespace varnel2::launcher {

class MemoryUpdaterFs final : public UpdaterFs {
 public:
  enum class Op {
    kindOf,  // injected: answers `other`
    readCapped,
    readTail,
    writeAtomic,        // fails before the temporary file is written
    writeAtomicRename,  // the temporary file is written, the rename onto the target fails
    appendString,
    childNames,  // the first draw of the listing throws
    renameEntity,
    copyFile,
    deleteEntity,
    createFileIfAbsent,
    createDirectoryIfAbsent,
    useOf,  // injected: answers inUse
  };
  // What renaming a folder does while a file below it is held open: Windows refuses it, Wine lets
  // it through. Pruning must keep a version in use whole under both.
  enum class BusyFolderRename { refused, allowed };
  static constexpr int kAlways = -1;

  // Set-up. Missing parent directories are made; an entry already there is replaced.
  void addDirectory(const std::string& path);
  void addFile(const std::string& path, const Bytes& bytes);
  // An entry the platform reports as neither file nor directory (say, a link that does not
  // resolve).
  void addOther(const std::string& path);

  // Inspection.
  std::optional<Bytes> fileBytes(const std::string& path) const;
  bool exists(const std::string& path) const { return kindOf_(path) != FsEntryKind::absent; }
  // Every path given to readCapped and readTail, in call order.
  const std::vector<std::string>& reads() const { return reads_; }

  // A file held open by another process without delete sharing: deleting or renaming it fails
  // (deleting a folder stops at it, with what came before it gone), and useOf answers inUse for it
  // and every folder above it, until release.
  void holdOpen(const std::string& path);
  void release(const std::string& path);
  void setBusyFolderRename(BusyFolderRename mode) { busyFolderRename_ = mode; }

  // What a user without write rights sees of a folder (Program Files for a standard user): at and
  // below the path everything reads as before, writeAccess answers denied, and every write fails
  // with access denied (5).
  void denyWrites(const std::string& path);
  // Every call of a writing operation (write, append, rename, copy, delete, create), refused or
  // not: a run that must write nothing makes none.
  std::size_t writeCalls() const { return writeCalls_; }

  // The next `times` calls of `op` on `path` (any path when empty) fail; kAlways for every call.
  void failOn(Op op, const std::string& path = {}, int times = kAlways);
  // A listing of `dir` throws once `count` names have been drawn from it.
  void failListingAfter(const std::string& dir, std::size_t count);
  void clearFailures();

  FsEntryKind kindOf(const std::string& path) override;
  std::optional<Bytes> readCapped(const std::string& path, std::uint64_t cap) override;
  std::optional<Bytes> readTail(const std::string& path, std::uint64_t cap) override;
  void writeAtomic(const std::string& path, const Bytes& bytes) override;
  void appendString(const std::string& path, std::string_view utf8) override;
  std::unique_ptr<NameCursor> childNames(const std::string& dir) override;
  void renameEntity(const std::string& from, const std::string& to) override;
  void copyFile(const std::string& from, const std::string& to) override;
  void deleteEntity(const std::string& path, bool recursive = false) override;
  void createFileIfAbsent(const std::string& path) override;
  void createDirectoryIfAbsent(const std::string& path) override;
  EntryUse useOf(const std::string& path) override;
  WriteAccess writeAccess(const std::string& path) override;

 private:
  struct Entry {
    std::string name;  // last segment as written when made
    FsEntryKind kind;
    Bytes bytes;
  };
  struct Failure {
    Op op;
    std::string key;  // empty: every path
    int remaining;
  };
  class Cursor;

  static std::string keyOf(const std::string& path);
  static std::string parentKey(const std::string& key);
  FsEntryKind kindOf_(const std::string& path) const;
  const Entry* find(const std::string& key) const;
  void maybeFail(Op op, const std::string& path);
  void requireDirectory(const std::string& key, const std::string& path, const char* what) const;
  std::vector<std::string> childKeys(const std::string& key) const;
  void put(const std::string& path, FsEntryKind kind, Bytes bytes);
  std::optional<Bytes> readAt(Op op, const std::string& path, std::uint64_t cap, bool tail);

  std::map<std::string, Entry> entries_;
  std::vector<Failure> failures_;
  std::map<std::string, std::size_t> listingLimits_;
  std::vector<std::string> reads_;
  std::set<std::string> held_;
  BusyFolderRename busyFolderRename_ = BusyFolderRename::refused;
  bool heldAtOrBelow(const std::string& key) const;
  // Counts the call; throws when `path` lies at or below a folder whose writes are denied.
  void writing(const std::string& path);
  bool writesDenied(const std::string& path) const;
  std::set<std::string> writeDenied_;
  std::size_t writeCalls_ = 0;
};

}  // namespace varnel2::launcher
