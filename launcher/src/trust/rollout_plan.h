// The rollout plan: how fast a release reaches the installs. The publisher signs it for one
// manifest and publishes it as the member "rollout" of the channel document; launchers that
// predate it ignore the member and take the release at once, as they always did. Each install
// works out alone whether its turn has come, from a hash of the plan's salt and its install id, so
// the server stays a static folder and learns nothing it did not know.
//
// A plan names stages (hours after the rollout started, percent of installs), a salt, whether the
// release is urgent (no staging at all) and whether it was halted at a held share. Its signatures
// are by the key set of the generation the install trusts (the built-in key at generation 0) over
// its own members and every value the manifest's first signature covers, so a plan never serves
// another release or another publication of the same one. Its sequence number is raised by every
// new plan for the same release; the install keeps the highest it accepted (rollout_record.h),
// so an older plan (one before a halt) cannot be replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/admin_policy.h"
#include "base/launcher_json.h"
#include "trust/key_chain.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

inline constexpr std::string_view kRolloutSigningDomain = "varnel2-rollout.v1";
// The member of the channel document that holds the plan.
inline constexpr std::string_view kRolloutMember = "rollout";
inline constexpr std::size_t kMaxRolloutStages = 16;
inline constexpr std::int64_t kMaxRolloutHours = 8760;  // a year
inline constexpr std::int64_t kMaxRolloutSequence = 1'000'000'000;
// 32 lower-case hexadecimal digits.
inline constexpr std::size_t kRolloutSaltDigits = 32;

struct RolloutStage {
  std::int64_t afterHours = 0;  // hours after startsAt
  std::int64_t percent = 0;     // share of installs from then on, 0 to 100

  friend bool operator==(const RolloutStage&, const RolloutStage&) = default;
};

struct RolloutPlan {
  std::int64_t sequence = 1;
  std::int64_t startsAt = 0;  // hour 0 of the stages, seconds since 1970
  std::string salt;
  bool urgent = false;
  // Set in a halted plan: the share is frozen here whatever the stages say.
  std::optional<std::int64_t> heldPercent;
  std::vector<RolloutStage> stages;  // hours strictly rising, percent never falling

  // The plan's own members in signing order, without keyGeneration and signatures.
  json::Value toJson() const;

  friend bool operator==(const RolloutPlan&, const RolloutPlan&) = default;
};

// The message the plan's signatures cover: the domain tag, the lines of the manifest's first
// signing message after its domain tag, then keyGeneration, sequence, startsAt, salt, urgent (0 or
// 1), heldPercent (-1 when not halted) and the stages as "H:P" joined by ",", one per line,
// without a final line feed.
[[nodiscard]] std::string rolloutSigningMessage(const RolloutPlan& plan,
                                                const UpdateManifest& manifest,
                                                std::int64_t keyGeneration);

// The stages given as "0h:5%,24h:25%,72h:100%": none and the stages, or a defect that says what
// is wrong. The publisher's tools and the launcher's checks hold them to the same rules.
struct StagesParse {
  std::vector<RolloutStage> stages;
  std::optional<std::string> defect;
};
[[nodiscard]] StagesParse parseRolloutStages(std::string_view text);
[[nodiscard]] std::string formatRolloutStages(const std::vector<RolloutStage>& stages);

// What the channel document says about a rollout.
struct RolloutLoad {
  enum class Kind {
    absent,   // no "rollout" member (or null): the publisher staged nothing
    plan,     // a plan that verified for this manifest under the trusted keys
    refused,  // a plan that did not verify; detail "rollout:..." says why
  };
  Kind kind = Kind::absent;
  std::optional<RolloutPlan> plan;
  std::optional<std::string> detail;
  bool malformed = false;  // refused for its form rather than its signature
};

// Reads and verifies the plan of a channel document whose manifest verified. Defects, in order:
// "rollout:notObject", the members ("rollout:sequence:notInt", "rollout:salt:notHex32",
// "rollout:stages:...", "rollout:heldPercent:outOfRange", ...), "rollout:keyGeneration:other" (not
// the trusted generation), "rollout:keysUnknown", "rollout:signatures:..." (see
// checkSetSignatures). A plan signed for another manifest fails its signatures. Never throws.
[[nodiscard]] RolloutLoad loadRolloutPlan(const json::Value& channelRoot,
                                          const UpdateManifest& manifest, const KeySet& keys);

// Where an install stands in the share: the first four bytes of SHA-256(salt ‖ install id) as a
// big-endian number. An install without an id comes last (0xFFFFFFFF): it is in only at 100 %.
[[nodiscard]] std::uint32_t rolloutPosition(std::string_view salt,
                                            const std::optional<std::string>& installId);
// Whether `position` lies inside the first `percent` of the 2^32 positions.
[[nodiscard]] bool insideShare(std::uint32_t position, std::int64_t percent);

struct RolloutVerdict {
  bool eligible = false;
  // For the log: "ring=broad stage=1/3 share=5%" and, while waiting, " next=24h" (hours after
  // startsAt of the stage that comes next) or " halted"; "urgent" for an urgent plan.
  std::string detail;
};

// Whether the install may take the release now. `ring` none follows the stages like broad.
// urgent: everyone. halted: the installs inside the held share, except late ones (the plan never
// reaches its last stage). pilot: at once. late: from the last stage on, inside its share. broad:
// inside the share of the stage reached (none before the first stage's hour).
[[nodiscard]] RolloutVerdict decideRollout(const RolloutPlan& plan,
                                           const std::optional<std::string>& installId,
                                           std::optional<RolloutRing> ring, std::int64_t now);

}  // namespace varnel2::launcher
