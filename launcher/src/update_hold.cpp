#include "update_hold.h"

#include "text_utf.h"

namespace varnel2::launcher {

std::optional<AppVersion> parseHoldDocument(std::optional<std::string_view> bytes) {
  if (!bytes || bytes->size() > kMaxHoldBytes || !isValidUtf8(*bytes)) return std::nullopt;
  return AppVersion::parse(trimUnicodeWhiteSpace(*bytes));
}

std::optional<AppVersion> readHold(UpdaterFs& fs, const UpdateLayout& layout) noexcept {
  try {
    const std::optional<Bytes> bytes = fs.readCapped(layout.holdPath(), kMaxHoldBytes);
    if (!bytes) return std::nullopt;
    return parseHoldDocument(std::string_view(*bytes));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnel2::launcher
