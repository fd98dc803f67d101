// UTF-8 <-> UTF-16 for Win32 calls inside the launcher's Windows code.
#pragma once

#include <string>
#include <string_view>

namespace varnel2 {

// Throws std::invalid_argument for text that is not valid UTF-8 or holds a NUL.
std::wstring widenStrict(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace varnel2
