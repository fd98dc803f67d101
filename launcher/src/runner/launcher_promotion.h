// Promotion of the launcher: the pointed version's copy replaces the root launcher once it has
// passed a self-check, through swap files beside the root ("varnel2-launcher.new.exe",
// "varnel2-launcher.prev.exe") and one final rename; and, in the root launcher, the hand-off of
// that promotion to the copy (promotion_handoff.h). Every step converges from an interruption:
// what was not finished is found due again by the next maintenance phase.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/update_code.h"
#include "base/win32_bindings.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

class LauncherPromotion {
 public:
  // The candidate's exit code, none when `limit` passed first; throws when it cannot be run.
  using SelfCheck = std::function<std::optional<int>(const std::string& executable,
                                                     std::chrono::milliseconds limit)>;
  // Starts `candidate` detached in promotion-only mode; throws when it cannot be started.
  using HandOff = std::function<void(const std::string& candidate)>;
  // Records a code in the run's diagnostics and writes its log line.
  using Record = std::function<void(UpdateCode code, const std::string& local,
                                    std::optional<std::string> detail)>;

  LauncherPromotion(const UpdateLayout& layout, UpdateStore& store, UpdaterFs& fs,
                    Win32Facade& win32, SelfCheck selfCheck,
                    std::chrono::milliseconds selfCheckTimeout, HandOff handOff, Record record)
      : layout_(layout),
        store_(store),
        fs_(fs),
        win32_(win32),
        selfCheck_(std::move(selfCheck)),
        selfCheckTimeout_(selfCheckTimeout),
        handOff_(std::move(handOff)),
        record_(std::move(record)) {}

  // The whole promotion, by a launcher that runs from its version folder. Never throws.
  void promote();
  // In the root launcher: starts the pointed version's copy to promote itself once this launcher
  // has ended, when it is due and takes the hand-off. Never throws.
  void handOff();

  static bool bytesEqual(const Bytes& a, const Bytes& b) { return a == b; }

 private:
  struct Candidate {
    std::string version;  // canonical text
    std::string path;
    Bytes image;
  };
  // The pointed version's launcher when it is due to replace the root launcher: a valid pointer,
  // the version not held, its copy present, different from the root's and of no older release
  // (launcher_release.h). Throws on read errors.
  [[nodiscard]] std::optional<Candidate> _candidate();

  const UpdateLayout& layout_;
  UpdateStore& store_;
  UpdaterFs& fs_;
  Win32Facade& win32_;
  const SelfCheck selfCheck_;
  const std::chrono::milliseconds selfCheckTimeout_;
  const HandOff handOff_;
  const Record record_;
};

}  // namespace varnel2::launcher
