#include "win32_updater_fs.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "crash_point.h"
#include "win32_text.h"
#include "win32_unique_handle.h"

namespace varnel2::launcher {
namespace {

constexpr std::uint64_t kReadChunk = 1u << 20;

using FileHandle = win32::KernelHandle;
using FindHandle = win32::FindHandle;

[[noreturn]] void fail(const char* what, const std::string& path, DWORD code) {
  throw UpdaterFsError(
      std::string(what) + " failed for " + path + " (error " + std::to_string(code) + ")", code);
}

std::wstring widen(const std::string& utf8) {
  auto wide = win32::tryWiden(utf8);
  if (!wide) fail("decoding the path", utf8, ERROR_NO_UNICODE_TRANSLATION);
  return std::move(*wide);
}

bool startsWith(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Asks the platform, after a failure, whether nothing exists at the path.
bool confirmedAbsent(const std::wstring& longPath) {
  if (GetFileAttributesW(longPath.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  return isNotFound(GetLastError());
}

void writeAll(const FileHandle& h, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), data, chunk, &written, nullptr)) fail("writing", path, GetLastError());
    if (written == 0) fail("writing", path, ERROR_WRITE_FAULT);
    data += written;
    size -= written;
  }
}

// Writes the bytes to a new or truncated file, flushes them to disk and closes it.
void writeWholeFile(const std::wstring& longPath, const std::string& path, const char* data,
                    std::size_t size) {
  FileHandle h(CreateFileW(longPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) fail("creating", path, GetLastError());
  writeAll(h, data, size, path);
  if (!FlushFileBuffers(h.get())) fail("flushing", path, GetLastError());
  if (!h.close()) fail("closing", path, GetLastError());
}

enum class ReadFrom { start, tail };

// Reads at most `want` bytes from the start or the end of a file. None when nothing exists there.
std::optional<Bytes> readBounded(const std::string& path, std::uint64_t want, ReadFrom from) {
  const std::wstring lp = win32LongPath(path);
  FileHandle h(CreateFileW(
      lp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    if (confirmedAbsent(lp)) return std::nullopt;
    fail("opening", path, code);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) fail("sizing", path, GetLastError());
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  if (from == ReadFrom::tail && length > want) {
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(length - want);
    if (!SetFilePointerEx(h.get(), offset, nullptr, FILE_BEGIN))
      fail("seeking", path, GetLastError());
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min({want, length, kReadChunk})));
  while (out.size() < want) {
    const std::size_t before = out.size();
    const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(want - before, kReadChunk));
    out.resize(before + chunk);
    DWORD got = 0;
    if (!ReadFile(h.get(), out.data() + before, chunk, &got, nullptr)) {
      DWORD code = GetLastError();
      h.close();
      if (confirmedAbsent(lp)) return std::nullopt;
      fail("reading", path, code);
    }
    out.resize(before + got);
    if (got == 0) break;
  }
  return out;
}

std::uint64_t plusOne(std::uint64_t cap) { return cap == UINT64_MAX ? cap : cap + 1; }

void deleteFileEntry(const std::wstring& longPath, const std::string& path) {
  if (DeleteFileW(longPath.c_str())) return;
  DWORD code = GetLastError();
  // A read-only file in a tree the updater owns would otherwise block its removal for good.
  DWORD attrs = GetFileAttributesW(longPath.c_str());
  if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(longPath.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) &&
      DeleteFileW(longPath.c_str())) {
    return;
  }
  fail("deleting", path, code);
}

// Removes a link itself, never what it points to.
void removeLink(const std::wstring& longPath, DWORD attrs, const std::string& path) {
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(longPath.c_str())) fail("removing the link", path, GetLastError());
  } else {
    deleteFileEntry(longPath, path);
  }
}

