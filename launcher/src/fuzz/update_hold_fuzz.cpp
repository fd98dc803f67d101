// The hold parser on arbitrary file contents: never crashes, says either a version or why there is
// none, and a version it accepts came from a file of at most 256 bytes that holds its canonical
// text (in UTF-16LE when the file starts with that byte-order mark).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disk/update_hold.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const varnel2::launcher::HoldDocument held = varnel2::launcher::parseHoldDocument(bytes);
  if (held.version.has_value() == held.defect.has_value()) std::abort();
  if (!held.version) return 0;
  const std::string text = held.version->toString();
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  const bool inUtf16 = bytes.starts_with("\xff\xfe") && bytes.find(utf16) != std::string_view::npos;
  if (size > varnel2::launcher::kMaxHoldBytes ||
      (bytes.find(text) == std::string_view::npos && !inUtf16))
    std::abort();
  return 0;
}
