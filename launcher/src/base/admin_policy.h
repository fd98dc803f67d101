// What an administrator has set for the launcher by policy: values under the Policies key of the
// registry, where Group Policy writes them. Every setting is off unless a policy value turns it on.
// The reading of one value comes through PolicySource, so the rules are tested without Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// How a policy value is typed and bounded (policy_table.inc lists every value the launcher reads).
struct PolicyEntry {
  enum class Type { switchValue, choice, text };
  std::string_view name;
  Type type = Type::switchValue;
  std::uint32_t switchDefault = 0;  // switchValue: the meaning of no value
  std::string_view choices;         // choice: the accepted words, split by '|'
  std::size_t maxLength = 0;        // text: at most this many bytes of UTF-8
};

// Every policy value the launcher reads, in the table's order.
[[nodiscard]] std::span<const PolicyEntry> policyEntries();

// A value an administrator set that the launcher does not take: the value's name and why
// (`type`, `range`, `tooLong`, or a reason of the value's own checks). Logged, then ignored.
struct PolicyRefusal {
  std::string name;
  std::string reason;
  bool operator==(const PolicyRefusal&) const = default;
};

// How the proxy is chosen when an administrator's policy says so.
enum class ProxyMode { direct, system, fixedServers, pacScript };

struct ProxyPolicy {
  ProxyMode mode = ProxyMode::system;
  std::string server;  // fixedServers: as WinHTTP takes a proxy list ("a:8080;b:8080")
  std::string pacUrl;  // pacScript: the setup script's http or https address
  bool operator==(const ProxyPolicy&) const = default;
};

struct AdminPolicy {
  bool allowLoginToDetectedProxy = false;
  // Nothing when no valid ring is set: the install then follows the stages, as `broad` does.
  std::optional<RolloutRing> rolloutRing;
  bool updatesDisabled = false;
  // An exact version ("1.0.80") or the start of one ending in a dot ("1.0.").
  std::optional<std::string> targetVersionPrefix;
  // "https://host[:port]" of an internal mirror, without a trailing slash.
  std::optional<std::string> updateBaseUrl;
  std::optional<ProxyPolicy> proxy;
  bool sendInstallId = true;
  std::vector<PolicyRefusal> refused;  // in the order read
  bool operator==(const AdminPolicy&) const = default;
};

// Whether `version` (canonical text) is one `prefix` admits: the same text, or one that begins
// with a prefix ending in a dot.
[[nodiscard]] bool versionMatchesTargetPrefix(std::string_view version, std::string_view prefix);

// The reason a TargetVersionPrefix text is refused (`malformed`), or none when it is a canonical
// version or one to two canonical components each followed by a dot.
[[nodiscard]] std::optional<std::string> checkTargetVersionPrefix(std::string_view text);

// The mirror base URL an UpdateBaseUrl text names, by the rules of the build-time URL: https, a
// host and an optional port, no user information, no path (a single "/" is dropped), no query or
// fragment, printable ASCII only. Exactly one of the two is set.
struct MirrorUrlCheck {
  std::optional<std::string> baseUrl;
  std::optional<std::string> reason;
};
[[nodiscard]] MirrorUrlCheck checkMirrorBaseUrl(std::string_view text);

// An on/off policy: the machine's value decides when there is one (an unreadable one too, which
// means off), else the user's; only the number 1 means on.
[[nodiscard]] bool policySwitchIsOn(PolicyValue machine, PolicyValue user);

// A text policy: the machine's value decides when there is one, else the user's. Nothing when
// neither scope has a text value; a value of another type in the deciding scope counts as none.
[[nodiscard]] std::optional<std::string> policyText(const PolicyValue& machine,
                                                    const PolicyValue& user);

// Every setting the launcher takes from policy, each value read once; every value that breaks its
// type or range is listed in `refused` and has no effect (a proxy policy with a refused part is
// ignored whole).
[[nodiscard]] AdminPolicy readAdminPolicy(PolicySource& source);

}  // namespace varnel2::launcher