void removeTree(const std::wstring& longPath, const std::string& path) {
  {
    WIN32_FIND_DATAW fd;
    HANDLE found = FindFirstFileExW((longPath + L"\\*").c_str(), FindExInfoBasic, &fd,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (found == INVALID_HANDLE_VALUE) fail("listing", path, GetLastError());
    FindHandle guard(found);
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = longPath + L"\\" + name;
      const std::string childPath = path + "\\" + win32::narrow(fd.cFileName);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        removeLink(child, fd.dwFileAttributes, childPath);
      } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child, childPath);
      } else {
        deleteFileEntry(child, childPath);
      }
    } while (FindNextFileW(found, &fd));
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) fail("listing", path, code);
  }
  if (!RemoveDirectoryW(longPath.c_str())) fail("removing the directory", path, GetLastError());
}

void createDirectories(const std::wstring& longPath, const std::string& path) {
  if (CreateDirectoryW(longPath.c_str(), nullptr)) return;
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const auto cut = longPath.find_last_of(L'\\');
    // Stop at the volume ("\\?\C:"): a missing drive cannot be created.
    if (cut != std::wstring::npos && cut > 6) {
      createDirectories(longPath.substr(0, cut), path);
      if (CreateDirectoryW(longPath.c_str(), nullptr)) return;
      code = GetLastError();
    }
  }
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attrs = GetFileAttributesW(longPath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return;
  }
  fail("creating the directory", path, code);
}

class RealNameCursor final : public NameCursor {
 public:
  explicit RealNameCursor(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::string> next() override {
    if (!listed_) {
      list();
      listed_ = true;
    }
    if (index_ >= names_.size()) return std::nullopt;
    return names_[index_++];
  }

 private:
  // Lists the whole directory at once, without following links into subdirectories.
  void list() {
    const std::wstring lp = win32LongPath(dir_);
    const std::wstring pattern = lp.back() == L'\\' ? lp + L"*" : lp + L"\\*";
    WIN32_FIND_DATAW fd;
    HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (found == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (isNotFound(code) && confirmedAbsent(lp)) return;
      // An empty drive root has no "." entry to find.
      DWORD attrs = GetFileAttributesW(lp.c_str());
      if (code == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
          (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return;
      }
      fail("listing", dir_, code);
    }
    FindHandle guard(found);
    do {
      const std::wstring name = fd.cFileName;
      if (name != L"." && name != L"..") names_.push_back(win32::narrow(fd.cFileName));
    } while (FindNextFileW(found, &fd));
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) fail("listing", dir_, code);
  }

  std::string dir_;
  bool listed_ = false;
  std::vector<std::string> names_;
  std::size_t index_ = 0;
};

}  // namespace

std::wstring win32LongPath(const std::string& utf8Path) {
  // Win32 would stop at a NUL and act on some other path than the one judged.
  if (utf8Path.find('\0') != std::string::npos)
    fail("resolving a path with a NUL", utf8Path, ERROR_INVALID_NAME);
  std::wstring w = widen(utf8Path);
  if (startsWith(w, L"\\\\?\\")) return w;
  if (w.empty()) fail("resolving", utf8Path, ERROR_INVALID_NAME);
  DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) fail("resolving", utf8Path, GetLastError());
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need)
    fail("resolving", utf8Path, got == 0 ? GetLastError() : ERROR_INVALID_NAME);
  full.resize(got);
  if (startsWith(full, L"\\\\.\\")) return full;  // a device path has no extended form
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

RealUpdaterFs& RealUpdaterFs::instance() {
  static RealUpdaterFs fs;
  return fs;
}

