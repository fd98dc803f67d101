// The JSON reader on arbitrary bytes: never crashes, accepts only valid UTF-8, and whatever it
// accepts the compact writer writes back as a text that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher_json.h"
#include "text_utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = varnel2::json::parse(text);
  if (!value) return 0;
  if (!varnel2::isValidUtf8(text)) std::abort();
  const std::string written = varnel2::json::writeCompact(*value);
  if (!varnel2::isValidUtf8(written)) std::abort();
  const auto again = varnel2::json::parse(written);
  if (!again || !(*again == *value)) std::abort();
  if (varnel2::json::writeCompact(*again) != written) std::abort();
  return 0;
}
