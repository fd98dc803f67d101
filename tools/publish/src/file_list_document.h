// The signed file list of a release (launcher/src/trust/file_list.h): worked out from the payload
// archive itself, so it can only name what the payload holds, and added to the channel document
// as its member "files", signed by the keys that seal the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "signed_documents.h"
#include "trust/file_list.h"
#include "trust/update_manifest.h"

namespace varnel2::publish {

// Exactly one of list and error is set.
struct FileListBuild {
  std::optional<launcher::FileList> list;
  std::optional<std::string> error;
};

// Every file entry of the archive (directories left out) with its size, the SHA-256 of its
// inflated contents, its local header's offset, compressed size and method. Refused when the
// archive is not one the launcher reads, or the list would break a rule of the launcher's.
[[nodiscard]] FileListBuild fileListOfPayload(std::string_view archive);

// The channel document `channelText` (signed for `manifest`) with `list` as its "files" member, in
// place of any list it had, signed by the seal's keys at the seal's generation. Read back as the
// launcher reads it under exactly those keys.
[[nodiscard]] SignedDocument withFileList(const std::string& channelText,
                                          const launcher::UpdateManifest& manifest,
                                          const launcher::FileList& list, const SealSpec& seal);

// What the manifest command writes: the channel document with the payload's file list, or, when
// the payload gives none or the document would grow past what launchers fetch (maxBytes), the
// document as it is and why (`note`): launchers then download the whole payload, as always.
struct ListedChannel {
  std::string text;
  std::optional<std::string> note;
  std::size_t entries = 0;
};
[[nodiscard]] ListedChannel addFileList(const std::string& channelText,
                                        const launcher::UpdateManifest& manifest,
                                        std::string_view archive, const SealSpec& seal,
                                        std::size_t maxBytes);

// The "files" member of `fromText` carried into `toText` unchanged when it still verifies for
// `manifest` under the seal's keys (it covers the payload, not the publication); `toText` as it is
// otherwise.
[[nodiscard]] std::string carryFileList(const std::string& fromText, const std::string& toText,
                                        const launcher::UpdateManifest& manifest,
                                        const SealSpec& seal);

}  // namespace varnel2::publish
