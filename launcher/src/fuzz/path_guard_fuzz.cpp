// Feeds two newline-separated path texts (root, target) and an optional retiring version to
// every path guard; a path a guard lets through must lie below the root it was judged against.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/update_paths.h"
#include "fuzz_support.h"

namespace {
using varnel2::launcher::fuzz::require;

// Marks every path whose text hashes to a multiple of 5 as a linked directory.
class HashedWin32 : public varnel2::launcher::Win32Facade {
 public:
  int messageBox(const std::string&, const std::string&) override { return 1; }
  std::uint32_t getFileAttributes(const std::string& path) override {
    require(path.rfind("\\\\?\\", 0) == 0);
    const std::size_t h = std::hash<std::string>{}(path);
    return h % 5 == 0 ? 0x410 : (h % 5 == 1 ? kInvalidFileAttributes : 0x10);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view root = input.substr(0, first);
  std::string_view target;
  std::optional<std::string_view> retiring;
  if (first != std::string_view::npos) {
    target = input.substr(first + 1);
    const std::size_t second = target.find('\n');
    if (second != std::string_view::npos) {
      retiring = target.substr(second + 1);
      target = target.substr(0, second);
    }
  }

  const std::string normal = normalizeWindowsPath(root);
  require(normalizeWindowsPath(normal) == normal);
  require(normal.find('/') == std::string::npos && (normal.empty() || normal.back() != '\\'));
  for (const std::string& segment : pathSegmentsOf(root))
    require(!segment.empty() && segment.find('\\') == std::string::npos);

  HashedWin32 win32;
  const bool self = pathIsReparsePoint(root, win32);
  const bool any = hasReparsePointAncestor(root, win32);
  require(!self || any);

  std::string askedFor;
  if (guardInstallRoot(root, [&](const std::string& p) {
        askedFor = p;
        return true;
      })) {
    require(isStrictlyUnder(root, askedFor) && !pathHasTraversalSegment(root));
  }
  if (isDeletionAllowed(root, target, retiring)) {
    require(isStrictlyUnder(root, target) && !pathHasTraversalSegment(target));
  }
  if (isRootLauncherSwapTarget(root, target)) {
    require(isStrictlyUnder(root, target) &&
            pathSegmentsOf(target).size() == pathSegmentsOf(root).size() + 1);
  }
  return 0;
}
