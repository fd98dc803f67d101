/*
 * Loads the optional file list a channel document carries next to its manifest. readList checks
 * the member's form into a FileList, and fileListDefect checks the entries against the payload
 * archive. loadFileList then requires the install's current key generation and a valid set
 * signature over fileListSigningMessage. That message binds the entries to the manifest's URL,
 * hash and size, so a list cannot be paired with another payload. Form and rule defects are marked
 * malformed; generation, key and signature defects are not.
 */
#include "trust/file_list.h"

#include <algorithm>

#include "base/document_fields.h"
#include "base/text_utf.h"
#include "base/update_paths.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

// Uppercase digits are refused, so each hash has a single spelling in the signed text.
bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every detail gets the "files:" prefix. malformed separates form and rule defects (true) from
// trust defects (false).
FileListLoad refused(std::string detail, bool malformed) {
  return {FileListLoad::Kind::refused, std::nullopt, "files:" + detail, malformed};
}

// Where an entry's bytes end in the archive: its local header, name and compressed data (an
// extra field, if the header has one, only moves the end further out, which the fetch checks).
std::int64_t entryEnd(const FileListEntry& e) {
  // Example: offset 1000, a 5-byte path and compressedSize 200 end at 1205 + kZipLocalHeaderBytes.
  return e.offset + kZipLocalHeaderBytes + static_cast<std::int64_t>(e.path.size()) +
         e.compressedSize;
}

std::optional<std::string> entryDefect(const FileListEntry& e, std::int64_t payloadBytes) {
  // The checks run in this order and the first defect wins; path length is counted in UTF-16
  // units, not bytes.
  if (utf16Length(e.path) > kMaxFileListPathUnits) return "path:tooLong";
  if (!e.path.empty() && (e.path.back() == '/' || e.path.back() == '\\')) return "path:directory";
  if (ZipNameCheck name = checkZipEntryName(e.path); name.reason) return name.reason;
  if (e.size < 0 || e.size > kMaxFileListEntryBytes) return "size:outOfRange";
  if (!isLowerHex64(e.sha256)) return "sha256:notLowerHex64";
  // In ZIP, method 0 is stored and 8 is deflate; stored data must be exactly as long as the file.
  if (e.method != 0 && e.method != 8) return "method:unsupported";
  if (e.method == 0 && e.compressedSize != e.size) return "stored:sizeMismatch";
  // offset and compressedSize are each bounded by payloadBytes before entryEnd adds them, and ||
  // stops before entryEnd is reached when either bound fails.
  if (e.offset < 0 || e.compressedSize < 0 || e.offset > payloadBytes ||
      e.compressedSize > payloadBytes || entryEnd(e) > payloadBytes)
    return "offset:outOfRange";
  return std::nullopt;
}

// The list's members, form only; the rules and the signature are checked after.
std::optional<std::string> readList(const json::Value& object, FileList& list,
                                    std::int64_t& keyGeneration) {
  // Fills list and keyGeneration as it goes; on any defect the partly filled list is left for the
  // caller to discard.
  const json::Value* entries = object.presentMember("entries");
  if (entries == nullptr) return "entries:absent";
  const json::Array* array = entries->asArray();
  if (array == nullptr) return "entries:notList";
  if (array->size() > kMaxFileListEntries) return "entries:tooMany";
  list.entries.reserve(array->size());
  for (const json::Value& item : *array) {
    // A missing or mistyped member in any one entry gives the same detail for the whole list; the
    // value ranges are enforced by integerField.
    if (item.asObject() == nullptr) return "entries:entryMalformed";
    auto path = stringField(item, "path");
    auto size = integerField(item, "size", 0, kMaxFileListEntryBytes);
    auto sha256 = stringField(item, "sha256");
    auto offset = integerField(item, "offset", 0, kMaxPayloadBytes);
    auto compressed = integerField(item, "compressedSize", 0, kMaxPayloadBytes);
    auto method = integerField(item, "method", 0, 65535);
    if (!path.value || !size.value || !sha256.value || !offset.value || !compressed.value ||
        !method.value)
      return "entries:entryMalformed";
    list.entries.push_back(
        {*path.value, *size.value, *sha256.value, *offset.value, *compressed.value, *method.value});
  }
  // keyGeneration is read after the entries, so a malformed entry is reported ahead of a malformed
  // generation.
  auto generation = integerField(object, "keyGeneration", 0, 1'000'000);
  if (!generation.value) return generation.detail;
  keyGeneration = *generation.value;
  return std::nullopt;
}

}  // namespace

