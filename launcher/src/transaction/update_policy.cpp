/*
 * Applies the administrator's policy to update runs. AdminPolicyOnce caches the first policy read.
 * policyEndpoints derives the three document URLs from either the policy's mirror or the build's
 * base URL. PolicyTransaction logs each refused value and stops if updates are disabled; otherwise
 * it builds and runs a fresh inner transaction.
 */
#include "transaction/update_policy.h"

#include <utility>

#include "base/update_paths.h"

namespace varnel2::launcher {

const AdminPolicy& AdminPolicyOnce::get() {
  // Only an empty optional triggers a read, so a failed read, cached as an empty policy, is not
  // retried.
  if (!policy_) {
    try {
      policy_ = read_();
    } catch (...) {
      policy_ = AdminPolicy{};  // a registry that cannot be read sets nothing
    }
  }
  return *policy_;
}

UpdateEndpoints policyEndpoints(const AdminPolicy& policy, std::string_view buildBaseUrl,
                                std::string publicKey) {
  const std::string base = policy.updateBaseUrl ? *policy.updateBaseUrl : std::string(buildBaseUrl);
  UpdateEndpoints endpoints{std::move(publicKey), updateUrl(base, kChannelManifestPath),
                            updateUrl(base, kRevocationListPath),
                            updateUrl(base, kKeyDocumentPath)};
  endpoints.sendInstallId = policy.sendInstallId;
  endpoints.targetVersionPrefix = policy.targetVersionPrefix;
  endpoints.mirrorBaseUrl = policy.updateBaseUrl;
  return endpoints;
}

std::optional<UpdateCode> PolicyTransaction::run(const UpdaterState& state,
                                                 const UpdateLayout& layout,
                                                 const AppVersion& current) {
  const AdminPolicy& policy = policy_.get();
  for (const PolicyRefusal& refused : policy.refused) {
    log_.write(UpdateCode::policyRefused,
               LogFields{std::nullopt, std::nullopt, refused.name + ":" + refused.reason});
  }
  if (policy.updatesDisabled) {
    log_.write(UpdateCode::updatesDisabled,
               LogFields{current.toString(), std::nullopt, "policy:DisableUpdates"});
    return UpdateCode::updatesDisabled;
  }
  try {
    // Assigning destroys the previous run's transaction. A throw from make_ or from the inner run
    // is logged below as ioFailed.
    live_ = make_(policy);
    return live_->run(state, layout, current);
  } catch (...) {
    log_.write(UpdateCode::ioFailed, LogFields{std::nullopt, std::nullopt, "transaction:threw"});
    return UpdateCode::ioFailed;
  }
}

}  // namespace varnel2::launcher
