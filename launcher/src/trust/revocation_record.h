// What an install keeps of the revocation lists it accepted, in "updater\revocation.json" (a file
// of its own: older launchers parse state.json strictly): the newest list's issue time, which no
// later list may go below (an older list, replayed, could name fewer versions), its versions,
// which stay revoked while no valid newer list is at hand, and whether a sealed list was accepted:
// from then on a run without a valid, unexpired list installs nothing, so withholding the list
// cannot bring back a revoked release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_version.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/update_revocation.h"

namespace varnel2::launcher {

inline constexpr std::string_view kRevocationRecordName = "revocation.json";
inline constexpr std::uint64_t kMaxRevocationRecordBytes = 8192;

struct RevocationRecord {
  std::int64_t issuedAt = 0;
  bool sealed = false;
  std::vector<AppVersion> versions;  // strictly ascending, at most kMaxRevokedVersions

  friend bool operator==(const RevocationRecord&, const RevocationRecord&) = default;
};

[[nodiscard]] std::string formatRevocationRecord(const RevocationRecord& record);
// None for anything but a well-formed record of schema 1.
[[nodiscard]] std::optional<RevocationRecord> parseRevocationRecord(std::string_view text);

// Read never throws (none when missing or defective); write throws.
[[nodiscard]] std::optional<RevocationRecord> readRevocationRecord(
    UpdaterFs& fs, const UpdateLayout& layout) noexcept;
void writeRevocationRecord(UpdaterFs& fs, const UpdateLayout& layout,
                           const RevocationRecord& record);

// What a run goes by, from the kept record and this run's list (none when it could not be
// fetched; a load result with its defect when it was refused).
struct RevocationStanding {
  // The versions to honour: the fresh list's, else the kept ones.
  std::vector<AppVersion> revoked;
  // The fresh list when it was taken: only a fresh list rolls the running version back.
  std::optional<Revocation> fresh;
  bool sealed = false;
  // Why this run's list was not taken: its load defect, "issuedAt:older" or "unavailable".
  std::optional<std::string> refusal;
  // Install nothing this run: a sealed list was accepted before and no valid one is at hand.
  bool hold = false;
  // To keep before anything else happens (a list newer than the kept one, or one now sealed).
  std::optional<RevocationRecord> record;
};
[[nodiscard]] RevocationStanding judgeRevocation(const std::optional<RevocationRecord>& kept,
                                                 const std::optional<RevocationLoadResult>& loaded);

// The record once a newer key generation was accepted: a list a retired (perhaps stolen) key
// signed with a far issue time must not refuse the new keys' lists, so the issue time goes no
// later than the new generation's signing time. The versions and the seal flag stay.
[[nodiscard]] std::optional<RevocationRecord> rebasedRevocationRecord(
    const std::optional<RevocationRecord>& kept, std::int64_t rotatedAt);

}  // namespace varnel2::launcher
