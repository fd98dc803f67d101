/*
 * Parses JSON text into Value trees with a recursive-descent Parser, and writes Value trees back
 * as compact JSON. Parser fills Value fields directly as a friend, storing each number's original
 * text beside an optional 64-bit integer, so writeCompact reproduces numbers as written. Objects
 * are vectors of members in text order, so lookups scan linearly and equality depends on member
 * order. Strings are checked as UTF-8 while parsing, and malformed parts are replaced while
 * writing.
 */
#include "base/launcher_json.h"

#include <algorithm>
#include <limits>

#include "base/text_utf.h"

namespace varnel2::launcher::json {

Value::Value() : kind_(Kind::null) {}

Value Value::null() { return Value(); }

Value Value::boolean(bool value) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = value;
  return v;
}

Value Value::integer(std::int64_t value) {
  Value v;
  v.kind_ = Kind::number;
  v.integer_ = value;
  // Keeping the decimal text makes an integer built in code compare equal to the same integer
  // parsed from text, and gives the writer its text.
  v.text_ = std::to_string(value);
  return v;
}

Value Value::string(std::string utf8) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(utf8);
  return v;
}

Value Value::array(Array elements) {
  Value v;
  v.kind_ = Kind::array;
  v.elements_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

std::optional<bool> Value::asBool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return bool_;
}

std::optional<std::int64_t> Value::asInteger() const {
  return kind_ == Kind::number ? integer_ : std::nullopt;
}

const std::string& Value::numberText() const {
  static const std::string empty;
  // A reference to a static empty string, so callers get a valid reference for every kind.
  return kind_ == Kind::number ? text_ : empty;
}

const std::string* Value::asString() const { return kind_ == Kind::string ? &text_ : nullptr; }
const Array* Value::asArray() const { return kind_ == Kind::array ? &elements_ : nullptr; }
const Object* Value::asObject() const { return kind_ == Kind::object ? &members_ : nullptr; }

