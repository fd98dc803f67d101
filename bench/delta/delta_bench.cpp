// Compares two payloads as the launcher would meet them: an install of the first release updating
// to the second. Reports, as one line of JSON, how many files changed, the bytes fetched with the
// signed file list (the launcher's own plan and coalescing of Range requests) and without it (the
// whole payload), and the time to apply each path in memory: for the list, hashing the files
// copied from the installed version and inflating and hashing the fetched entries; for the whole
// payload, hashing the archive and inflating and hashing every entry. Disk and network are left
// out; they add to both.
//
//   bench_delta OLD.zip NEW.zip
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/update_paths.h"
#include "file_list_document.h"
#include "net/delta_plan.h"
#include "net/zip_reader.h"
#include "trust/sha256.h"

namespace {

using namespace varnel2;
using Clock = std::chrono::steady_clock;

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

launcher::ByteSpan span(const std::string& bytes, std::size_t from, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()) + from, size};
}

// Inflates one listed entry of the archive and hashes it, as the fetch does.
std::string inflatedDigest(const std::string& archive, const launcher::FileListEntry& e) {
  const auto local = launcher::readLocalHeaderSizes(span(archive, 0, archive.size()),
                                                    static_cast<std::uint64_t>(e.offset));
  const auto data = span(archive, static_cast<std::size_t>(e.offset + local->headerLength),
                         static_cast<std::size_t>(e.compressedSize));
  launcher::Sha256 digest;
  if (e.method == 0)
    digest.update(data);
  else
    launcher::inflateRaw(data, [&](const std::uint8_t* p, std::size_t n) {
      digest.update(std::span<const std::uint8_t>(p, n));
    });
  return digest.finishHex();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_delta OLD.zip NEW.zip\n");
    return 2;
  }
  const std::string before = readAll(argv[1]), after = readAll(argv[2]);
  const auto oldList = publish::fileListOfPayload(before);
  const auto newList = publish::fileListOfPayload(after);
  if (!oldList.list || !newList.list) {
    std::fprintf(stderr, "%s\n", oldList.error.value_or(newList.error.value_or("")).c_str());
    return 2;
  }
  // The installed version's files, as the launcher lists them: path and size. Their bytes are
  // the old payload's entries.
  std::map<std::string, const launcher::FileListEntry*> installed;
  std::vector<launcher::HeldFile> held;
  for (const auto& e : oldList.list->entries) {
    const std::string relative = *launcher::checkZipEntryName(e.path).normalized;
    installed[relative] = &e;
    held.push_back({relative, relative, e.size});
  }
  const launcher::FileList& list = *newList.list;
  const launcher::DeltaPlan plan = launcher::planDelta(list, held);
  std::vector<std::size_t> fetches = plan.fetches;
  std::map<std::string, std::string> oldDigestByPath;
  for (const auto& e : oldList.list->entries)
    oldDigestByPath[*launcher::checkZipEntryName(e.path).normalized] = e.sha256;

  // The list path: each copy candidate hashed (the bytes come from the installed version).
  const Clock::time_point listStart = Clock::now();
  std::size_t copied = 0;
  for (const launcher::EntryCopy& copy : plan.copies) {
    bool matched = false;
    for (const std::string& from : copy.from) {
      if (inflatedDigest(before, *installed.at(from)) == list.entries[copy.entry].sha256) {
        matched = true;
        break;
      }
    }
    if (matched)
      ++copied;
    else
      fetches.push_back(copy.entry);
  }
  const auto ranges =
      launcher::coalesceRanges(list, fetches, static_cast<std::int64_t>(after.size()));
  for (const std::size_t i : fetches) (void)inflatedDigest(after, list.entries[i]);
  const double listSeconds = secondsSince(listStart);

  // The whole payload: its digest, then every entry inflated and hashed.
  const Clock::time_point wholeStart = Clock::now();
  (void)launcher::sha256Hex(after);
  for (const auto& e : list.entries) (void)inflatedDigest(after, e);
  const double wholeSeconds = secondsSince(wholeStart);

  std::size_t changed = 0;
  std::string changedNames;
  for (const auto& e : list.entries) {
    const auto it = oldDigestByPath.find(*launcher::checkZipEntryName(e.path).normalized);
    if (it != oldDigestByPath.end() && it->second == e.sha256) continue;
    ++changed;
    changedNames += (changedNames.empty() ? "\"" : ",\"") + e.path + "\"";
  }
  const std::int64_t fetched = launcher::bytesOf(ranges);
  std::printf(
      "{\"files\":%zu,\"filesChanged\":%zu,\"changed\":[%s],\"copied\":%zu,\"payloadBytes\":%zu,"
      "\"fetchedWithList\":%lld,\"requests\":%zu,\"fetchedPercent\":%.2f,"
      "\"fallsBack\":%s,\"applySecondsWithList\":%.3f,\"applySecondsWhole\":%.3f}\n",
      list.entries.size(), changed, changedNames.c_str(), copied, after.size(),
      static_cast<long long>(fetched), ranges.size(), 100.0 * fetched / after.size(),
      launcher::worthFetchingApart(ranges, static_cast<std::int64_t>(after.size())) ? "false"
                                                                                    : "true",
      listSeconds, wholeSeconds);
  return 0;
}
