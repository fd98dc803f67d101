// Locale-independent full lower-case mapping of UTF-8 text, from a generated table.
#pragma once

#include <string>
#include <string_view>

namespace varnel2::launcher {

// Unicode version of the case table.
std::string_view unicodeCaseVersion();

// Lower-cases every code point with its full (possibly multi-code-point) lower-case mapping,
// without locale or context rules. Bytes that are not valid UTF-8 are copied unchanged, so two
// texts that differ only there stay different.
std::string toLowerFull(std::string_view utf8);

// The full lower-case mapping of one code point, written as UTF-8 to out.
void appendLowerFull(char32_t codePoint, std::string& out);

}  // namespace varnel2::launcher
