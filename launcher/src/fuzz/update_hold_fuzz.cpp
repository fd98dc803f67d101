// The hold parser on arbitrary file contents: never crashes, and a version it accepts came from a
// file of at most 256 bytes that holds its canonical text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update_hold.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto held = varnel2::launcher::parseHoldDocument(bytes);
  if (!held) return 0;
  if (size > varnel2::launcher::kMaxHoldBytes ||
      bytes.find(held->toString()) == std::string_view::npos)
    std::abort();
  return 0;
}
