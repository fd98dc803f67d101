/*
 * Parses and writes the worker's JSON by hand over byte views. ParseJsonValue looks at the first
 * byte of a value and hands off to the string, literal or number reader in the anonymous
 * namespace. For arrays and objects it recurses with a depth counter that caps nesting. Every
 * reader takes the caller's `pos` by reference and moves it past what it consumed, and any syntax
 * error returns no value at all. AppendJsonString goes the other way: it escapes control bytes and
 * checks each non-ASCII sequence, so the literal it emits is valid UTF-8.
 */
#include "worker_json.h"

#include <cstdlib>
#include <cstdio>

namespace varnel2::dictation {

// Scans all members instead of stopping at the first match, so with duplicate names the last one
// written wins; {"id":"a","id":"b"} gives "b".
const JsonValue* JsonValue::member(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& m : members) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

// Only these four whitespace bytes are skipped; any other byte, such as a form feed or a zero
// byte, ends the scan, as does the end of the text.
void SkipJsonWhitespace(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos;
  }
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte so ReadHex4 can refuse the whole escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a \u escape whose 'u' is at text[pos]; advances past them.
std::optional<unsigned> ReadHex4(std::string_view text, std::size_t& pos) {
  if (pos + 5 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return std::nullopt;
    // Digits accumulate most significant first: "00e9" gives ((0*16+0)*16+14)*16+9 = 0xE9.
    v = v * 16 + static_cast<unsigned>(d);
  }
  // Steps over the 'u' and the four digits, leaving `pos` on the byte after the escape.
  pos += 5;
  return v;
}

// Encodes a code point in one to four bytes by its size; e.g. 0xE9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` is at the opening quotation mark.
std::optional<std::string> ParseString(std::string_view text, std::size_t& pos) {
  // Steps over the opening quotation mark; `out` collects the decoded bytes.
  ++pos;
  std::string out;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return out;
    }
    // A raw byte below 0x20 inside a string is a syntax error, so a literal tab fails; bytes 0x80
    // and above are copied without any UTF-8 check.
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    // A backslash as the last byte leaves the string unclosed.
    if (++pos >= text.size()) return std::nullopt;
    switch (text[pos]) {
      case '"':
        out += '"';
        ++pos;
        break;
      case '\\':
        out += '\\';
        ++pos;
        break;
      case '/':
        out += '/';
        ++pos;
        break;
      case 'b':
        out += '\b';
        ++pos;
        break;
      case 'f':
        out += '\f';
        ++pos;
        break;
      case 'n':
        out += '\n';
        ++pos;
        break;
      case 'r':
        out += '\r';
        ++pos;
        break;
      case 't':
        out += '\t';
        ++pos;
        break;
      case 'u': {
        auto hi = ReadHex4(text, pos);
        if (!hi) return std::nullopt;
        unsigned cp = *hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
            return std::nullopt;
          // After the first ReadHex4, `pos` is on the backslash; stepping once puts it on the 'u'
          // that ReadHex4 expects.
          ++pos;
          auto lo = ReadHex4(text, pos);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      // Any other escape letter, such as \x, is refused.
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quotation mark
}

// Works on a copy `p`, so a refused number leaves the caller's `pos` where it was. Accepted: an
// optional minus, then either a single 0 or digits without a leading zero, then an optional
// fraction and an optional exponent, each needing at least one digit.
std::optional<double> ParseNumber(std::string_view text, std::size_t& pos) {
  std::size_t p = pos;
  if (p < text.size() && text[p] == '-') ++p;
  if (p >= text.size() || !IsDigit(text[p])) return std::nullopt;
  // A leading 0 ends the integer part, so "01" stops after the 0; the caller then finds the "1"
  // left over.
  if (text[p] == '0') {
    ++p;
  } else {
    while (p < text.size() && IsDigit(text[p])) ++p;
  }
  if (p < text.size() && text[p] == '.') {
    ++p;
    if (p >= text.size() || !IsDigit(text[p])) return std::nullopt;
    while (p < text.size() && IsDigit(text[p])) ++p;
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    if (p >= text.size() || !IsDigit(text[p])) return std::nullopt;
    while (p < text.size() && IsDigit(text[p])) ++p;
  }
  // strtod needs a terminated copy: the line may go on (or hold zero bytes) after the number.
  std::string digits(text.substr(pos, p - pos));
  pos = p;
  // strtod does the decimal conversion; an exponent out of range, as in 1e999, gives infinity
  // rather than an error.
  return std::strtod(digits.c_str(), nullptr);
}

// Compares the next bytes with the whole word; substr clips at the end of the text, so "tru" is
// shorter than the word and unequal.
bool ParseLiteral(std::string_view text, std::size_t& pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

}  // namespace

// `depth` is 0 for the top-level value and rises by one per array or object level. Going past
// kMaxJsonDepth fails before any work, which also bounds the recursion on input such as a long run
// of '['.
std::optional<JsonValue> ParseJsonValue(std::string_view text, std::size_t& pos, int depth) {
  if (depth > kMaxJsonDepth || pos >= text.size()) return std::nullopt;
  JsonValue v;
  switch (text[pos]) {
    case '"': {
      auto s = ParseString(text, pos);
      if (!s) return std::nullopt;
      v.kind = JsonValue::Kind::string;
      v.text = std::move(*s);
      return v;
    }
    case 't':
      if (!ParseLiteral(text, pos, "true")) return std::nullopt;
      v.kind = JsonValue::Kind::boolean;
      v.flag = true;
      return v;
    case 'f':
      if (!ParseLiteral(text, pos, "false")) return std::nullopt;
      v.kind = JsonValue::Kind::boolean;
      return v;
    // null keeps the default kind and fields.
    case 'n':
      if (!ParseLiteral(text, pos, "null")) return std::nullopt;
      return v;
    // An empty array is caught before the loop, so "[]" passes; "[1,]" fails because after a comma
    // the loop needs a value and ']' starts none.
    case '[': {
      v.kind = JsonValue::Kind::array;
      ++pos;
      SkipJsonWhitespace(text, pos);
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        return v;
      }
      for (;;) {
        SkipJsonWhitespace(text, pos);
        auto e = ParseJsonValue(text, pos, depth + 1);
        if (!e) return std::nullopt;
        v.elements.push_back(std::move(*e));
        SkipJsonWhitespace(text, pos);
        // Text that ends inside the array, as in "[1", has no closing bracket and fails.
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == ']') {
          ++pos;
          return v;
        }
        if (text[pos] != ',') return std::nullopt;
        ++pos;
      }
    }
    // Members are appended in written order with duplicates kept; member() later picks the last
    // one.
    case '{': {
      v.kind = JsonValue::Kind::object;
      ++pos;
      SkipJsonWhitespace(text, pos);
      if (pos < text.size() && text[pos] == '}') {
        ++pos;
        return v;
      }
      for (;;) {
        SkipJsonWhitespace(text, pos);
        // Names must be quoted strings, so {a:1} fails here.
        if (pos >= text.size() || text[pos] != '"') return std::nullopt;
        auto name = ParseString(text, pos);
        if (!name) return std::nullopt;
        SkipJsonWhitespace(text, pos);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        ++pos;
        SkipJsonWhitespace(text, pos);
        auto value = ParseJsonValue(text, pos, depth + 1);
        if (!value) return std::nullopt;
        v.members.push_back(JsonMember{std::move(*name), std::move(*value)});
        SkipJsonWhitespace(text, pos);
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '}') {
          ++pos;
          return v;
        }
        if (text[pos] != ',') return std::nullopt;
        ++pos;
      }
    }
    // Every other first byte is tried as a number: a minus, a digit, or anything else, which
    // ParseNumber then refuses.
    default: {
      auto n = ParseNumber(text, pos);
      if (!n) return std::nullopt;
      v.kind = JsonValue::Kind::number;
      v.number = *n;
      return v;
    }
  }
}

namespace {

// A continuation byte has its top bits set to 10. A position past the end counts as no
// continuation, so a sequence cut short at the end gives length 0.
bool IsContinuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned cp;
  // Lead bytes outside C2–DF, E0–EF and F0–F4 give 0; this includes C0 and C1, which could only
  // start overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!IsContinuation(s, i + k)) return 0;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // The decoded value rules out overlong three- and four-byte forms, UTF-16 surrogates and
  // anything above U+10FFFF; ED A0 80 decodes to 0xD800 and is refused.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

}  // namespace

// A bad sequence is replaced one byte at a time: after U+FFFD only `i` advances by one, and the
// following bytes are judged afresh. So C0 AF gives two replacements, because AF on its own is a
// continuation byte without a lead.
void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(bytes, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          // Eight bytes hold the six characters of the escape plus the terminator.
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace varnel2::dictation
