// Whether this run may go on to download the offered release, by its rollout plan: the plan read
// from the channel document, the plan sequence this install kept for that release, the install
// id, the administrator's ring and the time. The install keeps, in "updater\rollout.json" (a file
// of its own: older launchers parse state.json strictly), the release and the highest plan
// sequence it accepted for it, so neither an older plan nor a document without the plan can undo
// a halt it has seen, and the latest publication time of a document whose plan it accepted: the
// publisher's tools always sign a plan, so a document without one published no later than that
// is a plan stripped off by someone on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/admin_policy.h"
#include "base/update_code.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/rollout_plan.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

inline constexpr std::string_view kRolloutRecordName = "rollout.json";
inline constexpr std::uint64_t kMaxRolloutRecordBytes = 1024;

// The release (version and payload digest, which a refresh of the channel keeps) and the highest
// plan sequence accepted for it (0 and no release after a reset), and the latest signed publication
// time of a channel document whose plan was accepted (0 when the record predates it).
struct RolloutRecord {
  std::string version;
  std::string sha256;
  std::int64_t sequence = 0;
  std::int64_t planPublishedAt = 0;

  friend bool operator==(const RolloutRecord&, const RolloutRecord&) = default;
};

[[nodiscard]] std::string formatRolloutRecord(const RolloutRecord& record);
// None for anything but a well-formed record of schema 1.
[[nodiscard]] std::optional<RolloutRecord> parseRolloutRecord(std::string_view text);

// "updater\rollout.json": read never throws (none when missing or defective); write throws.
[[nodiscard]] std::optional<RolloutRecord> readRolloutRecord(UpdaterFs& fs,
                                                             const UpdateLayout& layout) noexcept;
void writeRolloutRecord(UpdaterFs& fs, const UpdateLayout& layout, const RolloutRecord& record);

// The record once a newer key generation was accepted: a plan signed by a retired (perhaps stolen)
// key must not keep refusing the new keys' plans, so no release and no sequence are kept; the
// plan's publication time stays, no later than the new generation's signing time. None when there
// was no record.
[[nodiscard]] std::optional<RolloutRecord> rebasedRolloutRecord(
    const std::optional<RolloutRecord>& kept, std::int64_t rotatedAt);

struct RolloutGate {
  bool proceed = true;
  // When not proceeding: the line to log.
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;
  // A record to keep before anything else happens (a plan newer than the kept one).
  std::optional<RolloutRecord> record;
};

// ring is asked only when a verified plan needs it. belowMinimum: the running version is below the
// manifest's minimum supported version; the publisher no longer supports it, so no plan holds it.
[[nodiscard]] RolloutGate gateRollout(const RolloutLoad& load, const UpdateManifest& manifest,
                                      const std::optional<RolloutRecord>& kept,
                                      const std::optional<std::string>& installId,
                                      const std::function<std::optional<RolloutRing>()>& ring,
                                      std::int64_t now, bool belowMinimum);

}  // namespace varnel2::launcher
