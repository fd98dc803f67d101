// The state parser on arbitrary file contents: never crashes, gives exactly one of a state and a
// defect, and a state it accepts is within its limits and survives being written and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/update_decision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const StateParseResult result =
      parseUpdaterStateBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.state.has_value() == result.detail.has_value()) std::abort();
  if (!result.state) {
    if (result.detail->find(':') == std::string::npos) std::abort();
    return 0;
  }
  const UpdaterState& state = *result.state;
  if (state.schema != 1 || state.highestSeenPublishedAt < 0 ||
      state.highestSeenPublishedAt > kMaxPublishedAt ||
      state.failedVersions.size() > kMaxFailedVersions) {
    std::abort();
  }
  const StateParseResult again = parseUpdaterStateBytes(json::writeCompact(state.toJson()));
  if (!again.state || !(*again.state == state)) std::abort();
  return 0;
}