const Value* Value::member(std::string_view name) const {
  if (kind_ != Kind::object) return nullptr;
  for (const Member& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

const Value* Value::presentMember(std::string_view name) const {
  const Value* v = member(name);
  // For {"a":null}, member("a") returns the null value, but presentMember("a") and
  // presentMember("b") both give nullptr.
  return v && !v->isNull() ? v : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.bool_ == b.bool_;
    // Numbers compare by their text, so 1 and 1.0 differ, while a parsed 1 equals
    // Value::integer(1). Objects compare member by member, in order.
    case Kind::number:
    case Kind::string: return a.text_ == b.text_;
    case Kind::array: return a.elements_ == b.elements_;
    case Kind::object: return a.members_ == b.members_;
  }
  return false;
}

bool operator==(const Member& a, const Member& b) { return a.name == b.name && a.value == b.value; }

// Recursive descent over the text; every method returns false on the first defect.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Value> parseDocument() {
    Value root;
    skipWhiteSpace();
    if (!parseValue(root, 0)) return std::nullopt;
    skipWhiteSpace();
    // Anything left after the value and its trailing white space, such as a second value, makes
    // the whole text not JSON.
    if (pos_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipWhiteSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  bool consumeLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts enclosing arrays and objects, and the outermost one gets 1, so kMaxDepth brackets
  // may nest but one more is refused.
  bool parseValue(Value& out, int depth) {
    if (atEnd()) return false;
    switch (peek()) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"': out.kind_ = Kind::string; return parseString(out.text_);
      case 't': out = Value::boolean(true); return consumeLiteral("true");
      case 'f': out = Value::boolean(false); return consumeLiteral("false");
      case 'n': out = Value::null(); return consumeLiteral("null");
      // Every other first character is tried as a number, which also rejects stray characters and
      // a missing value after a comma.
      default: return parseNumber(out);
    }
  }

  // The members of an object or the elements of an array, from the opening bracket to `close`.
  template <typename ParseItem>
  bool parseSequence(char close, ParseItem parseItem) {
    ++pos_;  // opening bracket
    skipWhiteSpace();
    // Only a bracket closed at once is empty. After a comma an item is required, so the trailing
    // comma in [1,] fails in the item parser.
    if (!atEnd() && peek() == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      skipWhiteSpace();
      if (!parseItem()) return false;
      skipWhiteSpace();
      if (atEnd()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != close) return false;
      ++pos_;
      return true;
    }
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind_ = Kind::object;
    const bool ok = parseSequence('}', [&] {
      // Member names must be strings, and parseString expects the position at the opening
      // quotation mark.
      if (atEnd() || peek() != '"') return false;
      Member m;
      if (!parseString(m.name)) return false;
      skipWhiteSpace();
      if (atEnd() || peek() != ':') return false;
      ++pos_;
      skipWhiteSpace();
      if (!parseValue(m.value, depth)) return false;
      out.members_.push_back(std::move(m));
      return true;
    });
    return ok && !hasDuplicateNames(out.members_);
  }

  static bool hasDuplicateNames(const Object& members) {
    // The views point into member names that stay unchanged while they are compared; sorting makes
    // equal names adjacent.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const Member& m : members) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind_ = Kind::array;
    return parseSequence(']', [&] {
      Value element;
      if (!parseValue(element, depth)) return false;
      out.elements_.push_back(std::move(element));
      return true;
    });
  }

  bool readHex4(char32_t& unit) {
    // pos_ is at most the text size here, so this counts the characters left; fewer than four make
    // the escape fail.
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= c - '0';
      else if (c >= 'a' && c <= 'f')
        unit |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        unit |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  // After "\u" and its four digits: joins a surrogate pair, replaces a lone surrogate by U+FFFD.
  bool appendEscapedUnit(std::string& out, char32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (!readHex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      // A high surrogate followed by an escape that is not a low surrogate is written alone, as
      // U+FFFD, and parseString then reads that following escape again.
      pos_ = save;  // the next escape stands on its own
    }
    appendUtf8(out, unit);  // appendUtf8 writes a surrogate as U+FFFD
    return true;
  }

  bool parseString(std::string& out) {
    ++pos_;  // opening quotation mark
    for (;;) {
      if (atEnd()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters below U+0020 must be escaped in JSON, so one inside a string fails
      // the parse.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // A multi-byte sequence is checked whole and copied unchanged, so stored text stays valid
        // UTF-8.
        const Utf8Step step = decodeUtf8At(text_, pos_);
        if (!step.valid) return false;
        out.append(text_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (atEnd()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t unit = 0;
          if (!readHex4(unit) || !appendEscapedUnit(out, unit)) return false;
          break;
        }
        default: return false;
      }
    }
  }

  bool digitAt(std::size_t i) const {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  }

  bool parseNumber(Value& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (!digitAt(pos_)) return false;
    // A leading zero takes no further digits: in 01 the number stops after the 0, and the leftover
    // 1 fails in the caller.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digitAt(pos_)) ++pos_;
    }
    const std::size_t integerEnd = pos_;
    bool whole = true;
    if (!atEnd() && peek() == '.') {
      whole = false;
      ++pos_;
      if (!digitAt(pos_)) return false;
      while (digitAt(pos_)) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digitAt(pos_)) return false;
      while (digitAt(pos_)) ++pos_;
    }
    out.kind_ = Kind::number;
    out.text_ = std::string(text_.substr(start, pos_ - start));
    // Only the integer part is converted, which for a whole number is its full text. Out of range
    // it stays none, and the value is still a number.
    if (whole) out.integer_ = toInt64(text_.substr(start, integerEnd - start));
    return true;
  }

  // The value of an optional minus and decimal digits, or none outside the signed 64-bit range.
  static std::optional<std::int64_t> toInt64(std::string_view digits) {
    const bool negative = digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    const std::uint64_t limit =
        std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
      const unsigned d = unsigned(c - '0');
      // Stops before magnitude * 10 + d could exceed limit. For 9223372036854775808 the last step
      // compares magnitude 922337203685477580 with (limit - 8) / 10 = 922337203685477579, giving
      // none; with a minus sign the limit is one higher, and it passes.
      if (magnitude > (limit - d) / 10) return std::nullopt;
      magnitude = magnitude * 10 + d;
    }
    if (!negative) return std::int64_t(magnitude);
    // Negating magnitude - 1 and then subtracting 1 keeps -9223372036854775808 within int64_t; -0
    // yields 0.
    return magnitude == 0 ? 0 : -std::int64_t(magnitude - 1) - 1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Value> parse(std::string_view text) { return Parser(text).parseDocument(); }

namespace {

void writeString(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Parsed strings were already checked as UTF-8, so the replacement only changes malformed text
  // built in code.
  const std::string text = isValidUtf8(raw) ? std::string(raw) : decodeUtf8Replacing(raw);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += *value.asBool() ? "true" : "false"; break;
    // A number is written with the text it was parsed from, so parsing and rewriting keeps 1.0 as
    // 1.0.
    case Kind::number: out += value.numberText(); break;
    case Kind::string: writeString(out, *value.asString()); break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& element : *value.asArray()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const Member& m : *value.asObject()) {
        if (!first) out += ',';
        first = false;
        writeString(out, m.name);
        out += ':';
        writeValue(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string writeCompact(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace varnel2::launcher::json
