// What an install with a verified file list (trust/file_list.h) takes from the versions it holds
// and what it fetches from the payload, decided before a byte is copied or fetched: the entries to
// copy and where from, the entries to fetch gathered into a bounded number of byte ranges of the
// payload, whether that saves enough to be worth it, and whether what an earlier run staged may
// count. Nothing here touches the disk or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/file_list.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

// Ranges closer than this are fetched as one (the gap's bytes come along and are dropped).
inline constexpr std::int64_t kDeltaCoalesceGap = 65536;
// At most this many Range requests per run; the closest ranges are merged until it holds.
inline constexpr std::size_t kDeltaMaxRequests = 16;
// A local header may carry an extra field the list does not size: each range reaches this much
// further, and the fetch checks that the entry's data lies inside what came.
inline constexpr std::int64_t kDeltaExtraAllowance = 64;
// Above this share of the payload, the whole payload is fetched instead.
inline constexpr std::int64_t kDeltaMaxFetchPercent = 80;

// A file of an installed version: its path relative to the version's folder as the entry-name
// guard normalises it (backslashes, case kept), where it lies, and its size.
struct HeldFile {
  std::string relative;
  std::string path;
  std::int64_t size = 0;
};

// Where a listed entry may be copied from: files of the same size, the same relative path first
// (folders in the order given), then any other. Only the bytes hashed while copying decide.
struct EntryCopy {
  std::size_t entry = 0;  // index into the list
  std::vector<std::string> from;
};

struct DeltaPlan {
  std::vector<EntryCopy> copies;
  std::vector<std::size_t> fetches;  // indexes into the list, in archive order
};

// held: the files of the installed, complete versions, the running version's first.
[[nodiscard]] DeltaPlan planDelta(const FileList& list, const std::vector<HeldFile>& held);

// Bytes [first, last] of the payload, inclusive as in a Range header, and the entries inside.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::vector<std::size_t> entries;  // indexes into the list, in archive order

  std::int64_t size() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges that fetch `fetches` of a list that passed fileListDefect for a payload of
// payloadBytes: each entry's header, name, data and kDeltaExtraAllowance (within the payload),
// ranges that touch or lie within maxGap merged, then the closest merged until at most
// maxRequests remain. Empty for no entries.
[[nodiscard]] std::vector<ByteRange> coalesceRanges(const FileList& list,
                                                    const std::vector<std::size_t>& fetches,
                                                    std::int64_t payloadBytes,
                                                    std::int64_t maxGap = kDeltaCoalesceGap,
                                                    std::size_t maxRequests = kDeltaMaxRequests);

[[nodiscard]] std::int64_t bytesOf(const std::vector<ByteRange>& ranges);

// Whether fetching `ranges` is worth it against the whole payload: at most maxPercent of it.
[[nodiscard]] bool worthFetchingApart(const std::vector<ByteRange>& ranges,
                                      std::int64_t payloadBytes,
                                      std::int64_t maxPercent = kDeltaMaxFetchPercent);

// The binding of entries staged by an earlier run: the payload the list names and the digest of
// the list itself. Staged entries count only under a binding that names this run's list; they are
// hashed again all the same before they count.
inline constexpr std::string_view kDeltaBindingName = "files.binding.json";
struct DeltaBinding {
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  std::string listDigest;  // SHA-256 of the list's signing message at generation 0

  friend bool operator==(const DeltaBinding&, const DeltaBinding&) = default;
};
[[nodiscard]] DeltaBinding deltaBindingFor(const FileList& list, const UpdateManifest& manifest);
[[nodiscard]] std::string writeDeltaBinding(const DeltaBinding& binding);
// None for anything but such a document.
[[nodiscard]] std::optional<DeltaBinding> parseDeltaBinding(std::string_view text);

}  // namespace varnel2::launcher
