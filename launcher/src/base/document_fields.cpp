/*
 * Builds the two common member readers on presentMember and the typed accessors of json::Value,
 * and turns each failure into a FieldResult defect named after the member.
 */
#include "base/document_fields.h"

namespace varnel2::launcher {

std::string fieldDefect(std::string_view member, std::string_view defectName) {
  std::string out(member);
  out += ':';
  out += defectName;
  return out;
}

FieldResult<std::int64_t> integerField(const json::Value& object, std::string_view name,
                                       std::int64_t low, std::int64_t high,
                                       std::string_view outOfRangeDefect) {
  using Result = FieldResult<std::int64_t>;
  const json::Value* value = object.presentMember(name);
  if (!value) return Result::defect(name, "absent");
  const auto number = value->asInteger();
  if (!number) return Result::defect(name, "notInt");
  // A fraction, or a number beyond the 64-bit range, already stopped at notInt. With low 0 and
  // high 10, a value of 11 reports "<name>:outOfRange" by default.
  if (*number < low || *number > high) return Result::defect(name, outOfRangeDefect);
  return Result::of(*number);
}

FieldResult<std::string> stringField(const json::Value& object, std::string_view name) {
  using Result = FieldResult<std::string>;
  const json::Value* value = object.presentMember(name);
  if (!value) return Result::defect(name, "absent");
  const std::string* text = value->asString();
  if (!text) return Result::defect(name, "notString");
  return Result::of(*text);
}

}  // namespace varnel2::launcher
