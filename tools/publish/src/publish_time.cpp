/*
 * Decides whether an option's time lies too far ahead of this machine's clock and, if so, builds
 * the message explaining the refusal.
 */
#include "publish_time.h"

namespace varnel2::publish {

std::optional<std::string> futureTimeRefusal(std::string_view name, std::int64_t time,
                                             std::int64_t now) {
  // With now 1000, a time of 1600 passes but 1601 is refused as "601 seconds ahead ... (more than
  // 10 minutes)".
  if (time <= now || time - now <= kMaxFutureSkewSeconds) return std::nullopt;
  return "--" + std::string(name) + " " + std::to_string(time) + " is " +
         std::to_string(time - now) + " seconds ahead of this machine's clock (more than " +
         std::to_string(kMaxFutureSkewSeconds / 60) +
         " minutes). Installs keep the newest publication time they accepted as a floor, so a time "
         "in the "
         "future would make them refuse every later document published before it. Check the value "
         "and the "
         "clock; give --allow-future-time if the time is meant.";
}

}  // namespace varnel2::publish
