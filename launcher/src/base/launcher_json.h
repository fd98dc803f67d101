// The launcher's JSON reader and compact writer, for the documents it keeps on disk and the signed
// documents it fetches (state, pointer, manifest, revocation list, version.json).
//
// The reader is strict (RFC 8259 grammar, nothing more) and decides the cases the grammar leaves
// open one fixed way, so that the launcher and any signer agree on what a document says:
// - The input must be valid UTF-8; a malformed sequence anywhere makes the text not JSON.
// - A byte-order mark is not white space: a text that starts with one is not JSON.
// - White space is only space, tab, line feed and carriage return; an empty text is not JSON.
// - A member name that occurs twice in one object (compared after unescaping) makes the text not
//   JSON, so no document can mean one thing to the launcher and another to a signer.
// - Members and elements keep the order of the text.
// - A number keeps the text it was written as. It is an integer only when written without fraction
//   or exponent and inside the signed 64-bit range: 1.0, 1e2 and 9223372036854775808 are numbers
//   but not integers; -0 is the integer 0.
// - In strings, an escaped surrogate pair gives its one code point; an escaped surrogate without
//   its partner becomes U+FFFD (one UTF-16 code unit either way, so lengths are kept).
// - Arrays and objects nest at most kMaxDepth deep; a deeper text is not JSON.
// Size caps are the callers' business: they test the byte count before parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2::launcher::json {

inline constexpr int kMaxDepth = 512;

enum class Kind { null, boolean, number, string, array, object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value();  // null
  static Value null();
  static Value boolean(bool value);
  static Value integer(std::int64_t value);
  static Value string(std::string utf8);
  static Value array(Array elements);
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isNumber() const { return kind_ == Kind::number; }

  [[nodiscard]] std::optional<bool> asBool() const;
  // The value of an integer (see above); none for every other value, fractions included.
  [[nodiscard]] std::optional<std::int64_t> asInteger() const;
  // A number as it was written (or the decimal text of an integer made here); empty otherwise.
  const std::string& numberText() const;
  // The UTF-8 text of a string; nullptr for every other kind.
  const std::string* asString() const;
  const Array* asArray() const;
  const Object* asObject() const;

  // The value of the named member of an object; nullptr when it is missing or this is no object.
  const Value* member(std::string_view name) const;
  // As member(), but a member whose value is null counts as missing.
  const Value* presentMember(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  Kind kind_;
  bool bool_ = false;
  std::optional<std::int64_t> integer_;
  std::string text_;  // a string's value or a number's text
  Array elements_;
  Object members_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member& a, const Member& b);
};

// The value of a JSON text, or none when the text is not JSON as described above.
[[nodiscard]] std::optional<Value> parse(std::string_view text);

// Compact JSON (no white space at all) in member order. Strings escape only the quotation mark,
// the backslash and control characters below U+0020; a malformed UTF-8 part of a string made in
// code is written as U+FFFD, so the output is always valid UTF-8.
std::string writeCompact(const Value& value);

}  // namespace varnel2::launcher::json
