/*
 * Decides, without disk or network, what an install copies and what it fetches. planDelta indexes
 * held files by case-folded path and by size, gives each entry up to kMaxCandidates same-size
 * candidates with path matches first, and puts the rest in archive order. coalesceRanges turns
 * fetched entries into inclusive payload ranges, merges near ones, then merges the closest until
 * the request bound holds. bytesOf and worthFetchingApart weigh those ranges against the whole
 * payload. The binding functions write and read a JSON document tying staged entries to one
 * payload and one list digest.
 */
#include "net/delta_plan.h"

#include <algorithm>
#include <map>

#include "base/document_fields.h"
#include "base/launcher_json.h"
#include "base/unicode_case.h"
#include "base/update_paths.h"
#include "trust/sha256.h"

namespace varnel2::launcher {
namespace {

// Each listed file is hashed from at most this many candidates before it is fetched instead.
constexpr std::size_t kMaxCandidates = 4;

// Full case folding lets plugins\Board.dll held and plugins\board.dll listed meet.
std::string keyOf(std::string_view relative) { return toLowerFull(relative); }

}  // namespace

DeltaPlan planDelta(const FileList& list, const std::vector<HeldFile>& held) {
  // Multimaps, because several versions can hold one path or size. Equal keys keep insertion
  // order, so the held order given (running version first) sets candidate order.
  std::multimap<std::string, const HeldFile*> byPath;
  std::multimap<std::int64_t, const HeldFile*> bySize;
  for (const HeldFile& file : held) {
    byPath.emplace(keyOf(file.relative), &file);
    bySize.emplace(file.size, &file);
  }
  DeltaPlan plan;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const FileListEntry& entry = list.entries[i];
    const ZipNameCheck name = checkZipEntryName(entry.path);
    EntryCopy copy{i, {}};
    const auto add = [&](const HeldFile* file) {
      // Only an exact size can hash right. The cap bounds hashing per entry, and path matches are
      // added first, so they take the places.
      if (file->size != entry.size || copy.from.size() >= kMaxCandidates) return;
      // A file found both by path and by size is listed once.
      if (std::find(copy.from.begin(), copy.from.end(), file->path) == copy.from.end())
        copy.from.push_back(file->path);
    };
    // A name the guard rejects gets no path match but can still match by size.
    if (name.normalized) {
      const auto [first, last] = byPath.equal_range(keyOf(*name.normalized));
      for (auto it = first; it != last; ++it) add(it->second);
    }
    // A file moved or renamed between releases keeps its bytes.
    const auto [first, last] = bySize.equal_range(entry.size);
    for (auto it = first; it != last; ++it) add(it->second);
    if (copy.from.empty())
      plan.fetches.push_back(i);
    else
      plan.copies.push_back(std::move(copy));
  }
  // Entries were visited in list order. Sorting by offset puts fetches in archive order whatever
  // that order was.
  std::sort(plan.fetches.begin(), plan.fetches.end(), [&](std::size_t a, std::size_t b) {
    return list.entries[a].offset < list.entries[b].offset;
  });
  return plan;
}

std::vector<ByteRange> coalesceRanges(const FileList& list, const std::vector<std::size_t>& fetches,
                                      std::int64_t payloadBytes, std::int64_t maxGap,
                                      std::size_t maxRequests) {
  // Sorted again because callers may append entries out of order, as the stager does with failed
  // copies.
  std::vector<std::size_t> order = fetches;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return list.entries[a].offset < list.entries[b].offset;
  });
  std::vector<ByteRange> ranges;
  for (const std::size_t i : order) {
    const FileListEntry& e = list.entries[i];
    // An entry spans its local header, its name, its compressed data and the allowance. For
    // varnel2.exe at 60 in the tests: 60+30+11+1500+64 = 1665, so the range is [60, 1664].
    const std::int64_t end = e.offset + kZipLocalHeaderBytes +
                             static_cast<std::int64_t>(e.path.size()) + e.compressedSize +
                             kDeltaExtraAllowance;
    // Clamped to the payload; last is inclusive.
    ByteRange range{e.offset, std::min(end, payloadBytes) - 1, {i}};
    // Starts ascend, so only the last range can absorb the next. With maxGap 0, only touching or
    // overlapping ranges join.
    if (!ranges.empty() && range.first <= ranges.back().last + 1 + maxGap) {
      ranges.back().last = std::max(ranges.back().last, range.last);
      ranges.back().entries.push_back(i);
    } else {
      ranges.push_back(std::move(range));
    }
  }
  // Fewer requests at the price of the smallest gaps.
  while (ranges.size() > std::max<std::size_t>(maxRequests, 1)) {
    std::size_t closest = 0;
    // Gap r lies between ranges r and r+1. A tie keeps the earlier gap. For ranges [0,95],
    // [1000,1095], [1100,1195], [5000,5095] the gaps are 905, 5 and 3805, so the middle two merge.
    for (std::size_t r = 1; r + 1 < ranges.size(); ++r) {
      if (ranges[r + 1].first - ranges[r].last < ranges[closest + 1].first - ranges[closest].last)
        closest = r;
    }
    ByteRange& into = ranges[closest];
    // After the first pass ranges ascend without overlap, so the later range's last is the merged
    // end.
    into.last = ranges[closest + 1].last;
    into.entries.insert(into.entries.end(), ranges[closest + 1].entries.begin(),
                        ranges[closest + 1].entries.end());
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
  return ranges;
}

std::int64_t bytesOf(const std::vector<ByteRange>& ranges) {
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) total += range.size();
  return total;
}

bool worthFetchingApart(const std::vector<ByteRange>& ranges, std::int64_t payloadBytes,
                        std::int64_t maxPercent) {
  // Compared by multiplying, with no rounding: 800 bytes of 1000 at 80% is 80000 <= 80000, true.
  return bytesOf(ranges) * 100 <= payloadBytes * maxPercent;
}

DeltaBinding deltaBindingFor(const FileList& list, const UpdateManifest& manifest) {
  // Changing any entry of the list changes the digest, and changing the payload's URL, digest or
  // size changes the binding.
  return {manifest.url, manifest.sha256, manifest.sizeBytes,
          sha256Hex(fileListSigningMessage(list, manifest, 0))};
}

std::string writeDeltaBinding(const DeltaBinding& b) {
  return json::writeCompact(json::Value::object({{"schema", json::Value::integer(1)},
                                                 {"url", json::Value::string(b.url)},
                                                 {"sha256", json::Value::string(b.sha256)},
                                                 {"sizeBytes", json::Value::integer(b.sizeBytes)},
                                                 {"list", json::Value::string(b.listDigest)}}));
}

std::optional<DeltaBinding> parseDeltaBinding(std::string_view text) {
  try {
    const auto root = json::parse(text);
    // Anything but a JSON object gives none, as does any exception while parsing.
    if (!root || root->asObject() == nullptr) return std::nullopt;
    // schema must be exactly 1 and sizeBytes at least 1, so a zero size is refused.
    const auto schema = integerField(*root, "schema", 1, 1);
    const auto url = stringField(*root, "url");
    const auto sha256 = stringField(*root, "sha256");
    const auto size = integerField(*root, "sizeBytes", 1, kMaxPayloadBytes);
    const auto list = stringField(*root, "list");
    if (!schema.value || !url.value || !sha256.value || !size.value || !list.value)
      return std::nullopt;
    return DeltaBinding{*url.value, *sha256.value, *size.value, *list.value};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnel2::launcher
