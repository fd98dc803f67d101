/*
 * Writes publisher output atomically and reads input files under a size cap. writeOutputFile
 * creates a uniquely named temporary next to the target with exclusive creation, writes it fully,
 * flushes it to disk and closes it. It then moves it into place: by rename when replacing is
 * allowed, or by a hard link (POSIX) or a non-replacing MoveFileExW (Windows) when replacing is
 * refused. Any failure removes the temporary and returns a message naming the path. The platform
 * differences sit in openExclusive, writeSome, flushToDisk, closeFile and moveIntoPlace, which the
 * shared code calls in that order.
 */
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnel2::publish {
namespace {

std::string systemError(int error) { return std::strerror(error); }

// The name is the target's name, the process id and a per-process counter, for example
// channel.json.tmp-4121-0, then channel.json.tmp-4121-1. The file sits in the target's own
// directory so that the final rename stays on one file system. The atomic counter keeps names
// distinct across threads.
std::filesystem::path temporarySibling(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(getpid());
#endif
  std::filesystem::path name = path.filename();
  name += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);
  return path.parent_path() / name;
}

#ifdef _WIN32
int openExclusive(const std::filesystem::path& path, OutputAccess) {
  // The access argument is not used here: _S_IREAD | _S_IWRITE only leaves the file writable, and
  // who may read it follows from its folder.
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int writeSome(int fd, const char* data, std::size_t size) {
  // _write takes an unsigned count, so one call writes at most 1 GiB (1u << 30); the loop in
  // writeOutputFile writes the rest.
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int flushToDisk(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
std::optional<std::string> moveIntoPlace(const std::filesystem::path& from,
                                         const std::filesystem::path& to, OutputReplace replace) {
  // With MOVEFILE_WRITE_THROUGH the call returns only once the move is on disk. Without
  // MOVEFILE_REPLACE_EXISTING an existing target makes it fail, which is reported as "it already
  // exists".
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (replace == OutputReplace::allowed ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return std::nullopt;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
    return std::string("it already exists");
  return "could not rename the temporary file into place (error " + std::to_string(error) + ")";
}
#else
int openExclusive(const std::filesystem::path& path, OutputAccess access) {
  // O_EXCL makes creation fail when the temporary name already exists, so an existing file is
  // never written into. The mode (0600 or 0644) is further reduced by the process umask, and
  // O_CLOEXEC keeps the descriptor out of child processes.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                access == OutputAccess::ownerOnly ? 0600 : 0644);
}
int writeSome(int fd, const char* data, std::size_t size) {
  return static_cast<int>(::write(fd, data, size));
}
int flushToDisk(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
std::optional<std::string> moveIntoPlace(const std::filesystem::path& from,
                                         const std::filesystem::path& to, OutputReplace replace) {
  if (replace == OutputReplace::allowed) {
    // rename replaces an existing target in one step, so readers see either the old file or the
    // new one.
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    return "could not rename the temporary file into place: " + systemError(errno);
  }
  // A hard link fails when the name exists, so an existing file is never replaced, even in a race.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return std::string("it already exists");
    return "could not move the temporary file into place: " + systemError(errno);
  }
  ::unlink(from.c_str());
  return std::nullopt;
}
#endif

}  // namespace

std::string displayPath(const std::filesystem::path& path) {
  // The path's UTF-8 form is copied byte for byte into a std::string for messages.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> writeOutputFile(const std::filesystem::path& path,
                                           std::string_view bytes, OutputAccess access,
                                           OutputReplace replace) {
  const std::string shown = displayPath(path);
  std::error_code ec;
  // This early check gives a clear message. moveIntoPlace still refuses if the file appears after
  // the check.
  if (replace == OutputReplace::refused && std::filesystem::exists(path, ec)) {
    return shown + " already exists; refusing to overwrite it";
  }
  const std::filesystem::path temporary = temporarySibling(path);
  const int fd = openExclusive(temporary, access);
  if (fd < 0) return "cannot create " + displayPath(temporary) + ": " + systemError(errno);

  std::optional<std::string> failure;
  // A short write advances `done` and writes again. A result of 0 or less ends the loop with the
  // errno of that call.
  for (std::size_t done = 0; done < bytes.size() && !failure;) {
    const int n = writeSome(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      failure = "cannot write " + displayPath(temporary) + ": " + systemError(errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushing before the move means the real name only ever appears for contents already on disk.
  if (!failure && flushToDisk(fd) != 0)
    failure = "cannot flush " + displayPath(temporary) + ": " + systemError(errno);
  // The descriptor is closed even after an earlier failure. A close error is reported only when
  // nothing failed before it.
  if (closeFile(fd) != 0 && !failure)
    failure = "cannot close " + displayPath(temporary) + ": " + systemError(errno);
  if (!failure) {
    if (auto moved = moveIntoPlace(temporary, path, replace))
      failure = "cannot write " + shown + ": " + *moved;
  }
  // On success the temporary has already been renamed or unlinked. On failure it is removed with
  // an error_code, so the cleanup never throws.
  if (failure) std::filesystem::remove(temporary, ec);
  return failure;
}

std::optional<std::string> readInputFile(const std::filesystem::path& path, std::size_t maxBytes,
                                         std::string& out) {
  const std::string shown = displayPath(path);
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is read as that file.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return shown + " does not exist";
  if (!std::filesystem::is_regular_file(status)) return shown + " is not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + shown;
  out.clear();
  char buffer[65536];
  // read() reports failure on a short last block, but gcount() still holds its bytes. The `||
  // gcount() > 0` keeps that final partial block.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    // The size is checked after each block, so reading stops within one 64 KiB block of the cap
    // instead of loading a huge file. For example, with maxBytes 4096 a 5000-byte file is refused
    // after its first read.
    if (out.size() > maxBytes)
      return shown + " is larger than " + std::to_string(maxBytes) + " bytes";
  }
  // A normal end of file sets eof and fail; only bad() marks an I/O error.
  if (in.bad()) return "cannot read " + shown;
  return std::nullopt;
}

}  // namespace varnel2::publish
