#include "win32_text.h"

#include <stdexcept>

#include "text_utf.h"

namespace varnel2 {

std::wstring widenStrict(std::string_view text) {
  // A NUL would silently cut the text short for Win32.
  if (!isValidUtf8(text) || text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("text is not valid UTF-8 or holds a NUL");
  }
  const std::u16string wide = utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string narrow(std::wstring_view text) {
  return utf16ToUtf8Replacing(std::u16string(text.begin(), text.end()));
}

}  // namespace varnel2
