// The rule of the launcher's result records: a record carries either its value or what went wrong,
// never both and never neither. Their constructors check it, so a record that breaks the rule is a
// programming error found where it is made, not a wrong branch taken later.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace varnel2::launcher {

template <typename A, typename B>
void requireExactlyOne(const std::optional<A>& value, const std::optional<B>& failure,
                       const char* record) {
  if (value.has_value() == failure.has_value()) {
    throw std::logic_error(std::string(record) + " must carry either its value or its failure");
  }
}

}  // namespace varnel2::launcher
