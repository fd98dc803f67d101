#include "disk/win32_updater_fs.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crash_point.h"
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

enum class WriteAt { position, endOfFile };

void writeAll(const FileHandle& h, const char* data, std::size_t size, const std::string& path,
              WriteAt at = WriteAt::position) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    // Both offsets 0xFFFFFFFF: WriteFile writes at the current end of the file, as append-only
    // access would.
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    if (!WriteFile(h.get(), data, chunk, &written, at == WriteAt::endOfFile ? &end : nullptr)) {
      fail("writing", path, GetLastError());
    }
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

// Depth first without recursion, so no nesting depth can exhaust the thread's stack: a folder
// is listed, its files and links removed, its subfolders stacked above it; once a listing finds
// no subfolder left, the folder itself goes.
void removeTree(const std::wstring& longPath, const std::string& path) {
  struct Folder {
    std::wstring longPath;
    std::string path;
  };
  std::vector<Folder> pending{{longPath, path}};
  while (!pending.empty()) {
    const Folder folder = pending.back();
    bool hasSubfolders = false;
    {
      WIN32_FIND_DATAW fd;
      HANDLE found = FindFirstFileExW((folder.longPath + L"\\*").c_str(), FindExInfoBasic, &fd,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      if (found == INVALID_HANDLE_VALUE) fail("listing", folder.path, GetLastError());
      FindHandle guard(found);
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder.longPath + L"\\" + name;
        const std::string childPath = folder.path + "\\" + win32::narrow(fd.cFileName);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          removeLink(child, fd.dwFileAttributes, childPath);
        } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          pending.push_back({child, childPath});
          hasSubfolders = true;
        } else {
          deleteFileEntry(child, childPath);
        }
      } while (FindNextFileW(found, &fd));
      DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) fail("listing", folder.path, code);
    }
    if (hasSubfolders) continue;  // listed again once they are gone
    if (!RemoveDirectoryW(folder.longPath.c_str()))
      fail("removing the directory", folder.path, GetLastError());
    pending.pop_back();
  }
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

// Whether one entry could be removed now. Share mode 0 is refused with a sharing violation while
// any other handle with data or delete access is open, and write access is refused the same way
// while the file runs as an image (an app host or one of its DLLs): Windows and Wine enforce both
// alike, which is what makes this probe hold under Wine too. A directory asks for delete access
// only (another process's current directory there refuses it).
EntryUse probeEntry(const std::wstring& longPath, bool directory) {
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = CreateFileW(longPath.c_str(), directory ? DELETE : DELETE | FILE_WRITE_DATA, 0,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (code == ERROR_ACCESS_DENIED && !directory) {
    // A read-only file refuses write access whoever uses it; its share modes still answer.
    h = CreateFileW(longPath.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    code = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return EntryUse::free;
  }
  if (code == ERROR_SHARING_VIOLATION) return EntryUse::inUse;
  return isNotFound(code) ? EntryUse::free : EntryUse::unknown;
}

EntryUse useOfTree(const std::wstring& longPath, DWORD attrs) {
  const bool directory = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (EntryUse self = probeEntry(longPath, directory); self != EntryUse::free) return self;
  // A link is probed itself, never followed.
  if (!directory || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return EntryUse::free;
  WIN32_FIND_DATAW fd;
  HANDLE found = FindFirstFileExW((longPath + L"\\*").c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) return EntryUse::unknown;
  FindHandle guard(found);
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    if (EntryUse child = useOfTree(longPath + L"\\" + name, fd.dwFileAttributes);
        child != EntryUse::free)
      return child;
  } while (FindNextFileW(found, &fd));
  return GetLastError() == ERROR_NO_MORE_FILES ? EntryUse::free : EntryUse::unknown;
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
  FileHandle h = win32OpenForAppend(path);
  if (!h) fail("opening for append", path, GetLastError());
  writeAll(h, utf8.data(), utf8.size(), path, WriteAt::endOfFile);
  if (!FlushFileBuffers(h.get())) fail("flushing", path, GetLastError());
  if (!h.close()) fail("closing", path, GetLastError());
}

win32::KernelHandle win32OpenForAppend(const std::string& path) {
  // Write access, not append-only access: FlushFileBuffers is documented to need GENERIC_WRITE
  // (Wine flushes an append-only handle anyway, so a test reads the access back). The writes ask
  // for the end of the file instead.
  return FileHandle(CreateFileW(win32LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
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

EntryUse RealUpdaterFs::useOf(const std::string& path) {
  try {
    const std::wstring lp = win32LongPath(path);
    const DWORD attrs = GetFileAttributesW(lp.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return isNotFound(GetLastError()) ? EntryUse::free : EntryUse::unknown;
    return useOfTree(lp, attrs);
  } catch (...) {
    return EntryUse::unknown;
  }
}

void RealUpdaterFs::createDirectoryIfAbsent(const std::string& path) {
  createDirectories(win32LongPath(path), path);
}

WriteAccess RealUpdaterFs::writeAccess(const std::string& path) {
  try {
    const std::wstring lp = win32LongPath(path);
    const DWORD attrs = GetFileAttributesW(lp.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return WriteAccess::unknown;
    const bool directory = attrs & FILE_ATTRIBUTE_DIRECTORY;
    // The access check happens at the open: a folder is asked for the rights to add files and
    // folders to it, a file for what the updater lock opens it with. Opening changes nothing.
    const DWORD access =
        directory ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY : GENERIC_READ | GENERIC_WRITE;
    FileHandle h(CreateFileW(lp.c_str(), access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
    if (h) return WriteAccess::granted;
    const DWORD code = GetLastError();
    // Access refused by the security descriptor, or a volume that takes no writes.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) return WriteAccess::denied;
    return WriteAccess::unknown;
  } catch (...) {
    return WriteAccess::unknown;
  }
}

}  // namespace varnel2::launcher