// Writes only the entries, without keyGeneration or signatures.
json::Value FileList::toJson() const {
  json::Array list;
  for (const FileListEntry& e : entries) {
    list.push_back(json::Value::object({{"path", json::Value::string(e.path)},
                                        {"size", json::Value::integer(e.size)},
                                        {"sha256", json::Value::string(e.sha256)},
                                        {"offset", json::Value::integer(e.offset)},
                                        {"compressedSize", json::Value::integer(e.compressedSize)},
                                        {"method", json::Value::integer(e.method)}}));
  }
  return json::Value::object({{"entries", json::Value::array(std::move(list))}});
}

std::string fileListSigningMessage(const FileList& list, const UpdateManifest& manifest,
                                   std::int64_t keyGeneration) {
  // For one entry this gives the domain, url, sha256, sizeBytes, generation and "1" on separate
  // lines, then "path\tsize\tsha256\toffset\tcompressedSize\tmethod". The count line and the entry
  // order are part of the signed text, so reordering or dropping entries breaks the signature.
  std::string message(kFileListSigningDomain);
  for (const std::string& line :
       {manifest.url, manifest.sha256, std::to_string(manifest.sizeBytes),
        std::to_string(keyGeneration), std::to_string(list.entries.size())}) {
    message += '\n';
    message += line;
  }
  for (const FileListEntry& e : list.entries) {
    message += '\n';
    message += e.path;
    for (const std::string& value : {std::to_string(e.size), e.sha256, std::to_string(e.offset),
                                     std::to_string(e.compressedSize), std::to_string(e.method)}) {
      message += '\t';
      message += value;
    }
  }
  return message;
}

std::optional<std::string> fileListDefect(const FileList& list, std::int64_t payloadBytes) {
  // An empty list is refused here rather than treated like an absent member.
  if (list.entries.empty()) return "entries:empty";
  if (list.entries.size() > kMaxFileListEntries) return "entries:tooMany";
  std::vector<ZipEntryName> names;
  names.reserve(list.entries.size());
  std::int64_t total = 0;
  for (const FileListEntry& e : list.entries) {
    if (auto defect = entryDefect(e, payloadBytes)) return defect;
    names.push_back({e.path, false});
    total += e.size;  // each at most 256 MiB and at most 1024 of them: no overflow
  }
  // The names are checked together only after each one has passed on its own.
  if (auto defect = checkZipEntryNames(names)) return defect;
  if (total > kMaxFileListTotalBytes) return "total:tooLarge";

  // No two entries share a byte of the archive, so no fetched range can stand for two files.
  std::vector<const FileListEntry*> byOffset;
  for (const FileListEntry& e : list.entries) byOffset.push_back(&e);
  // After sorting by offset, any overlap shows up between neighbours. For example, an entry at 0
  // ending at 80 followed by one at 70 gives offset:overlap.
  std::sort(byOffset.begin(), byOffset.end(),
            [](const auto* a, const auto* b) { return a->offset < b->offset; });
  for (std::size_t i = 1; i < byOffset.size(); ++i) {
    if (entryEnd(*byOffset[i - 1]) > byOffset[i]->offset) return "offset:overlap";
  }
  return std::nullopt;
}

FileListLoad loadFileList(const json::Value& channelRoot, const UpdateManifest& manifest,
                          const KeySet& keys) {
  try {
    const json::Value* member = channelRoot.presentMember(kFileListMember);
    // With no member, the result is the default one and the caller goes on without a list.
    if (member == nullptr) return {};
    if (member->asObject() == nullptr) return refused("notObject", true);
    FileList list;
    std::int64_t generation = 0;
    if (auto defect = readList(*member, list, generation)) return refused(*defect, true);
    // Entries are bounded by manifest.sizeBytes, the payload size the signed message also covers.
    if (auto defect = fileListDefect(list, manifest.sizeBytes)) return refused(*defect, true);
    // Only the generation the install trusts now signs lists, as it seals documents.
    if (generation != keys.generation) return refused("keyGeneration:other", false);
    // An install that knows its generation but holds no keys cannot verify any list.
    if (keys.keys.empty()) return refused("keysUnknown", false);
    if (auto bad = checkSetSignatures(member->presentMember("signatures"), keys,
                                      fileListSigningMessage(list, manifest, generation)))
      return refused(*bad, false);
    // The list is returned only after every check has passed, with no detail.
    return {FileListLoad::Kind::list, std::move(list), std::nullopt, false};
  } catch (...) {
    // Any exception while reading or verifying is reported as this fixed trust defect, not as
    // malformed.
    return refused("signatures:belowThreshold", false);
  }
}

}  // namespace varnel2::launcher
