// What an administrator sees of the update step besides the log: after each run of the step, the
// version the pointer names is written to "updater\installed-version.txt" (one line, for detection
// rules of software deployment tools, which need no JSON parser), and an update the step
// installed is reported (the log has no line for it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "disk/updater_fs.h"
#include "transaction/update_step.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

inline constexpr std::string_view kInstalledVersionName = "installed-version.txt";

class ReportingTransaction final : public UpdateTransaction {
 public:
  using Installed = std::function<void(const AppVersion& from, const AppVersion& to)>;

  ReportingTransaction(UpdateTransaction& inner, UpdateStore& store, UpdaterFs& fs,
                       Installed installed)
      : inner_(inner), store_(store), fs_(fs), installed_(std::move(installed)) {}

  [[nodiscard]] std::optional<UpdateCode> run(const UpdaterState& state, const UpdateLayout& layout,
                                              const AppVersion& current) override;

 private:
  UpdateTransaction& inner_;
  UpdateStore& store_;
  UpdaterFs& fs_;
  Installed installed_;
};

}  // namespace varnel2::launcher
