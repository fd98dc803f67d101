// The install-id parser on arbitrary file contents: never crashes, and what it accepts is exactly
// 32 lower-case hexadecimal digits taken from a file of at most 128 bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/install_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto id = varnel2::launcher::parseInstallId(bytes);
  if (!id) return 0;
  if (size > varnel2::launcher::kMaxInstallIdFileBytes || id->size() != 32) std::abort();
  for (const char c : *id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (bytes.find(*id) == std::string_view::npos) std::abort();
  return 0;
}
