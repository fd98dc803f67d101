// Path texts of any shape: parent and last component are pieces of the input, the launcher
// directory is the host directory or lies above it, and nothing loops or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher_handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring path;
  for (size_t i = 0; i + 1 < size; i += 2)
    path += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  using namespace varnel2::host;
  const std::wstring_view parent = ParentDirectory(path);
  const std::wstring_view last = LastComponent(path);
  if (path.compare(0, parent.size(), parent) != 0) std::abort();
  if (last.size() > path.size() || path.find(last) == std::wstring::npos) std::abort();
  const std::wstring launcherDir = ResolveLauncherDir(path);
  if (path.compare(0, launcherDir.size(), launcherDir) != 0) std::abort();
  IsVersionDirectoryName(last);
  return 0;
}
