/*
 * Builds and keeps the launcher's log. Each write formats a UTC time stamp, the outcome's wire
 * name and the sanitised optional fields into one line. It appends that line through UpdaterFs
 * and, when an observer is set, also hands it over without stamp and line end. Sanitising escapes
 * line-breaking characters and trims by counted UTF-8 bytes, going from UTF-8 to UTF-16 and back.
 * Rotation reads the log's tail, keeps it from the first line start, writes it atomically to a
 * uniquely named rotation file and renames that over the live log; after a failure the rotation
 * file is deleted only when the deletion guards allow.
 */
#include "disk/update_log.h"

#include <utility>

#include "base/text_utf.h"
#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes \x then `digits` lowercase hex digits, most significant first: for c = 0x0A and digits 2
// the shifts are 4 then 0, giving \x0a; bits above the width are not written.
void appendEscape(std::u16string& out, char16_t c, int digits) {
  out += u"\\x";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += static_cast<char16_t>(kHex[(c >> shift) & 0xF]);
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Uses the first ten entries of the hex table as decimal digits; hundreds are lost, which month,
// day, hours, minutes and seconds never reach.
std::string twoDigits(unsigned v) { return {kHex[(v / 10) % 10], kHex[v % 10]}; }

// Zero-pads to `width` but never truncates: 12 at width 3 gives 012, while 12345 at width 4 stays
// 12345.
std::string digits(long long v, int width) {
  std::string s = std::to_string(v);
  return s.size() >= static_cast<std::size_t>(width) ? s : std::string(width - s.size(), '0') + s;
}

}  // namespace

std::size_t _utf8Length(std::u16string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // The bounds check keeps a high surrogate at the very end from reading past the view; such a
    // unit then falls through and counts 3.
    if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  return bytes;
}

// Escapes first and trims afterwards, so the byte limit applies to the escaped text and a cut can
// land inside an escape.
std::u16string sanitizeLogText(std::u16string_view text) {
  std::u16string out;
  // Only a lower bound: each escape puts four or six units in place of one.
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c < 0x20 || c == 0x7F) {
      appendEscape(out, c, 2);
    } else if (c == 0x85 || c == 0x2028 || c == 0x2029) {
      appendEscape(out, c, 4);
    } else {
      out += c;
    }
  }
  // Drop code units from the end. Dropping the low half of a pair leaves its high half alone, which
  // counts 3 bytes instead of the pair's 4.
  std::size_t length = _utf8Length(out);
  // The count is kept by subtraction instead of recounting: 198 'a' plus a line feed escapes to
  // 202 bytes, and two drops leave 198 a's and \x, 200 bytes.
  while (length > kMaxLogFieldBytes && !out.empty()) {
    const char16_t last = out.back();
    out.pop_back();
    // If the text is still too long, the next pass removes the remaining high half for its 3
    // bytes.
    if (isLowSurrogate(last) && !out.empty() && isHighSurrogate(out.back())) {
      length -= 1;
    } else {
      // Any other unit, a lone surrogate included, takes off exactly what _utf8Length counted for
      // it.
      length -= last < 0x80 ? 1 : last < 0x800 ? 2 : 3;
    }
  }
  return out;
}

std::string sanitizeLogText(std::string_view utf8) {
  // A lone high half left by the trim comes out as U+FFFD, three bytes, the same 3 it was counted
  // as, so the result stays within kMaxLogFieldBytes.
  return utf16ToUtf8Replacing(sanitizeLogText(std::u16string_view(utf8ToUtf16(utf8))));
}

std::string formatLogTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rather than a plain cast, so a time before the epoch still yields a time of day between
  // 0 and 24 hours.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const long long fraction = clock.subseconds().count();
  // The first three fraction digits are always written: 123456 µs gives .123 here.
  std::string out = digits(static_cast<int>(date.year()), 4) + "-" +
                    twoDigits(unsigned(date.month())) + "-" + twoDigits(unsigned(date.day())) +
                    "T" + twoDigits(clock.hours().count()) + ":" +
                    twoDigits(clock.minutes().count()) + ":" + twoDigits(clock.seconds().count()) +
                    "." + digits(fraction / 1000, 3);
  // The last three are added only when non-zero: 123456 µs becomes .123456 and 5 µs .000005, while
  // 7 ms stays .007.
  if (fraction % 1000 != 0) out += digits(fraction % 1000, 3);
  return out + "Z";
}

