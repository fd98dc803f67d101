/*
 * Maps each UpdateCode to the fixed upper-case name written to the log and back. One constant
 * table, kept in enum declaration order, serves all three functions. A compile-time check lets
 * wireName index the table by the enum's numeric value. The reverse lookup scans the table for an
 * exact byte match.
 */
#include "base/update_code.h"

namespace varnel2::launcher {
namespace {

struct Entry {
  UpdateCode code;
  std::string_view wire;
};

// Each entry must sit at the index equal to its enum value; the static_assert below enforces this.
constexpr std::array<Entry, kUpdateCodeCount> kTable{{
    {UpdateCode::noManifest, "NO_MANIFEST"},
    {UpdateCode::httpStatus, "HTTP_STATUS"},
    {UpdateCode::notJson, "NOT_JSON"},
    {UpdateCode::manifestTooBig, "MANIFEST_TOO_BIG"},
    {UpdateCode::sigFail, "SIG_FAIL"},
    {UpdateCode::upToDate, "UP_TO_DATE"},
    {UpdateCode::downgradeRefused, "DOWNGRADE_REFUSED"},
    {UpdateCode::urlRefused, "URL_REFUSED"},
    {UpdateCode::manifestIncoherent, "MANIFEST_INCOHERENT"},
    {UpdateCode::manifestMalformed, "MANIFEST_MALFORMED"},
    {UpdateCode::redirectRefused, "REDIRECT_REFUSED"},
    {UpdateCode::downloadFailed, "DOWNLOAD_FAILED"},
    {UpdateCode::sizeMismatch, "SIZE_MISMATCH"},
    {UpdateCode::hashMismatch, "HASH_MISMATCH"},
    {UpdateCode::zipRefused, "ZIP_REFUSED"},
    {UpdateCode::payloadInvalid, "PAYLOAD_INVALID"},
    {UpdateCode::ioFailed, "IO_FAILED"},
    {UpdateCode::pathTooLong, "PATH_TOO_LONG"},
    {UpdateCode::guardRefused, "GUARD_REFUSED"},
    {UpdateCode::pointerRecovered, "POINTER_RECOVERED"},
    {UpdateCode::stateUnreadable, "STATE_UNREADABLE"},
    {UpdateCode::versionMalformed, "VERSION_MALFORMED"},
    {UpdateCode::lockTimeout, "LOCK_TIMEOUT"},
    {UpdateCode::launchFailed, "LAUNCH_FAILED"},
    {UpdateCode::migrationIncomplete, "MIGRATION_INCOMPLETE"},
    {UpdateCode::urgentPending, "URGENT_PENDING"},
    {UpdateCode::failedVersionRefused, "FAILED_VERSION_REFUSED"},
    {UpdateCode::pointerSuperseded, "POINTER_SUPERSEDED"},
    {UpdateCode::updateHeld, "UPDATE_HELD"},
    {UpdateCode::launcherPromoted, "LAUNCHER_PROMOTED"},
    {UpdateCode::launcherPromotionDeferred, "LAUNCHER_PROMOTION_DEFERRED"},
    {UpdateCode::launcherSelfCheckFailed, "LAUNCHER_SELFCHECK_FAILED"},
    {UpdateCode::revocationRolledBack, "REVOCATION_ROLLED_BACK"},
    {UpdateCode::revocationStuck, "REVOCATION_STUCK"},
    {UpdateCode::revocationMalformed, "REVOCATION_MALFORMED"},
    {UpdateCode::rolloutWait, "ROLLOUT_WAIT"},
    {UpdateCode::updatesDisabled, "UPDATES_DISABLED"},
    {UpdateCode::policyRefused, "POLICY_REFUSED"},
    {UpdateCode::policyHeldBack, "POLICY_HELD_BACK"},
    {UpdateCode::holdUnreadable, "HOLD_UNREADABLE"},
    {UpdateCode::updateInstalled, "UPDATE_INSTALLED"},
}};

// If the table were one entry short, the missing last element would be value-initialized to code 0
// (noManifest). That element's index would then differ from its code, and the build fails.
constexpr bool tableFollowsDeclarationOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].code) != i) return false;
  }
  return true;
}
static_assert(tableFollowsDeclarationOrder(), "wire-name table out of step with UpdateCode");

}  // namespace

const std::array<UpdateCode, kUpdateCodeCount>& allUpdateCodes() {
  // Built once on first call from the table's order, which the check above ties to declaration
  // order.
  static const auto codes = [] {
    std::array<UpdateCode, kUpdateCodeCount> out{};
    for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].code;
    return out;
  }();
  return codes;
}

// Direct indexing, valid only for declared enumerators.
std::string_view wireName(UpdateCode code) { return kTable[static_cast<std::size_t>(code)].wire; }

// Case-sensitive linear search, so "up_to_date" and unknown names both give none.
std::optional<UpdateCode> updateCodeFromWireName(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.wire == name) return e.code;
  }
  return std::nullopt;
}

}  // namespace varnel2::launcher
