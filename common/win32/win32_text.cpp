/*
 * Converts text between UTF-8 and UTF-16, with checking functions that refuse bad input and
 * lenient ones that put U+FFFD in its place. Widening first validates or repairs the UTF-8 with
 * the utf8 library, then decodes it one code point at a time through appendUtf16. Narrowing walks
 * the UTF-16 units, pairs surrogates in codePointAt and encodes each result through appendUtf8.
 */
#include "win32_text.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>

#include <utf8.h>

namespace varnel2::win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    // Above U+FFFF the offset from 0x10000 splits into a high and a low 10 bits; U+1F600 gives
    // 0xF600, so 0xD83D and then 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The code point that starts at utf16[i], moving i onto the low half of a surrogate pair; nothing
// for a lone surrogate.
std::optional<char32_t> codePointAt(std::wstring_view utf16, std::size_t& i) {
  const char32_t u = static_cast<char16_t>(utf16[i]);
  if (u < 0xD800 || u > 0xDFFF) return u;
  // A low half with no high half before it, or a high half as the last unit, counts as lone.
  if (u > 0xDBFF || i + 1 == utf16.size()) return std::nullopt;
  const char32_t lo = static_cast<char16_t>(utf16[i + 1]);
  if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
  // Leaving i on the low half lets the caller's own ++i step past the whole pair.
  ++i;
  return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8::unchecked::append(static_cast<std::uint32_t>(cp), std::back_inserter(out));
}

}  // namespace

std::optional<std::wstring> tryWiden(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos || !utf8::is_valid(utf8.begin(), utf8.end()))
    return std::nullopt;
  std::wstring out;
  out.reserve(utf8.size());
  for (auto it = utf8.begin(); it != utf8.end();) appendUtf16(out, utf8::unchecked::next(it));
  return out;
}

std::wstring widenStrict(std::string_view utf8) {
  auto wide = tryWiden(utf8);
  if (!wide) throw std::invalid_argument("text is not valid UTF-8 or holds a NUL");
  return std::move(*wide);
}

std::wstring widenReplacing(std::string_view utf8) {
  std::string valid;
  // A NUL passes through unchanged here; only invalid sequences are replaced, one U+FFFD for each.
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), kReplacement);
  std::wstring out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) appendUtf16(out, utf8::unchecked::next(it));
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i)
    appendUtf8(out, codePointAt(utf16, i).value_or(kReplacement));
  return out;
}

std::optional<std::string> tryNarrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const std::optional<char32_t> cp = codePointAt(utf16, i);
    if (!cp) return std::nullopt;
    appendUtf8(out, *cp);
  }
  return out;
}

}  // namespace varnel2::win32
