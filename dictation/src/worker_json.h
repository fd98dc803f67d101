// The worker's own small JSON reader and writer. Strict, byte-oriented, no dependencies: every
// rule here is part of the wire contract with the worker's client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel2::dictation {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, object, array };
  Kind kind = Kind::null;
  bool flag = false;
  double number = 0;
  std::string text;                 // UTF-8 as received; may hold zero bytes
  std::vector<JsonMember> members;  // in written order, duplicates kept
  std::vector<JsonValue> elements;

  // The last member with this exact name, or null when absent.
  const JsonValue* member(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Deepest nesting accepted below the top-level value.
inline constexpr int kMaxJsonDepth = 32;

// Parses one value starting at `pos` (no leading whitespace skipped); advances `pos` past it.
// Returns nothing on any syntax error or when `depth` exceeds kMaxJsonDepth.
[[nodiscard]] std::optional<JsonValue> ParseJsonValue(std::string_view text, std::size_t& pos,
                                                      int depth);

// Space, tab, line feed and carriage return.
void SkipJsonWhitespace(std::string_view text, std::size_t& pos);

// Appends `bytes` as a JSON string literal; bytes that do not start well-formed UTF-8 are each
// replaced by U+FFFD so the output is always valid UTF-8.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace varnel2::dictation
