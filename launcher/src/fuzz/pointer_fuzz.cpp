// The pointer parser on arbitrary file contents: never crashes, gives exactly one of a pointer and
// a defect, and a pointer it accepts survives being written and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/update_decision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const PointerParseResult result =
      parseCurrentPointerBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.pointer.has_value() == result.detail.has_value()) std::abort();
  if (!result.pointer) {
    if (result.detail->find(':') == std::string::npos) std::abort();
    return 0;
  }
  if (result.pointer->schema != 1) std::abort();
  const PointerParseResult again =
      parseCurrentPointerBytes(json::writeCompact(result.pointer->toJson()));
  if (!again.pointer || !(*again.pointer == *result.pointer)) std::abort();
  return 0;
}