UpdateLog::UpdateLog(UpdateLayout layout, UpdaterFs& fs, Win32Facade& win32, Clock clock,
                     UniqueName uniqueName, std::uint64_t maxLogBytes)
    : layout_(std::move(layout)),
      fs_(fs),
      win32_(win32),
      clock_(std::move(clock)),
      uniqueName_(std::move(uniqueName)),
      maxLogBytes_(maxLogBytes) {}

void UpdateLog::write(UpdateCode code, const LogFields& fields) noexcept {
  try {
    // The clock runs inside the outer try, so a throwing clock loses the line without reaching the
    // caller.
    std::string line = formatLogTimestamp(clock_());
    line += ' ';
    line += wireName(code);
    // An absent field writes nothing, but a present empty one still writes its prefix, as in
    // "remote=" with nothing after it.
    auto field = [&line](std::string_view prefix, const std::optional<std::string>& text) {
      if (!text) return;
      line += prefix;
      line += sanitizeLogText(std::string_view(*text));
    };
    field(" local=", fields.local);
    field(" remote=", fields.remote);
    field(" ", fields.detail);
    line += '\n';
    // The inner try lets a line that failed to append still reach the observer.
    try {
      fs_.appendString(layout_.logPath(), line);
    } catch (...) {
      // Lost from the file; the observer (the event log) still gets it.
    }
    if (observer_) {
      // Drops the line feed, then cuts after the first space, which ends the time stamp because
      // the stamp holds none.
      line.pop_back();
      observer_(code, line.substr(line.find(' ') + 1));
    }
  } catch (...) {
    // Logging never disturbs the run.
  }
}

void UpdateLog::rotate() noexcept {
  // Declared outside the try so the catch can see whether a rotation file was named before the
  // failure.
  std::optional<std::string> rotationPath;
  try {
    rotateOrThrow(rotationPath);
  } catch (...) {
    if (rotationPath) removeRotationFile(*rotationPath);
  }
}

void UpdateLog::rotateOrThrow(std::optional<std::string>& rotationPath) {
  // readTail gives up to maxLogBytes_ + 1 bytes, so a longer tail means the file exceeds the
  // bound; a file at exactly the bound, or no file, is left alone.
  const std::optional<Bytes> tail = fs_.readTail(layout_.logPath(), maxLogBytes_);
  if (!tail || tail->size() <= maxLogBytes_) return;
  // Keep whole lines only: drop everything up to and including the first line feed.
  const std::size_t firstBreak = tail->find('\n');
  // The tail may start mid-line, so at least one byte is dropped and the kept part fits the bound:
  // 65535 a's, a line feed and b keep only b, and a tail without a line feed keeps nothing.
  const Bytes kept = firstBreak == Bytes::npos ? Bytes() : tail->substr(firstBreak + 1);
  rotationPath =
      joinWindowsPath(layout_.updaterDir(), std::string(kRotatedLogPrefix) + uniqueName_());
  // The live log is untouched until the rename succeeds; if either call throws, rotate removes the
  // rotation file.
  fs_.writeAtomic(*rotationPath, kept);
  fs_.renameEntity(*rotationPath, layout_.logPath());
}

void UpdateLog::removeRotationFile(const std::string& rotationPath) noexcept {
  try {
    // Deletes only when the path passes the install-root check and has no reparse point above it;
    // otherwise the file stays.
    if (isDeletionAllowed(layout_.installRoot, rotationPath) &&
        !hasReparsePointAncestor(rotationPath, win32_)) {
      fs_.deleteEntity(rotationPath);
    }
  } catch (...) {
    // The failure that led here is the one that matters; a stray rotation file is harmless.
  }
}

}  // namespace varnel2::launcher
