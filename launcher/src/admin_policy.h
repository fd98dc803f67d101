// What an administrator has set for the launcher by policy: values under the Policies key of the
// registry, where Group Policy writes them. Every setting is off unless a policy value turns it on.
// The reading of one value comes through PolicySource, so the rules are tested without Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel2::launcher {

// One policy value as found in one place.
struct PolicyValue {
  enum class Kind {
    absent,      // no such value (or no such key)
    number,      // a 32-bit number (REG_DWORD)
    text,        // a string (REG_SZ), as UTF-8
    unreadable,  // there, but of another type or not readable
  };
  Kind kind = Kind::absent;
  std::uint32_t number = 0;
  std::string text;
  bool operator==(const PolicyValue&) const = default;
};

// The machine's policy (HKEY_LOCAL_MACHINE) and the user's (HKEY_CURRENT_USER).
enum class PolicyScope { machine, user };

class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // The value `name` of this product's policy key in `scope`. Never throws.
  [[nodiscard]] virtual PolicyValue read(PolicyScope scope, const std::string& name) = 0;
};

// The policy key below each scope's root.
inline constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Varnel2";

// The value that lets the user's Windows login go to a proxy found by auto-detection (WPAD).
inline constexpr const char* kAllowLoginToDetectedProxy = "AllowLoginToDetectedProxy";

// The value that puts this install in a rollout ring.
inline constexpr const char* kRolloutRing = "RolloutRing";

// How soon an install takes a release that is rolled out in stages: `pilot` at once, `broad` as
// the stages allow, `late` only at the last stage.
enum class RolloutRing { pilot, broad, late };

// The ring a policy text names (exactly "pilot", "broad" or "late"); nothing for any other text.
[[nodiscard]] std::optional<RolloutRing> parseRolloutRing(std::string_view text);
[[nodiscard]] const char* rolloutRingName(RolloutRing ring);

struct AdminPolicy {
  bool allowLoginToDetectedProxy = false;
  // Nothing when no valid ring is set: the install then follows the stages, as `broad` does.
  std::optional<RolloutRing> rolloutRing;
  bool operator==(const AdminPolicy&) const = default;
};

// An on/off policy: the machine's value decides when there is one (an unreadable one too, which
// means off), else the user's; only the number 1 means on.
[[nodiscard]] bool policySwitchIsOn(PolicyValue machine, PolicyValue user);

// A text policy: the machine's value decides when there is one, else the user's. Nothing when
// neither scope has a text value; a value of another type in the deciding scope counts as none.
[[nodiscard]] std::optional<std::string> policyText(const PolicyValue& machine,
                                                    const PolicyValue& user);

// Every setting the launcher takes from policy.
[[nodiscard]] AdminPolicy readAdminPolicy(PolicySource& source);

}  // namespace varnel2::launcher
