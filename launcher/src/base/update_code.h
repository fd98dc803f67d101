// The closed set of outcome codes the launcher records, each with the wire name the log carries.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace varnel2::launcher {

enum class UpdateCode {
  noManifest,
  httpStatus,
  notJson,
  manifestTooBig,
  sigFail,
  upToDate,
  downgradeRefused,
  urlRefused,
  manifestIncoherent,
  manifestMalformed,
  redirectRefused,
  downloadFailed,
  sizeMismatch,
  hashMismatch,
  zipRefused,
  payloadInvalid,
  ioFailed,
  pathTooLong,
  guardRefused,
  pointerRecovered,
  stateUnreadable,
  versionMalformed,
  lockTimeout,
  launchFailed,
  migrationIncomplete,
  urgentPending,
  failedVersionRefused,
  pointerSuperseded,
  updateHeld,
  launcherPromoted,
  launcherPromotionDeferred,
  launcherSelfCheckFailed,
  revocationRolledBack,
  revocationStuck,
  revocationMalformed,
  rolloutWait,
  updatesDisabled,
  policyRefused,
  policyHeldBack,
  holdUnreadable,
  updateInstalled,
};

inline constexpr std::size_t kUpdateCodeCount = 41;

// Every code in declaration order, for tables and tests.
const std::array<UpdateCode, kUpdateCodeCount>& allUpdateCodes();

// The upper-case wire name written to the log ("UP_TO_DATE").
std::string_view wireName(UpdateCode code);

// The code a wire name stands for, or none for any other text.
[[nodiscard]] std::optional<UpdateCode> updateCodeFromWireName(std::string_view name);

}  // namespace varnel2::launcher
