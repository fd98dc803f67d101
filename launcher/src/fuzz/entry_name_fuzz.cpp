// Feeds newline-separated archive entry names (a leading "d" marks a directory entry) to the
// entry-name guards; an accepted name must be a plain relative path below any root.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/update_paths.h"
#include "fuzz_support.h"

namespace {
using varnel2::launcher::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<ZipEntryName> entries;
  std::size_t start = 0;
  // A trailing newline or empty input still yields a final empty entry, because the loop runs
  // while start equals the size. Pushing continues until the list holds kMaxZipEntries + 1 names,
  // so the list check also sees an overlong list.
  while (start <= input.size() && entries.size() <= kMaxZipEntries) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    const bool isDirectory = !line.empty() && line[0] == 'd';
    // The first character is always dropped, so "xfoo" gives the file name "foo".
    if (!line.empty()) line.remove_prefix(1);
    entries.push_back({std::string(line), isDirectory});
    start = end + 1;
  }

  bool allAccepted = true;
  for (const ZipEntryName& entry : entries) {
    const ZipNameCheck check = checkZipEntryName(entry.name);
    // Exactly one of normalized and reason must be set.
    require(check.normalized.has_value() != check.reason.has_value());
    if (!check.normalized) {
      allAccepted = false;
      continue;
    }
    const std::string& name = *check.normalized;
    // Accepted names use single backslashes only, with none at either end and no traversal
    // segment.
    require(!name.empty() && name.find('/') == std::string::npos &&
            name.find("\\\\") == std::string::npos);
    require(name.front() != '\\' && name.back() != '\\' && !pathHasTraversalSegment(name));
    // Joined under a sample root, the name must stay strictly below it and add exactly its own
    // segment count, so "a\b" adds two.
    const std::string dest = joinWindowsPath("C:\\S\\updater\\staging\\1.0.0\\unpacked", name);
    require(isStrictlyUnder("C:\\S\\updater\\staging\\1.0.0\\unpacked", dest));
    require(pathSegmentsOf(dest).size() ==
            pathSegmentsOf("C:\\S\\updater\\staging\\1.0.0\\unpacked").size() +
                pathSegmentsOf(name).size());
  }
  const std::optional<std::string> reason = checkZipEntryNames(entries);
  // Acceptance of the list requires each name to pass. A refused list is allowed even when every
  // name passes.
  if (!reason) require(allAccepted);
  return 0;
}
