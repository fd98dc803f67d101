/*
 * Converts between UTF-8 and UTF-16 and checks UTF-8 against the Unicode well-formed byte ranges.
 * decodeUtf8At is the one decoder: it reads a code point at an offset and reports its length and
 * whether it was valid. The walking routines step through text with it, then either copy valid
 * bytes, write kReplacementChar, or fail. appendUtf8 is the one encoder, and it too replaces
 * surrogates and values past U+10FFFF.
 */
#include "base/text_utf.h"

namespace varnel2::launcher {

namespace {

// Inclusive bounds for one continuation byte.
struct ByteRange {
  unsigned char low;
  unsigned char high;
};

// The allowed range of each continuation byte after a given lead byte (well-formed sequences
// table of the Unicode standard): the narrow ranges rule out overlong forms, surrogates and
// code points above U+10FFFF.
int continuationRanges(unsigned char lead, ByteRange (&ranges)[3]) {
  // Returns the count of continuation bytes, or -1 for a byte that cannot lead. Among those are
  // 0x80..0xC1, since 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above.
  const ByteRange any{0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) {
    ranges[0] = any;
    return 1;
  }
  if (lead == 0xE0) {
    ranges[0] = {0xA0, 0xBF};
    ranges[1] = any;
    return 2;
  }
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    ranges[0] = any;
    ranges[1] = any;
    return 2;
  }
  // Capping the second byte at 0x9F keeps three-byte forms below the surrogate range.
  if (lead == 0xED) {
    ranges[0] = {0x80, 0x9F};
    ranges[1] = any;
    return 2;
  }
  if (lead == 0xF0) {
    ranges[0] = {0x90, 0xBF};
    ranges[1] = any;
    ranges[2] = any;
    return 3;
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    ranges[0] = any;
    ranges[1] = any;
    ranges[2] = any;
    return 3;
  }
  if (lead == 0xF4) {
    ranges[0] = {0x80, 0x8F};
    ranges[1] = any;
    ranges[2] = any;
    return 3;
  }
  return -1;
}

// UTF-16 surrogate ranges: high units come first in a pair, low units second.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or fails when `strict`.
std::optional<std::string> utf16ToUtf8(std::u16string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high unit followed by a low one joins into one code point. For D83D DE00 that is 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendUtf8(out,
                 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (strict) return std::nullopt;
      appendUtf8(out, kReplacementChar);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace

// Precondition: offset < text.size(). On failure the length covers the lead and the good
// continuation bytes only, so the next step starts at the byte that broke the sequence.
Utf8Step decodeUtf8At(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return {lead, 1, true};
  ByteRange ranges[3];
  const int needed = continuationRanges(lead, ranges);
  if (needed < 0) return {kReplacementChar, 1, false};
  // The lead keeps 5, 4 or 3 payload bits for sequences of 2, 3 or 4 bytes.
  char32_t codePoint = lead & (needed == 1 ? 0x1F : needed == 2 ? 0x0F : 0x07);
  std::size_t length = 1;
  for (int i = 0; i < needed; ++i) {
    // A sequence cut off by the end of the text is invalid.
    if (offset + length >= text.size()) return {kReplacementChar, length, false};
    const auto next = static_cast<unsigned char>(text[offset + length]);
    if (next < ranges[i].low || next > ranges[i].high) return {kReplacementChar, length, false};
    codePoint = (codePoint << 6) | (next & 0x3F);
    ++length;
  }
  return {codePoint, length, true};
}

// ASCII is skipped without a decode call, and any invalid step rejects the whole text.
bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8At(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Each invalid step, a bad lead or a broken sequence, becomes a single kReplacementChar; valid
// sequences are copied byte for byte.
std::string decodeUtf8Replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decodeUtf8At(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    i += step.length;
  }
  return out;
}

std::optional<std::string> decodeUtf8Strict(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Surrogates and values past U+10FFFF become kReplacementChar before encoding. 0xE9 is below
// 0x800, so it takes two bytes: 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
void appendUtf8(std::string& out, char32_t codePoint) {
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
    codePoint = kReplacementChar;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Counts the units utf8ToUtf16 would write. Code points above 0xFFFF need two units, and an
// invalid step counts as one unit for its kReplacementChar.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    units += step.codePoint > 0xFFFF ? 2 : 1;
    i += step.length;
  }
  return units;
}

// Invalid bytes come out as kReplacementChar, the code point decodeUtf8At reports for them. Code
// points above 0xFFFF are split into a high and a low surrogate.
std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    if (step.codePoint > 0xFFFF) {
      const char32_t v = step.codePoint - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(step.codePoint);
    }
    i += step.length;
  }
  return out;
}

std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text) {
  return utf16ToUtf8(text, true);
}

// Dereferencing is sound because the non-strict conversion replaces unpaired surrogates instead of
// returning none.
std::string utf16ToUtf8Replacing(std::u16string_view text) { return *utf16ToUtf8(text, false); }

// Tab through carriage return, space, and the Unicode space separators, line and paragraph
// separators, plus U+FEFF.
bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// `begin` starts past the end and is set at the first non-space step, while `end` follows each
// non-space step. Invalid bytes count as content and are never trimmed. Empty or all-space text
// gives an empty view at offset 0.
std::string_view trimUnicodeWhiteSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    if (!step.valid || !isUnicodeWhiteSpace(step.codePoint)) {
      if (begin == text.size()) begin = i;
      end = i + step.length;
    }
    i += step.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace varnel2::launcher
