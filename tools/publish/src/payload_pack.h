// Packs a version directory into a payload archive the launcher will extract and accept: every
// entry name passes the launcher's own entry-name guard, the tree has the layout the launcher
// checks after extraction, and no file is larger than the extraction's caps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app_version.h"

namespace varnel2::publish {

// The extraction's limits: per decompressed entry, for all entries together, and for the archive.
inline constexpr std::uint64_t kMaxEntryBytes = 268435456;      // 256 MiB
inline constexpr std::uint64_t kMaxUnpackedBytes = 1073741824;  // 1 GiB
inline constexpr std::uint64_t kMaxArchiveBytes = 314572800;    // 300 MiB
// The launcher reads version.json with this cap.
inline constexpr std::size_t kMaxVersionJsonBytes = 4096;

struct PackedPayload {
  std::vector<std::uint8_t> archive;
  std::string sha256;  // lower-case hex of archive
  std::size_t entryCount = 0;
};

// Exactly one of payload and error is set.
struct PackResult {
  std::optional<PackedPayload> payload;
  std::optional<std::string> error;
};

[[nodiscard]] PackResult packVersionDirectory(const std::filesystem::path& dir,
                                              const launcher::AppVersion& version);

// The "version" text of a version.json, read as the launcher reads it (strict UTF-8, a JSON
// object with a text member "version"), or none.
[[nodiscard]] std::optional<std::string> versionNamedBy(std::string_view versionJsonBytes);

}  // namespace varnel2::publish
