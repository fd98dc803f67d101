#include "runner/launcher_promotion.h"

#include "base/crash_point.h"
#include "base/launcher_release.h"
#include "base/update_paths.h"
#include "runner/promotion_handoff.h"
#include "runner/update_config.h"

namespace varnel2::launcher {

std::optional<LauncherPromotion::Candidate> LauncherPromotion::_candidate() {
  const PointerSnapshot snapshot = store_.readPointer();
  if (!snapshot.pointer) return std::nullopt;
  const AppVersion v = snapshot.pointer->version;
  const std::string text = v.toString();
  const std::optional<AppVersion> hold = store_.readHold();
  if (hold && *hold == v) return std::nullopt;
  const std::string candidate = layout_.versionDir(text) + "\\varnel2-launcher.exe";
  std::optional<Bytes> candidateBytes = fs_.readCapped(candidate, kLauncherReadCap);
  if (!candidateBytes) return std::nullopt;
  const std::optional<Bytes> targetBytes =
      fs_.readCapped(layout_.launcherExePath(), kLauncherReadCap);
  if (targetBytes && bytesEqual(*candidateBytes, *targetBytes)) return std::nullopt;
  // After a roll-back the pointed version may be older than the release the root launcher came
  // with: its launcher stays where it is until a later update brings a newer one.
  if (targetBytes && !mayReplaceLauncher(*candidateBytes, *targetBytes)) return std::nullopt;
  return Candidate{text, candidate, std::move(*candidateBytes)};
}

void LauncherPromotion::handOff() {
  try {
    if (!handOff_) return;
    const std::optional<Candidate> due = _candidate();
    // A copy that predates the hand-off would take the switch for an app argument and start a
    // second app host: such a version's launcher is left to promote itself when it is run.
    if (!due || !takesPromotionHandOff(due->image)) return;
    try {
      handOff_(due->path);
      VARNEL2_CRASH_POINT("promotion-handed-off");
    } catch (...) {
      record_(UpdateCode::launcherPromotionDeferred, due->version, "handOffFailed");
    }
  } catch (...) {
    // Tried again at the next maintenance phase.
  }
}

void LauncherPromotion::promote() {
  try {
    const std::optional<Candidate> due = _candidate();
    if (!due) return;
    const std::string& text = due->version;
    const std::string& candidate = due->path;
    const std::string target = layout_.launcherExePath();

    std::optional<int> exitCode;
    try {
      exitCode = selfCheck_(candidate, selfCheckTimeout_);
    } catch (...) {
      record_(UpdateCode::launcherSelfCheckFailed, text, "selfCheckThrew");
      return;
    }
    if (!exitCode) {
      record_(UpdateCode::launcherSelfCheckFailed, text, "selfCheckTimeout");
      return;
    }
    if (*exitCode != 0) {
      record_(UpdateCode::launcherSelfCheckFailed, text,
              "selfCheckExit=" + std::to_string(*exitCode));
      return;
    }
    if (hasReparsePointAncestor(target, win32_)) {
      record_(UpdateCode::launcherPromotionDeferred, text, "reparseAncestor");
      return;
    }
    const std::string root = layout_.installRoot;
    const std::string fresh = joinWindowsPath(root, "varnel2-launcher.new.exe");
    const std::string prev = joinWindowsPath(root, "varnel2-launcher.prev.exe");
    for (const auto& p : {target, fresh, prev}) {
      if (!isRootLauncherSwapTarget(root, p)) return;
    }
    if (pathIsReparsePoint(fresh, win32_) || pathIsReparsePoint(prev, win32_)) {
      record_(UpdateCode::launcherPromotionDeferred, text, "reparseSwapTarget");
      return;
    }
    fs_.copyFile(candidate, fresh);
    VARNEL2_CRASH_POINT("promotion-new-written");
    fs_.copyFile(target, prev);
    VARNEL2_CRASH_POINT("promotion-prev-written");
    try {
      fs_.renameEntity(fresh, target);
      VARNEL2_CRASH_POINT("promotion-swapped");
    } catch (...) {
      record_(UpdateCode::launcherPromotionDeferred, text, "rootLocked");
      return;
    }
    record_(UpdateCode::launcherPromoted, text, std::nullopt);
  } catch (...) {
    // Promotion is retried by the next maintenance phase; nothing else depends on it.
  }
}

}  // namespace varnel2::launcher