FsEntryKind RealUpdaterFs::kindOf(const std::string& path) {
  try {
    const std::wstring lp = win32LongPath(path);
    DWORD attrs = GetFileAttributesW(lp.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return isNotFound(GetLastError()) ? FsEntryKind::absent : FsEntryKind::other;
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Follow the link: what it resolves to decides, and a link that does not resolve is `other`.
      FileHandle h(CreateFileW(lp.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      BY_HANDLE_FILE_INFORMATION info;
      if (!h || !GetFileInformationByHandle(h.get(), &info)) return FsEntryKind::other;
      attrs = info.dwFileAttributes;
    }
    if (attrs & FILE_ATTRIBUTE_DEVICE) return FsEntryKind::other;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? FsEntryKind::directory : FsEntryKind::file;
  } catch (...) {
    return FsEntryKind::other;
  }
}

std::optional<Bytes> RealUpdaterFs::readCapped(const std::string& path, std::uint64_t cap) {
  return readBounded(path, plusOne(cap), ReadFrom::start);
}

std::optional<Bytes> RealUpdaterFs::readTail(const std::string& path, std::uint64_t cap) {
  return readBounded(path, plusOne(cap), ReadFrom::tail);
}

void RealUpdaterFs::writeAtomic(const std::string& path, const Bytes& bytes) {
  const std::string tmp = atomicTempPath(path);
  const std::wstring tmpLong = win32LongPath(tmp);
  const std::wstring targetLong = win32LongPath(path);
  writeWholeFile(tmpLong, tmp, bytes.data(), bytes.size());
  VARNEL2_CRASH_POINT("tmp-written-" + path.substr(path.find_last_of('\\') + 1));
  if (!MoveFileExW(tmpLong.c_str(), targetLong.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("replacing", path, GetLastError());
  }
}

void RealUpdaterFs::appendString(const std::string& path, std::string_view utf8) {
  const std::wstring lp = win32LongPath(path);
  // Append-only access: every write lands at the current end of the file.
  FileHandle h(CreateFileW(lp.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) fail("opening for append", path, GetLastError());
  writeAll(h, utf8.data(), utf8.size(), path);
  if (!FlushFileBuffers(h.get())) fail("flushing", path, GetLastError());
  if (!h.close()) fail("closing", path, GetLastError());
}

std::unique_ptr<NameCursor> RealUpdaterFs::childNames(const std::string& dir) {
  return std::make_unique<RealNameCursor>(dir);
}

void RealUpdaterFs::renameEntity(const std::string& from, const std::string& to) {
  const std::wstring fromLong = win32LongPath(from);
  const std::wstring toLong = win32LongPath(to);
  const DWORD flags = kindOf(from) == FsEntryKind::directory ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExW(fromLong.c_str(), toLong.c_str(), flags)) fail("renaming", from, GetLastError());
}

void RealUpdaterFs::copyFile(const std::string& from, const std::string& to) {
  std::optional<Bytes> bytes = readBounded(from, UINT64_MAX, ReadFrom::start);
  if (!bytes) fail("copying", from, ERROR_FILE_NOT_FOUND);
  writeWholeFile(win32LongPath(to), to, bytes->data(), bytes->size());
}

void RealUpdaterFs::deleteEntity(const std::string& path, bool recursive) {
  const FsEntryKind kind = kindOf(path);
  if (kind == FsEntryKind::absent) return;
  const std::wstring lp = win32LongPath(path);
  const DWORD attrs = GetFileAttributesW(lp.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    removeLink(lp, attrs, path);
  } else if (kind == FsEntryKind::directory) {
    if (recursive) {
      removeTree(lp, path);
    } else if (!RemoveDirectoryW(lp.c_str())) {
      fail("removing the directory", path, GetLastError());
    }
  } else {
    deleteFileEntry(lp, path);
  }
}

void RealUpdaterFs::createFileIfAbsent(const std::string& path) {
  const std::wstring lp = win32LongPath(path);
  FileHandle h(CreateFileW(lp.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h) return;
  DWORD code = GetLastError();
  if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) &&
      kindOf(path) == FsEntryKind::file)
    return;
  fail("creating", path, code);
}

void RealUpdaterFs::createDirectoryIfAbsent(const std::string& path) {
  createDirectories(win32LongPath(path), path);
}

}  // namespace varnel2::launcher
