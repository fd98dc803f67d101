// How far ahead of the clock a signed document's time may be. Installs keep the publication time
// of every manifest they accept as a floor for later ones, so one mistaken future time would make
// every later manifest look older and refused; a small skew covers clocks that disagree a little.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::publish {

inline constexpr std::int64_t kMaxFutureSkewSeconds = 600;

// None when `time` is at most kMaxFutureSkewSeconds after `now`; otherwise why the value of
// option `name` (without the dashes) is refused, naming the way to give it anyway.
[[nodiscard]] std::optional<std::string> futureTimeRefusal(std::string_view name, std::int64_t time,
                                                           std::int64_t now);

}  // namespace varnel2::publish
