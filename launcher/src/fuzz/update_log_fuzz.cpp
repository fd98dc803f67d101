// The log's text sanitiser on arbitrary texts: never crashes, and what it gives is valid UTF-8 of
// at most 200 bytes with no line break of any kind, so a log entry always stays on one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text_utf.h"
#include "disk/update_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = varnel2::launcher::sanitizeLogText(text);
  if (out.size() > varnel2::launcher::kMaxLogFieldBytes || !varnel2::launcher::isValidUtf8(out))
    std::abort();
  for (const char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  for (std::string_view bad : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (out.find(bad) != std::string::npos) std::abort();
  }
  return 0;
}
