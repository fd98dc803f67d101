// UTF-8 and UTF-16 text helpers shared by the launcher's parsers, guards and log.
//
// Texts inside the launcher are UTF-8 byte strings. Where a rule counts length the way Windows
// does, it counts UTF-16 code units; where outside bytes come in, they are either decoded strictly
// (a malformed sequence refuses the whole input) or with every malformed part replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::launcher {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of UTF-8 decoding at a byte offset. `length` is the number of bytes consumed (at least
// 1 while bytes remain). When `valid` is false, `length` covers the maximal ill-formed subpart
// (the longest prefix of a well-formed sequence, or one byte), which counts as one U+FFFD.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the code point starting at `offset` (which must be below text.size()). Well-formed means
// the shortest form, no surrogate code points (U+D800..U+DFFF) and nothing above U+10FFFF.
Utf8Step decodeUtf8At(std::string_view text, std::size_t offset);

// True when every byte belongs to a well-formed UTF-8 sequence (the empty text is valid).
bool isValidUtf8(std::string_view bytes);

// The bytes as valid UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string decodeUtf8Replacing(std::string_view bytes);

// The bytes themselves when they are valid UTF-8, otherwise none.
[[nodiscard]] std::optional<std::string> decodeUtf8Strict(std::string_view bytes);

// Appends the UTF-8 encoding of a code point; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// The number of UTF-16 code units the text takes: two for every code point above U+FFFF, one for
// every other code point and for every U+FFFD that replaces a malformed part.
std::size_t utf16Length(std::string_view text);

// UTF-8 to UTF-16; malformed parts become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 to UTF-8. The strict form refuses an unpaired surrogate; the replacing form turns each
// unpaired surrogate into U+FFFD.
[[nodiscard]] std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text);
std::string utf16ToUtf8Replacing(std::u16string_view text);

// Unicode white space (the White_Space property) and the byte-order mark U+FEFF.
bool isUnicodeWhiteSpace(char32_t codePoint);

// The text without white space (as isUnicodeWhiteSpace) at either end. The text must be valid
// UTF-8; malformed parts are never trimmed.
std::string_view trimUnicodeWhiteSpace(std::string_view text);

}  // namespace varnel2::launcher
