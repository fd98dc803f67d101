// The launcher's log, "updater\update.log": one UTF-8 line per outcome with a UTC time stamp, the
// outcome's wire name and up to three sanitised texts; cut back to its last 64 KiB, at a line
// start, at the beginning of each maintenance phase. Nothing here ever throws to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/update_code.h"
#include "base/win32_bindings.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"

namespace varnel2::launcher {

inline constexpr std::size_t kMaxLogFieldBytes = 200;
inline constexpr std::uint64_t kMaxLogBytes = 65536;
inline constexpr std::string_view kRotatedLogPrefix = "update.log.rot-";

// The optional texts of a line, each sanitised and written when given.
struct LogFields {
  std::optional<std::string> local;  // "local=" then the text: the running or selected version(s)
  std::optional<std::string>
      remote;  // "remote=" then the text: the manifest's version, a URL, a count
  std::optional<std::string> detail;  // written bare: a defect such as "schema:absent"
};

class UpdateLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using UniqueName = std::function<std::string()>;

  UpdateLog(UpdateLayout layout, UpdaterFs& fs, Win32Facade& win32, Clock clock,
            UniqueName uniqueName, std::uint64_t maxLogBytes = kMaxLogBytes);

  // Appends one line; a line that cannot be written is lost.
  void write(UpdateCode code, const LogFields& fields = {}) noexcept;
  // Also hands every line (without its time stamp and line end) to `observer`, which must not
  // throw: the administrator's view in the Windows event log.
  using Observer = std::function<void(UpdateCode code, const std::string& text)>;
  void setObserver(Observer observer) { observer_ = std::move(observer); }
  // Cuts the log back to its last maxLogBytes bytes, starting at a line. The live log is replaced
  // only by the final rename; a rotation file left by a failure is removed when the guards allow.
  void rotate() noexcept;

 private:
  void rotateOrThrow(std::optional<std::string>& rotationPath);
  void removeRotationFile(const std::string& rotationPath) noexcept;

  UpdateLayout layout_;
  UpdaterFs& fs_;
  Win32Facade& win32_;
  Clock clock_;
  UniqueName uniqueName_;
  std::uint64_t maxLogBytes_;
  Observer observer_;
};

// "2026-12-16T10:20:24.123Z", or with six fraction digits when the microseconds are not zero.
std::string formatLogTimestamp(std::chrono::system_clock::time_point time);

// The text on one line: control characters (below U+0020, U+007F) become "\x" and two hex digits,
// U+0085, U+2028 and U+2029 "\x" and four; then UTF-16 code units are dropped from the end until
// the UTF-8 form is at most 200 bytes. The UTF-8 form writes an unpaired surrogate as U+FFFD.
std::u16string sanitizeLogText(std::u16string_view text);
std::string sanitizeLogText(std::string_view utf8);

// The UTF-8 length of UTF-16 text: 1, 2 or 3 bytes per code unit up to U+FFFF (an unpaired
// surrogate counts 3), 4 per surrogate pair.
std::size_t _utf8Length(std::u16string_view text);

}  // namespace varnel2::launcher
