// What an administrator sees of the update step besides the log: after each run of the step, the
// version the pointer names is written to "updater\installed-version.txt" (one line, for detection
// rules of software deployment tools, which need no JSON parser), an update the step installed is
// reported (the log has no line for it), and so is every run that reached the update server and
// acted on its answer, so a machine that stopped checking can be told from one that is current.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "disk/updater_fs.h"
#include "transaction/update_step.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

inline constexpr std::string_view kInstalledVersionName = "installed-version.txt";

// The text of the event of a run that reached the update server: "UPDATE_CHECKED local=<running>
// UP_TO_DATE" (or POLICY_HELD_BACK, ROLLOUT_WAIT), "UPDATE_CHECKED local=<previous> remote=<new>
// INSTALLED" for an installed update; none for any other run (it failed, or never asked).
[[nodiscard]] std::optional<std::string> checkedReport(std::optional<UpdateCode> code,
                                                       const AppVersion& current,
                                                       const std::optional<AppVersion>& installed);

class ReportingTransaction final : public UpdateTransaction {
 public:
  using Installed = std::function<void(const AppVersion& from, const AppVersion& to)>;
  using Checked = std::function<void(const std::string& text)>;

  ReportingTransaction(UpdateTransaction& inner, UpdateStore& store, UpdaterFs& fs,
                       Installed installed, Checked checked = {})
      : inner_(inner),
        store_(store),
        fs_(fs),
        installed_(std::move(installed)),
        checked_(std::move(checked)) {}

  [[nodiscard]] std::optional<UpdateCode> run(const UpdaterState& state, const UpdateLayout& layout,
                                              const AppVersion& current) override;

 private:
  UpdateTransaction& inner_;
  UpdateStore& store_;
  UpdaterFs& fs_;
  Installed installed_;
  Checked checked_;
};

}  // namespace varnel2::launcher
