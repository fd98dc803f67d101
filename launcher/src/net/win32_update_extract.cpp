// The extraction's files on Win32: wide paths, handles closed on every path, and the platform's
// error code carried in every failure so that "file name too long" (206) can be told apart.
#include <windows.h>

#include <vector>

#include "net/update_extract.h"
#include "win32_text.h"
#include "win32_unique_handle.h"

namespace varnel2::launcher {

namespace {

std::wstring widePath(const std::string& path) { return win32::widenStrict(path); }

[[noreturn]] void fail(const char* what, const std::string& path, DWORD code) {
  throw UpdaterFsError(std::string(what) + " " + path + ": error " + std::to_string(code), code);
}

using Handle = win32::KernelHandle;

class Win32Reader final : public ExtractFiles::Reader {
 public:
  Win32Reader(HANDLE h, std::string path) : file_(h), path_(std::move(path)) {}
  std::uint64_t size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.get(), &size)) fail("size of", path_, GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  std::size_t read(std::uint8_t* into, std::size_t n) override {
    DWORD got = 0;
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 24));
    if (!ReadFile(file_.get(), into, ask, &got, nullptr)) fail("read of", path_, GetLastError());
    return got;
  }

 private:
  Handle file_;
  std::string path_;
};

// Collects small chunks into large writes.
class Win32Writer final : public ExtractFiles::Writer {
 public:
  Win32Writer(HANDLE h, std::string path) : file_(h), path_(std::move(path)) {
    buffer_.reserve(kBuffer);
  }
  void write(const std::uint8_t* data, std::size_t n) override {
    if (buffer_.size() + n > kBuffer) flush();
    if (n >= kBuffer) {
      writeAll(data, n);
      return;
    }
    buffer_.insert(buffer_.end(), data, data + n);
  }
  void flushToDisk() override {
    flush();
    // Needs the write access this handle was opened with.
    if (!FlushFileBuffers(file_.get())) fail("flush of", path_, GetLastError());
  }
  void close() override {
    if (!file_.valid()) return;
    flush();
    if (!file_.close()) fail("close of", path_, GetLastError());
  }

 private:
  static constexpr std::size_t kBuffer = 64 << 10;
  void flush() {
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void writeAll(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      DWORD put = 0;
      DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 24));
      if (!WriteFile(file_.get(), data, ask, &put, nullptr))
        fail("write of", path_, GetLastError());
      data += put;
      n -= put;
    }
  }
  Handle file_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
};

class RealExtractFiles final : public ExtractFiles {
 public:
  std::unique_ptr<Reader> openRead(const std::string& path) override {
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("open of", path, GetLastError());
    return std::make_unique<Win32Reader>(h, path);
  }
  void makeDirectory(const std::string& path) override {
    std::wstring wide = widePath(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return;
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    fail("creation of directory", path, error);
  }
  std::unique_ptr<Writer> createFile(const std::string& path) override {
    // Not through a reparse point at the last step: a link planted there is replaced, not followed.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("creation of", path, GetLastError());
    return std::make_unique<Win32Writer>(h, path);
  }
  void deleteFile(const std::string& path) noexcept override {
    try {
      DeleteFileW(widePath(path).c_str());
    } catch (...) {
    }
  }
};

}  // namespace

ExtractFiles& realExtractFiles() {
  static RealExtractFiles files;
  return files;
}

ExtractResult extractPayload(const std::string& zipPath, const std::string& unpackedRoot,
                             const std::string& expectedSha256, Win32Facade& win32) {
  return extractPayload(zipPath, unpackedRoot, expectedSha256, win32, realExtractFiles());
}

}  // namespace varnel2::launcher
