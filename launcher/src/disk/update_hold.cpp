/*
 * Turns the hold file's bytes into a version or a named defect. It checks size first, then
 * encoding (UTF-16LE with its byte-order mark, or UTF-8), then trims white space and parses
 * strictly. readHold folds every defect and a missing file into no hold.
 */
#include "disk/update_hold.h"

#include "base/text_utf.h"

namespace varnel2::launcher {

namespace {

// UTF-16LE after its byte-order mark, as UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16LeToUtf8(std::string_view bytes) {
  // Code units are two bytes each, so an odd length cannot hold complete text.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The low byte comes first, so the bytes 0x31 0x00 give the unit 0x0031.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return utf16ToUtf8Strict(units);
}

}  // namespace

HoldDocument parseHoldDocument(std::string_view bytes) {
  if (bytes.size() > kMaxHoldBytes) return {std::nullopt, "tooLarge"};
  std::optional<std::string> text;
  if (bytes.starts_with("\xFF\xFE")) {
    text = utf16LeToUtf8(bytes.substr(2));
  } else if (isValidUtf8(bytes)) {
    text = std::string(bytes);  // a UTF-8 byte-order mark is trimmed as white space
  }
  if (!text) return {std::nullopt, "encoding"};
  std::optional<AppVersion> version = AppVersion::parse(trimUnicodeWhiteSpace(*text));
  if (!version) return {std::nullopt, "version"};
  return {version, std::nullopt};
}

std::optional<HoldDocument> readHoldDocument(UpdaterFs& fs, const UpdateLayout& layout) noexcept {
  try {
    const std::optional<Bytes> bytes = fs.readCapped(layout.holdPath(), kMaxHoldBytes);
    if (!bytes) return std::nullopt;
    return parseHoldDocument(std::string_view(*bytes));
  } catch (...) {
    // A failing read becomes a defect rather than no file, so the caller can tell the two apart
    // and log it.
    return HoldDocument{std::nullopt, "unreadable"};
  }
}

std::optional<AppVersion> readHold(UpdaterFs& fs, const UpdateLayout& layout) noexcept {
  const std::optional<HoldDocument> hold = readHoldDocument(fs, layout);
  return hold ? hold->version : std::nullopt;
}

}  // namespace varnel2::launcher
