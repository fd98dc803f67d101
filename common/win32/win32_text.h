// UTF-8 <-> UTF-16 for the text that crosses into and out of Win32 calls. Program text is UTF-8
// everywhere; only the calls themselves take UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel2::win32 {

// UTF-16 for valid UTF-8 without NUL (a NUL would silently cut the text short for Win32);
// nothing otherwise.
[[nodiscard]] std::optional<std::wstring> tryWiden(std::string_view utf8);

// As tryWiden, but throws std::invalid_argument, for callers whose text was checked before.
[[nodiscard]] std::wstring widenStrict(std::string_view utf8);

// Every invalid sequence becomes U+FFFD; for text that is only shown.
[[nodiscard]] std::wstring widenReplacing(std::string_view utf8);

// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// UTF-8 of UTF-16 text without lone surrogates; nothing otherwise.
[[nodiscard]] std::optional<std::string> tryNarrow(std::wstring_view utf16);

}  // namespace varnel2::win32
