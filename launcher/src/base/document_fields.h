// Reading members of the launcher's JSON documents (state, pointer, manifest, revocation list) the
// one way they all share: a member whose value is null counts as missing, an integer is a number
// without fraction or exponent inside the signed 64-bit range, and a defect is reported as the
// member name, a colon and the defect name ("schema:notInt").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/exactly_one.h"
#include "base/launcher_json.h"

namespace varnel2::launcher {

// "member:defectName".
std::string fieldDefect(std::string_view member, std::string_view defectName);

// Exactly one of `value` and `detail` is set.
template <typename T>
struct FieldResult {
  std::optional<T> value;
  std::optional<std::string> detail;

  FieldResult(std::optional<T> value, std::optional<std::string> detail)
      : value(std::move(value)), detail(std::move(detail)) {
    requireExactlyOne(this->value, this->detail, "FieldResult");
  }

  static FieldResult of(T value) { return {std::move(value), std::nullopt}; }
  static FieldResult defect(std::string detail) { return {std::nullopt, std::move(detail)}; }
  [[nodiscard]] static FieldResult defect(std::string_view member, std::string_view defectName) {
    return defect(fieldDefect(member, defectName));
  }
};

// An integer member within [low, high]: "<name>:absent", "<name>:notInt", or "<name>:" followed by
// `outOfRangeDefect` (every integer other than 1 is "unsupported" for a schema, for instance).
FieldResult<std::int64_t> integerField(const json::Value& object, std::string_view name,
                                       std::int64_t low, std::int64_t high,
                                       std::string_view outOfRangeDefect = "outOfRange");

// A text member: "<name>:absent" or "<name>:notString".
FieldResult<std::string> stringField(const json::Value& object, std::string_view name);

}  // namespace varnel2::launcher
