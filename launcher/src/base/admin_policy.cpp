/*
 * Reads every administrator policy of the launcher from a PolicySource and checks each value
 * before use. The policy table is expanded once into kEntries, and entryOf resolves each needed
 * entry by name at compile time. For each entry the machine value is read, then the user's; check
 * picks the deciding value and tests its type and range against the entry. readAdminPolicy then
 * applies content rules for the version prefix, the mirror URL and the proxy settings. Each value
 * turned away is noted in refused with the policy name and a short reason word, and its setting
 * keeps its default.
 */
#include "base/admin_policy.h"

#include <array>

#include "base/app_version.h"
#include "base/proxy_list.h"
#include "base/update_uri.h"

namespace varnel2::launcher {

namespace {

// Each table row becomes one entry. A switch keeps its fallback, a choice its '|'-separated words,
// and a text its maximum length; the display and explain arguments are dropped here.
constexpr auto kEntries = std::to_array<PolicyEntry>({
#define VARNEL2_POLICY_SWITCH(name, fallback, display, explain) \
  PolicyEntry{#name, PolicyEntry::Type::switchValue, fallback, {}, 0},
#define VARNEL2_POLICY_CHOICE(name, words, display, explain) \
  PolicyEntry{#name, PolicyEntry::Type::choice, 0, words, 0},
#define VARNEL2_POLICY_TEXT(name, length, display, explain) \
  PolicyEntry{#name, PolicyEntry::Type::text, 0, {}, length},
#include "base/policy_table.inc"
#undef VARNEL2_POLICY_SWITCH
#undef VARNEL2_POLICY_CHOICE
#undef VARNEL2_POLICY_TEXT
});

// Only ever evaluated at compile time: a name missing from the table does not compile.
consteval const PolicyEntry& entryOf(std::string_view name) {
  for (const PolicyEntry& entry : kEntries)
    if (entry.name == name) return entry;
  throw "not a policy of the table";
}

constexpr const PolicyEntry& kDisableUpdates = entryOf("DisableUpdates");
constexpr const PolicyEntry& kTargetVersionPrefix = entryOf("TargetVersionPrefix");
constexpr const PolicyEntry& kUpdateBaseUrl = entryOf("UpdateBaseUrl");
constexpr const PolicyEntry& kProxyMode = entryOf("ProxyMode");
constexpr const PolicyEntry& kProxyServer = entryOf("ProxyServer");
constexpr const PolicyEntry& kProxyPacUrl = entryOf("ProxyPacUrl");
constexpr const PolicyEntry& kSendInstallId = entryOf("SendInstallId");
constexpr const PolicyEntry& kRolloutRingEntry = entryOf(kRolloutRing);
constexpr const PolicyEntry& kAllowLogin = entryOf(kAllowLoginToDetectedProxy);

// Matches text exactly against one field of a '|'-separated list. For words "direct|system" and
// text "system", the first field differs, the prefix up to the bar is cut, and the last field,
// taken with npos, is equal.
bool isChoice(std::string_view words, std::string_view text) {
  while (true) {
    const std::size_t bar = words.find('|');
    if (words.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    words.remove_prefix(bar + 1);
  }
}

// One value as the table types it: the deciding scope's value when it is valid, else none with the
// refusal noted. A value set in neither scope is neither taken nor refused.
struct Checked {
  std::optional<PolicyValue> value;
  std::optional<std::string> refusal;
};

Checked check(const PolicyEntry& entry, const PolicyValue& machine, const PolicyValue& user) {
  // A machine value of any kind but absent decides, so an unreadable or wrong machine value hides
  // the user's.
  const PolicyValue& decides = machine.kind != PolicyValue::Kind::absent ? machine : user;
  switch (decides.kind) {
    case PolicyValue::Kind::absent: return {};
    case PolicyValue::Kind::unreadable: return {std::nullopt, "type"};
    case PolicyValue::Kind::number:
      if (entry.type != PolicyEntry::Type::switchValue) return {std::nullopt, "type"};
      // Switches take only 0 or 1; for example, 2 is refused as range rather than read as on.
      if (decides.number > 1) return {std::nullopt, "range"};
      return {decides, std::nullopt};
    case PolicyValue::Kind::text:
      if (entry.type == PolicyEntry::Type::switchValue) return {std::nullopt, "type"};
      if (entry.type == PolicyEntry::Type::choice && !isChoice(entry.choices, decides.text))
        return {std::nullopt, "range"};
      if (entry.type == PolicyEntry::Type::text && decides.text.size() > entry.maxLength)
        return {std::nullopt, "tooLong"};
      return {decides, std::nullopt};
  }
  return {std::nullopt, "type"};
}

bool isCanonicalComponent(std::string_view text) {
  // A component is 1 to 6 digits with no leading zero: "0" passes, while "01" and "1234567" fail.
  if (text.empty() || text.size() > 6) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::span<const PolicyEntry> policyEntries() { return kEntries; }

bool policySwitchIsOn(PolicyValue machine, PolicyValue user) {
  const PolicyValue& decides = machine.kind != PolicyValue::Kind::absent ? machine : user;
  return decides.kind == PolicyValue::Kind::number && decides.number == 1;
}

std::optional<std::string> policyText(const PolicyValue& machine, const PolicyValue& user) {
  const PolicyValue& decides = machine.kind != PolicyValue::Kind::absent ? machine : user;
  if (decides.kind != PolicyValue::Kind::text) return std::nullopt;
  return decides.text;
}

std::optional<RolloutRing> parseRolloutRing(std::string_view text) {
  for (RolloutRing ring : {RolloutRing::pilot, RolloutRing::broad, RolloutRing::late})
    if (text == rolloutRingName(ring)) return ring;
  return std::nullopt;
}

const char* rolloutRingName(RolloutRing ring) {
  switch (ring) {
    case RolloutRing::pilot: return "pilot";
    case RolloutRing::broad: return "broad";
    case RolloutRing::late: return "late";
  }
  return "broad";
}

bool versionMatchesTargetPrefix(std::string_view version, std::string_view prefix) {
  // A prefix ending in '.' admits versions that start with it, so "1.2." admits "1.2.5" but not
  // "1.20.0"; any other prefix must equal the version.
  if (!prefix.empty() && prefix.back() == '.') return version.starts_with(prefix);
  return version == prefix;
}

std::optional<std::string> checkTargetVersionPrefix(std::string_view text) {
  // A full canonical version is accepted as it is. A nullopt result means accepted; a string is
  // the refusal reason.
  if (AppVersion::isCanonical(text)) return std::nullopt;
  // "1." or "1.0.": whole components only, so "1.1" can never admit "1.10.0".
  if (text.empty() || text.back() != '.') return "malformed";
  std::string_view rest = text.substr(0, text.size() - 1);
  int components = 0;
  while (true) {
    const std::size_t dot = rest.find('.');
    if (!isCanonicalComponent(rest.substr(0, dot))) return "malformed";
    ++components;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "1.0." leaves "1.0", two components, and is accepted; "1.0.0." gives three components and
  // "1.." an empty one, so both are malformed.
  if (components > 2) return "malformed";
  return std::nullopt;
}

MirrorUrlCheck checkMirrorBaseUrl(std::string_view text) {
  auto refuse = [](const char* why) { return MirrorUrlCheck{std::nullopt, why}; };
  // The build-time URL's own rule: printable ASCII without blanks or ';'.
  for (char c : text)
    if (c <= ' ' || c > '~' || c == ';') return refuse("characters");
  const std::optional<ParsedUri> uri = parseUri(text);
  // The checks run in this order, so the first one that fails names the reason.
  if (!uri || !uri->hasAuthority) return refuse("unparseable");
  if (uri->scheme != "https") return refuse("scheme");
  if (uri->userInfo) return refuse("userinfo");
  if (uri->query || uri->fragment) return refuse("query");
  if (!uri->path.empty() && uri->path != "/") return refuse("path");
  if (uri->host.empty()) return refuse("host");
  std::string base = "https://" + uri->host;
  if (uri->port) base += ":" + std::to_string(*uri->port);
  return {base, std::nullopt};
}

AdminPolicy readAdminPolicy(PolicySource& source) {
  AdminPolicy policy;
  // The machine read is its own statement, so it always comes before the user's. Refusals from
  // check are recorded here, so callers handle only accepted values.
  auto read = [&](const PolicyEntry& entry) -> std::optional<PolicyValue> {
    const std::string key(entry.name);
    const PolicyValue machine = source.read(PolicyScope::machine, key);
    const Checked checked = check(entry, machine, source.read(PolicyScope::user, key));
    if (checked.refusal) policy.refused.push_back({key, *checked.refusal});
    return checked.value;
  };
  // Used for values that check accepted but that a content rule refuses.
  auto refuse = [&](const PolicyEntry& entry, std::string reason) {
    policy.refused.push_back({std::string(entry.name), std::move(reason)});
  };

  // Only the value 1 turns the setting on; a refused or unset value leaves the default.
  if (auto v = read(kDisableUpdates)) policy.updatesDisabled = v->number == 1;
  if (auto v = read(kTargetVersionPrefix)) {
    if (auto why = checkTargetVersionPrefix(v->text))
      refuse(kTargetVersionPrefix, *why);
    else
      policy.targetVersionPrefix = v->text;
  }
  if (auto v = read(kUpdateBaseUrl)) {
    const MirrorUrlCheck mirror = checkMirrorBaseUrl(v->text);
    if (mirror.reason)
      refuse(kUpdateBaseUrl, *mirror.reason);
    else
      policy.updateBaseUrl = mirror.baseUrl;
  }

  // The proxy settings apply together or not at all.
  const std::optional<PolicyValue> mode = read(kProxyMode);
  // All three values are read whatever the mode, so a bad server or PAC value is refused even when
  // the mode does not use it.
  const std::optional<PolicyValue> server = read(kProxyServer);
  const std::optional<PolicyValue> pacUrl = read(kProxyPacUrl);
  if (mode) {
    ProxyPolicy proxy;
    std::optional<std::string> fault;
    if (mode->text == "direct") {
      proxy.mode = ProxyMode::direct;
    } else if (mode->text == "system") {
      proxy.mode = ProxyMode::system;
    } else if (mode->text == "fixed_servers") {
      proxy.mode = ProxyMode::fixedServers;
      bool named = false;
      // At least one route the list gives for https must name a proxy; a server value that check
      // refused counts as none.
      if (server)
        for (const ProxyRoute& route : routesOfProxyList("https", server->text))
          named = named || route.proxy.has_value();
      if (named)
        proxy.server = server->text;
      else
        fault = "noProxyServer";
    } else {
      // Every other mode text that check accepted selects a PAC script.
      proxy.mode = ProxyMode::pacScript;
      const std::optional<ParsedUri> uri = pacUrl ? parseUri(pacUrl->text) : std::nullopt;
      if (uri && uri->hasAuthority && !uri->host.empty() &&
          (uri->scheme == "https" || uri->scheme == "http"))
        proxy.pacUrl = pacUrl->text;
      else
        fault = "noProxyPacUrl";
    }
    // A fault is filed under ProxyMode, and then no proxy setting is applied at all.
    if (fault)
      refuse(kProxyMode, *fault);
    else
      policy.proxy = proxy;
  }

  if (auto v = read(kSendInstallId)) policy.sendInstallId = v->number == 1;
  // A ring text that passed check but is none of the three names leaves the ring unset, with no
  // refusal recorded.
  if (auto v = read(kRolloutRingEntry)) policy.rolloutRing = parseRolloutRing(v->text);
  if (auto v = read(kAllowLogin)) policy.allowLoginToDetectedProxy = v->number == 1;
  return policy;
}

}  // namespace varnel2::launcher
