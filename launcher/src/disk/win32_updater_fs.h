// The updater file system on Win32: wide-character calls on extended-length paths.
#pragma once

#include <string>

#include "disk/updater_fs.h"
#include "win32_unique_handle.h"

namespace varnel2::launcher {

// Stateless; use the one shared instance.
class RealUpdaterFs final : public UpdaterFs {
 public:
  static RealUpdaterFs& instance();

  FsEntryKind kindOf(const std::string& path) override;
  [[nodiscard]] std::optional<Bytes> readCapped(const std::string& path,
                                                std::uint64_t cap) override;
  [[nodiscard]] std::optional<Bytes> readTail(const std::string& path, std::uint64_t cap) override;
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
};

// The extended-length ("\\?\") form of a path as UTF-16, made absolute first, so that neither the
// length limit nor the Win32 name rewriting applies to the calls that take it. Throws
// UpdaterFsError for text that is not UTF-8 or cannot be made absolute.
std::wstring win32LongPath(const std::string& utf8Path);

// The handle appendString writes through (created if absent), open for tests of its access.
win32::KernelHandle win32OpenForAppend(const std::string& path);

}  // namespace varnel2::launcher
