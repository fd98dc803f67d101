/*
 * Builds the signed "files" member of a channel document from a ZIP payload. fileListOfPayload
 * reads the archive's central directory and, for each file entry, hashes its uncompressed content
 * and checks its size, then lets the launcher's own file-list rules judge the result. withFileList
 * signs that list together with the manifest and key generation, places it in the channel document
 * before any rollout plan, and keeps the text only if the launcher's loader reads the same list
 * back. addFileList chains the two and enforces a byte cap, and carryFileList copies an already
 * valid list from one channel document to another.
 */
#include "file_list_document.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/launcher_json.h"
#include "net/zip_reader.h"
#include "trust/rollout_plan.h"
#include "trust/sha256.h"

namespace varnel2::publish {
namespace {

namespace json = launcher::json;

SignedDocument failed(std::string error) { return {std::nullopt, std::move(error)}; }

// The channel document with `member` as its "files" member, in place of any it had: before a
// rollout plan, which the rollout command replaces at the end of the document.
json::Value withMember(const json::Value& root, json::Value member) {
  json::Object members;
  for (const json::Member& m : *root.asObject())
    if (m.name != launcher::kFileListMember) members.push_back(m);
  // With no rollout member find_if yields end and the list is appended last; members {a, files,
  // rollout} become {a, new files, rollout}.
  const auto plan = std::find_if(members.begin(), members.end(), [](const json::Member& m) {
    return m.name == launcher::kRolloutMember;
  });
  members.insert(plan, {std::string(launcher::kFileListMember), std::move(member)});
  return json::Value::object(std::move(members));
}

bool isDirectory(const launcher::ZipEntry& entry) {
  // A name ending in either kind of slash counts as a directory; an empty name does not.
  return !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
}

}  // namespace

FileListBuild fileListOfPayload(std::string_view archive) {
  const launcher::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(archive.data()),
                                 archive.size());
  const launcher::ZipDirectory directory =
      launcher::readZipDirectory(bytes, launcher::kMaxFileListEntries * 4);
  if (directory.error)
    return {std::nullopt, "the payload is not a readable ZIP archive: " + *directory.error};
  launcher::FileList list;
  for (const launcher::ZipEntry& entry : directory.entries) {
    if (isDirectory(entry)) continue;
    const auto local = launcher::readLocalHeaderSizes(bytes, entry.localHeaderOffset);
    if (!local) return {std::nullopt, "the payload entry " + entry.name + " has no local header"};
    // An entry's data starts after its local header, whose length comes from that header, and runs
    // for the compressed size the central directory gives.
    const launcher::ByteSpan data =
        bytes.subspan(entry.localHeaderOffset + local->headerLength, entry.compressedSize);
    launcher::Sha256 digest;
    std::uint64_t size = 0;
    try {
      // Method 0 is stored bytes, hashed as they are; method 8 is raw deflate, streamed through
      // the digest piece by piece so the whole uncompressed entry is never held at once.
      if (entry.method == 0) {
        digest.update(data);
        size = data.size();
      } else if (entry.method == 8) {
        launcher::inflateRaw(data, [&](const std::uint8_t* piece, std::size_t n) {
          digest.update(std::span(piece, n));
          size += n;
        });
      } else {
        return {std::nullopt,
                "the payload entry " + entry.name + " is neither stored nor deflated"};
      }
    } catch (const launcher::ZipDataError&) {
      return {std::nullopt, "the payload entry " + entry.name + " does not inflate"};
    }
    // Catches an entry whose content differs from the size the directory declares, whichever
    // method it uses.
    if (size != entry.uncompressedSize)
      return {std::nullopt, "the payload entry " + entry.name + " is not the size it declares"};
    list.entries.push_back({entry.name, static_cast<std::int64_t>(size), digest.finishHex(),
                            static_cast<std::int64_t>(entry.localHeaderOffset),
                            static_cast<std::int64_t>(entry.compressedSize), entry.method});
  }
  if (auto defect = launcher::fileListDefect(list, static_cast<std::int64_t>(archive.size())))
    return {std::nullopt, "the launcher would refuse the payload's file list: " + *defect};
  return {std::move(list), std::nullopt};
}

SignedDocument withFileList(const std::string& channelText,
                            const launcher::UpdateManifest& manifest,
                            const launcher::FileList& list, const SealSpec& seal) {
  // Zero keys, or more than kMaxDocumentSignatures, are refused before the channel text is even
  // parsed.
  if (seal.keys.empty() || seal.keys.size() > launcher::kMaxDocumentSignatures)
    return failed("a file list needs 1 to " + std::to_string(launcher::kMaxDocumentSignatures) +
                  " signing keys");
  const auto root = json::parse(channelText);
  if (!root || root->asObject() == nullptr) return failed("the channel document is not JSON");
  const auto signatures = signatureList(
      seal.keys, launcher::fileListSigningMessage(list, manifest, seal.keyGeneration));
  // This key set is what the read-back check below verifies against.
  const auto set = setOf(seal.keys, seal.keyGeneration);
  if (!signatures || !set) return failed("signing failed");
  json::Object listMembers = *list.toJson().asObject();
  // keyGeneration and signatures follow the list's own members.
  listMembers.push_back({"keyGeneration", json::Value::integer(seal.keyGeneration)});
  listMembers.push_back({"signatures", *signatures});
  const json::Value document = withMember(*root, json::Value::object(std::move(listMembers)));

  const launcher::FileListLoad check = launcher::loadFileList(document, manifest, *set);
  if (check.kind != launcher::FileListLoad::Kind::list)
    return failed("the launcher would refuse this file list: " + check.detail.value_or(""));
  // Equality with the input catches anything the JSON form fails to carry through.
  if (!(*check.list == list)) return failed("the file list does not read back as written");
  return {json::writeCompact(document) + "\n", std::nullopt};
}

ListedChannel addFileList(const std::string& channelText, const launcher::UpdateManifest& manifest,
                          std::string_view archive, const SealSpec& seal, std::size_t maxBytes) {
  const FileListBuild built = fileListOfPayload(archive);
  // On any failure the caller gets the channel text unchanged, along with the reason.
  if (!built.list) return {channelText, built.error};
  const SignedDocument listed = withFileList(channelText, manifest, *built.list, seal);
  if (!listed.text) return {channelText, listed.error};
  // Every launcher refuses a channel document above its fetch cap, the oldest ones included.
  if (listed.text->size() > maxBytes)
    return {channelText, "the channel document with its file list would exceed " +
                             std::to_string(maxBytes) + " bytes"};
  // The third value is the number of file entries listed.
  return {*listed.text, std::nullopt, built.list->entries.size()};
}

std::string carryFileList(const std::string& fromText, const std::string& toText,
                          const launcher::UpdateManifest& manifest, const SealSpec& seal) {
  const auto from = json::parse(fromText);
  const auto to = json::parse(toText);
  const auto set = setOf(seal.keys, seal.keyGeneration);
  // Any failure here returns the target text unchanged and reports nothing, so the target simply
  // goes without a file list.
  if (!from || !to || to->asObject() == nullptr || !set) return toText;
  // The list is carried only if it still loads as a valid list for this manifest and key set.
  if (launcher::loadFileList(*from, manifest, *set).kind != launcher::FileListLoad::Kind::list)
    return toText;
  return json::writeCompact(withMember(*to, *from->presentMember(launcher::kFileListMember))) +
         "\n";
}

}  // namespace varnel2::publish
