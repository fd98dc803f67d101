// The signed file list: every file of a release with its size, the SHA-256 of its contents and
// where its entry lies in the payload archive. The publisher signs it for one payload (its address,
// size and digest) and publishes it as the member "files" of the channel document; launchers that
// predate it ignore the member and download the whole payload, as they always did. With a list
// that verified, a launcher can take the files it already holds from its installed versions and
// fetch only the other entries of the payload.
//
// The list is signed by the key set of the generation the install trusts (the built-in key at
// generation 0), as plans and seals are, under a domain tag of its own, so no other signature of
// the publisher ever counts as one over a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/launcher_json.h"
#include "trust/key_chain.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

inline constexpr std::string_view kFileListSigningDomain = "varnel2-files.v1";
// The member of the channel document that holds the list.
inline constexpr std::string_view kFileListMember = "files";
// Caps: a list is read whole from the channel document (itself at most 64 KiB), so these only
// bound what one list may claim.
inline constexpr std::size_t kMaxFileListEntries = 1024;
inline constexpr std::size_t kMaxFileListPathUnits = 260;
inline constexpr std::int64_t kMaxFileListEntryBytes = 268435456;   // 256 MiB, as extraction
inline constexpr std::int64_t kMaxFileListTotalBytes = 1073741824;  // 1 GiB, as extraction
// A local file header without its name and extra field.
inline constexpr std::int64_t kZipLocalHeaderBytes = 30;

struct FileListEntry {
  std::string path;  // the entry's name as stored in the archive ("plugins/board.dll")
  std::int64_t size = 0;
  std::string sha256;       // of the contents, lower-case hexadecimal
  std::int64_t offset = 0;  // of the entry's local header in the archive
  std::int64_t compressedSize = 0;
  std::int64_t method = 8;  // 0 stored, 8 deflated

  friend bool operator==(const FileListEntry&, const FileListEntry&) = default;
};

struct FileList {
  std::vector<FileListEntry> entries;  // in archive order

  // The list's own members, without keyGeneration and signatures.
  json::Value toJson() const;

  friend bool operator==(const FileList&, const FileList&) = default;
};

// The message the list's signatures cover: the domain tag, the payload's URL, SHA-256 and size,
// keyGeneration, the number of entries, then one line per entry: path, size, sha256, offset,
// compressedSize and method joined by tabs; without a final line feed. Paths hold no control
// character, so the lines cannot be confused.
[[nodiscard]] std::string fileListSigningMessage(const FileList& list,
                                                 const UpdateManifest& manifest,
                                                 std::int64_t keyGeneration);

// The first rule a list breaks for a payload of payloadBytes, or none. The publisher and the
// launcher hold lists to the same rules: "entries:empty", "entries:tooMany", per entry
// "path:tooLong" / "path:directory" (a name ending in a separator) / the archive entry-name
// guards' reason ("name:dotSegment", "name:controlChar", ...), "size:outOfRange", "sha256:notLowerHex64", "method:unsupported", "stored:sizeMismatch",
// "offset:outOfRange", then across entries "name:duplicate" / "name:typeConflict" /
// "name:ancestorIsFile", "total:tooLarge", "offset:overlap".
[[nodiscard]] std::optional<std::string> fileListDefect(const FileList& list,
                                                        std::int64_t payloadBytes);

// What the channel document says about files.
struct FileListLoad {
  enum class Kind {
    absent,   // no "files" member (or null): the payload is fetched whole
    list,     // a list that verified for this manifest under the trusted keys
    refused,  // a list that did not verify or breaks a rule; detail "files:..." says why
  };
  Kind kind = Kind::absent;
  std::optional<FileList> list;
  std::optional<std::string> detail;
  bool malformed = false;  // refused for its form rather than its signature
};

// Reads and verifies the list of a channel document whose manifest verified. Defects, in order:
// "files:notObject", the members ("files:entries:notList", "files:entries:entryMalformed", ...),
// the rules of fileListDefect, "files:keyGeneration:other" (not the trusted generation),
// "files:keysUnknown", "files:signatures:..." (see checkSetSignatures). A list signed for another
// payload fails its signatures. Never throws.
[[nodiscard]] FileListLoad loadFileList(const json::Value& channelRoot,
                                        const UpdateManifest& manifest, const KeySet& keys);

}  // namespace varnel2::launcher
