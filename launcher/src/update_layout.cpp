#include "update_layout.h"

#include "update_paths.h"

namespace varnel2 {
namespace {

std::string join(std::string_view left, std::string_view right) { return joinWindowsPath(left, right); }

}  // namespace

std::string UpdateLayout::appDir() const { return join(installRoot, "app"); }
std::string UpdateLayout::versionDir(std::string_view name) const { return join(appDir(), name); }
std::string UpdateLayout::versionJsonPath(std::string_view name) const {
  return join(versionDir(name), "version.json");
}
std::string UpdateLayout::appExePath(std::string_view name) const { return join(versionDir(name), "varnel2.exe"); }
std::string UpdateLayout::launcherExePath() const { return join(installRoot, "varnel2-launcher.exe"); }
std::string UpdateLayout::flatAppExePath() const { return join(installRoot, "varnel2.exe"); }
std::string UpdateLayout::updaterDir() const { return join(installRoot, "updater"); }
std::string UpdateLayout::statePath() const { return join(updaterDir(), "state.json"); }
std::string UpdateLayout::statePathTmp() const { return join(updaterDir(), "state.json.tmp"); }
std::string UpdateLayout::pointerPath() const { return join(updaterDir(), "current.json"); }
std::string UpdateLayout::lockPath() const { return join(updaterDir(), ".lock"); }
std::string UpdateLayout::holdPath() const { return join(updaterDir(), ".update_hold"); }
std::string UpdateLayout::installIdPath() const { return join(updaterDir(), "install-id"); }
std::string UpdateLayout::logPath() const { return join(updaterDir(), "update.log"); }
std::string UpdateLayout::stagingDir() const { return join(updaterDir(), "staging"); }
std::string UpdateLayout::stagingVersionDir(std::string_view name) const { return join(stagingDir(), name); }

}  // namespace varnel2
