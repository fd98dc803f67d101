// The JSON reader on arbitrary bytes: never crashes, accepts only valid UTF-8, whatever it accepts
// the compact writer writes back as a text that reads as the same value, and a second, independent
// reader (nlohmann) agrees that every accepted text is JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/launcher_json.h"
#include "base/text_utf.h"

namespace {

// Our reader turns an escaped surrogate without partner into U+FFFD; nlohmann refuses it.
bool mayHoldEscapedSurrogate(std::string_view text) {
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = varnel2::launcher::json::parse(text);
  if (!value) return 0;
  if (!varnel2::launcher::isValidUtf8(text)) std::abort();
  if (!mayHoldEscapedSurrogate(text)) {
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      // A number beyond the double range (1e999): valid JSON, which nlohmann will not hold.
    } catch (const nlohmann::json::exception&) {
      std::abort();
    }
  }
  const std::string written = varnel2::launcher::json::writeCompact(*value);
  if (!varnel2::launcher::isValidUtf8(written)) std::abort();
  const auto again = varnel2::launcher::json::parse(written);
  if (!again || !(*again == *value)) std::abort();
  if (varnel2::launcher::json::writeCompact(*again) != written) std::abort();
  return 0;
}
