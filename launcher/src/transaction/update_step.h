// What the runner calls in its maintenance phase; the live transaction and the layers around it
// (policy, reporting) implement it.
#pragma once

#include <optional>

#include "base/app_version.h"
#include "base/update_code.h"
#include "disk/update_layout.h"
#include "trust/update_decision.h"

namespace varnel2::launcher {

// The update step of the maintenance phase. Returns the code it logged, or none when it has nothing
// to report. Never throws.
class UpdateTransaction {
 public:
  virtual ~UpdateTransaction() = default;
  [[nodiscard]] virtual std::optional<UpdateCode> run(const UpdaterState& state,
                                                      const UpdateLayout& layout,
                                                      const AppVersion& current) = 0;
};

// A transaction that does nothing and reports nothing.
class SilentTransaction final : public UpdateTransaction {
 public:
  [[nodiscard]] std::optional<UpdateCode> run(const UpdaterState&, const UpdateLayout&,
                                              const AppVersion&) override {
    return std::nullopt;
  }
};

}  // namespace varnel2::launcher
