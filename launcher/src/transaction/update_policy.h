// The update step under the administrator's policy. The policy is read once per run, when the
// maintenance phase first runs the update step: never in the start path, which only starts the
// app. Every refused value is logged; with updates turned off the run ends there, before any
// network request; otherwise the live transaction runs with what the policy sets (a mirror, a
// version prefix, no install id).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/admin_policy.h"
#include "disk/update_log.h"
#include "transaction/update_step.h"
#include "transaction/update_transaction.h"

namespace varnel2::launcher {

// Reads the policy at the first call and keeps it for the run.
class AdminPolicyOnce {
 public:
  explicit AdminPolicyOnce(std::function<AdminPolicy()> read) : read_(std::move(read)) {}
  const AdminPolicy& get();

 private:
  std::function<AdminPolicy()> read_;
  std::optional<AdminPolicy> policy_;
};

// The endpoints of a run: the build's update server, or the policy's mirror in its place, with
// the policy's install-id and version-prefix settings.
[[nodiscard]] UpdateEndpoints policyEndpoints(const AdminPolicy& policy,
                                              std::string_view buildBaseUrl, std::string publicKey);

class PolicyTransaction final : public UpdateTransaction {
 public:
  using MakeTransaction = std::function<std::unique_ptr<UpdateTransaction>(const AdminPolicy&)>;

  PolicyTransaction(UpdateLog& log, AdminPolicyOnce& policy, MakeTransaction make)
      : log_(log), policy_(policy), make_(std::move(make)) {}

  [[nodiscard]] std::optional<UpdateCode> run(const UpdaterState& state, const UpdateLayout& layout,
                                              const AppVersion& current) override;

 private:
  UpdateLog& log_;
  AdminPolicyOnce& policy_;
  MakeTransaction make_;
  // The transaction of the last run, kept until the next: what it recorded of its fetch is read
  // for the installed event once the run has returned.
  std::unique_ptr<UpdateTransaction> live_;
};

}  // namespace varnel2::launcher
