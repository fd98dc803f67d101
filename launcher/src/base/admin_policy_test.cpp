/*
 * Tests the policy rules of admin_policy.h by feeding readAdminPolicy and the two scope helpers
 * values from an in-memory FakePolicySource instead of the registry. Each test sets values by
 * scope and name, reads a whole AdminPolicy, and compares it, or its `refused` list, with what is
 * expected. The fake also records every read, so tests can check the order and count of reads
 * against policyEntries(). Most table tests go through machinePolicy, which sets values only in
 * the machine scope and leaves every other name absent.
 */
#include "base/admin_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace varnel2::launcher {
namespace {

// The default PolicyValue is also what the fake returns for an unset name, so storing kAbsent
// under a key and leaving the key out read alike.
constexpr PolicyValue kAbsent{};
// Unreadable carries no number or text; it stands for a value that exists but cannot be taken.
constexpr PolicyValue kUnreadable{PolicyValue::Kind::unreadable, 0};
// constexpr so the case tables can build number values in place; the text is left empty.
constexpr PolicyValue number(std::uint32_t n) { return {PolicyValue::Kind::number, n}; }

// Besides the machine-first rule, number(2) and 0xffffffff show that a non-zero number is not
// enough: only exactly 1 turns a switch on.
TEST(AdminPolicy, SwitchIsOnlyOnForOneAndTheMachineDecidesFirst) {
  struct Case {
    PolicyValue machine, user;
    bool on;
  } cases[] = {
      {kAbsent, kAbsent, false},
      {number(1), kAbsent, true},
      {kAbsent, number(1), true},
      {number(0), kAbsent, false},
      {kAbsent, number(0), false},
      {number(2), kAbsent, false},
      {kAbsent, number(0xffffffffu), false},
      {kUnreadable, kAbsent, false},
      {kAbsent, kUnreadable, false},
      // The machine's value wins, whichever way it points; an unreadable one means off.
      {number(0), number(1), false},
      {number(1), number(0), true},
      {kUnreadable, number(1), false},
      {number(1), kUnreadable, true},
  };
  // The message prints each kind as its enum index next to its number, so a failing row can be
  // told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(policySwitchIsOn(c.machine, c.user), c.on)
        << static_cast<int>(c.machine.kind) << ":" << c.machine.number << " "
        << static_cast<int>(c.user.kind) << ":" << c.user.number;
  }
}

// Policy values by scope and name; every read is recorded.
class FakePolicySource : public PolicySource {
 public:
  // Keyed by scope and name together, so one name can hold different values in the two scopes; a
  // missing key reads as absent.
  std::map<std::pair<PolicyScope, std::string>, PolicyValue> values;
  // Every call in order, repeats included, so tests can assert that each value is read exactly
  // once and the machine's first.
  std::vector<std::pair<PolicyScope, std::string>> reads;

  // The read is recorded before the lookup, so reads of unset names are counted too.
  PolicyValue read(PolicyScope scope, const std::string& name) override {
    reads.emplace_back(scope, name);
    auto it = values.find({scope, name});
    return it == values.end() ? PolicyValue{} : it->second;
  }
};

// Checks that the value is read under its exact name in both scopes, and that only that name turns
// the setting on.
TEST(AdminPolicy, LoginToDetectedProxyIsReadFromItsOwnValue) {
  FakePolicySource none;
  EXPECT_FALSE(readAdminPolicy(none).allowLoginToDetectedProxy);
  // readAdminPolicy reads every table entry, so only this name's reads are kept; they must be
  // exactly one machine read followed by one user read.
  std::vector<std::pair<PolicyScope, std::string>> loginReads;
  for (const auto& read : none.reads)
    if (read.second == "AllowLoginToDetectedProxy") loginReads.push_back(read);
  EXPECT_EQ(loginReads, (std::vector<std::pair<PolicyScope, std::string>>{
                            {PolicyScope::machine, "AllowLoginToDetectedProxy"},
                            {PolicyScope::user, "AllowLoginToDetectedProxy"}}));

  FakePolicySource user;
  user.values[{PolicyScope::user, "AllowLoginToDetectedProxy"}] = number(1);
  EXPECT_TRUE(readAdminPolicy(user).allowLoginToDetectedProxy);

  // A shorter name that is a prefix of the real one must not count: names are matched whole.
  FakePolicySource otherName;
  otherName.values[{PolicyScope::machine, "AllowLogin"}] = number(1);
  EXPECT_FALSE(readAdminPolicy(otherName).allowLoginToDetectedProxy);
}

// Builds a text value with number left at 0, which is what the failure traces print for text
// cases.
PolicyValue text(const char* value) {
  PolicyValue v{PolicyValue::Kind::text, 0};
  v.text = value;
  return v;
}

TEST(AdminPolicy, RolloutRingIsOneOfThreeExactNamesAndTheMachineDecidesFirst) {
  struct Case {
    PolicyValue machine, user;
    std::optional<RolloutRing> ring;
  } cases[] = {
      {kAbsent, kAbsent, std::nullopt},
      {text("pilot"), kAbsent, RolloutRing::pilot},
      {kAbsent, text("late"), RolloutRing::late},
      {text("broad"), text("pilot"), RolloutRing::broad},
      // Only the exact names: no case folding, no spaces, no numbers.
      {text("Pilot"), kAbsent, std::nullopt},
      {text("pilot "), kAbsent, std::nullopt},
      {text(""), kAbsent, std::nullopt},
      {number(1), kAbsent, std::nullopt},
      // An unusable machine value is not replaced by the user's.
      {text("early"), text("pilot"), std::nullopt},
      {kUnreadable, text("pilot"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakePolicySource source;
    source.values[{PolicyScope::machine, "RolloutRing"}] = c.machine;
    // Both scopes are stored in every case, kAbsent included; since the fake returns kAbsent just
    // as for a missing key, no case needs its own setup.
    source.values[{PolicyScope::user, "RolloutRing"}] = c.user;
    EXPECT_EQ(readAdminPolicy(source).rolloutRing, c.ring)
        << c.machine.text << " / " << c.user.text;
  }
}

// One policy set in the machine's scope, the rest absent.
AdminPolicy machinePolicy(std::initializer_list<std::pair<const char*, PolicyValue>> values) {
  // A fresh source per call, so no value or read leaks from one case into the next.
  FakePolicySource source;
  for (const auto& [name, value] : values) source.values[{PolicyScope::machine, name}] = value;
  return readAdminPolicy(source);
}

// An empty source must give exactly the default AdminPolicy, with nothing refused.
TEST(AdminPolicy, NothingSetMeansUpdatesOnFromTheBuildServerWithTheInstallId) {
  FakePolicySource none;
  const AdminPolicy policy = readAdminPolicy(none);
  EXPECT_EQ(policy, AdminPolicy{});
  // Checked on its own because sendInstallId is the one field whose default is true, so comparing
  // with AdminPolicy{} alone would not show what "default" means here.
  EXPECT_TRUE(policy.sendInstallId);
  // Every value of the table is read, machine first, and nothing else.
  std::vector<std::pair<PolicyScope, std::string>> expected;
  // For each table entry in table order, the machine read and then the user read; comparing the
  // whole list also proves no name is read twice and nothing outside the table is read.
  for (const PolicyEntry& entry : policyEntries()) {
    expected.emplace_back(PolicyScope::machine, std::string(entry.name));
    expected.emplace_back(PolicyScope::user, std::string(entry.name));
  }
  EXPECT_EQ(none.reads, expected) << "each value once, the machine's first";
}

// Each value against its type and range: a valid value takes effect, an invalid one is refused
// with its reason and changes nothing.
TEST(AdminPolicy, EachValueIsTakenOnlyWithinItsTypeAndRange) {
  // The TargetVersionPrefix text with many components is also malformed, yet its expected reason
  // is tooLong, so the table's length bound is checked before the value's own check.
  struct Case {
    const char* name;
    PolicyValue value;
    std::optional<std::string> refusal;  // none: taken
  } cases[] = {
      {"DisableUpdates", number(1), std::nullopt},
      {"DisableUpdates", number(2), "range"},
      {"DisableUpdates", text("1"), "type"},
      {"DisableUpdates", kUnreadable, "type"},
      {"SendInstallId", number(0), std::nullopt},
      {"SendInstallId", number(7), "range"},
      {"AllowLoginToDetectedProxy", number(2), "range"},
      {"RolloutRing", text("early"), "range"},
      {"RolloutRing", number(1), "type"},
      {"ProxyMode", text("auto_detect"), "range"},
      {"TargetVersionPrefix", text("1.0."), std::nullopt},
      {"TargetVersionPrefix", text("1."), std::nullopt},
      {"TargetVersionPrefix", text("1.0.80"), std::nullopt},
      {"TargetVersionPrefix", text("1.0"), "malformed"},
      {"TargetVersionPrefix", text("1.0.80."), "malformed"},
      {"TargetVersionPrefix", text("01.0."), "malformed"},
      {"TargetVersionPrefix", text(""), "malformed"},
      {"TargetVersionPrefix", text("1.*"), "malformed"},
      {"TargetVersionPrefix", text("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0."), "tooLong"},
      {"TargetVersionPrefix", number(1), "type"},
      {"UpdateBaseUrl", text("https://mirror.example.org"), std::nullopt},
      {"UpdateBaseUrl", text("https://mirror.example.org:8443/"), std::nullopt},
      {"UpdateBaseUrl", text("http://mirror.example.org"), "scheme"},
      {"UpdateBaseUrl", text("https://mirror.example.org/varnel2"), "path"},
      {"UpdateBaseUrl", text("https://user@mirror.example.org"), "userinfo"},
      {"UpdateBaseUrl", text("https://mirror.example.org?x"), "query"},
      {"UpdateBaseUrl", text("https://mirror.example.org:99999"), "unparseable"},
      {"UpdateBaseUrl", text("https://mirror.example.org;x"), "characters"},
      {"UpdateBaseUrl", text("https://mirr\xc3\xb6r.example.org"), "characters"},
      {"UpdateBaseUrl", text("mirror.example.org"), "unparseable"},
  };
  // Each case sets a single machine value, so a refusal must be the only entry in `refused`.
  for (const auto& c : cases) {
    const AdminPolicy policy = machinePolicy({{c.name, c.value}});
    SCOPED_TRACE(std::string(c.name) + " " + c.value.text + " " + std::to_string(c.value.number));
    if (c.refusal) {
      EXPECT_EQ(policy.refused, (std::vector<PolicyRefusal>{{c.name, *c.refusal}}));
      // With the refusal list cleared, the rest must equal the default: an invalid value may leave
      // no partial effect.
      AdminPolicy unchanged = policy;
      unchanged.refused.clear();
      EXPECT_EQ(unchanged, AdminPolicy{});
    } else {
      EXPECT_TRUE(policy.refused.empty());
      // A valid value must change something, which catches a value that is parsed and accepted but
      // then dropped.
      EXPECT_NE(policy, AdminPolicy{}) << "a valid value that changed nothing";
    }
  }
}

// The mirror URL keeps the host's letter case as written while its single trailing "/" is dropped.
TEST(AdminPolicy, ValuesTakeTheirMeaning) {
  EXPECT_TRUE(machinePolicy({{"DisableUpdates", number(1)}}).updatesDisabled);
  EXPECT_FALSE(machinePolicy({{"SendInstallId", number(0)}}).sendInstallId);
  EXPECT_EQ(machinePolicy({{"TargetVersionPrefix", text("1.0.")}}).targetVersionPrefix, "1.0.");
  EXPECT_EQ(
      machinePolicy({{"UpdateBaseUrl", text("https://Mirror.example.org:8443/")}}).updateBaseUrl,
      "https://Mirror.example.org:8443");

  // The user's value counts only where the machine has none, as for the other values.
  FakePolicySource both;
  // The machine's 0 is a value, so it decides and shuts out the user's 1; SendInstallId has no
  // machine value, so the user's 0 applies.
  both.values[{PolicyScope::machine, "DisableUpdates"}] = number(0);
  both.values[{PolicyScope::user, "DisableUpdates"}] = number(1);
  both.values[{PolicyScope::user, "SendInstallId"}] = number(0);
  const AdminPolicy policy = readAdminPolicy(both);
  EXPECT_FALSE(policy.updatesDisabled);
  EXPECT_FALSE(policy.sendInstallId);
}

// ProxyMode, ProxyServer and ProxyPacUrl are judged together: a mode missing a usable server or
// script address is refused as a whole and `proxy` stays empty.
TEST(AdminPolicy, TheProxySettingsApplyWholeOrNotAtAll) {
  struct Case {
    PolicyValue mode, server, pac;
    std::optional<ProxyPolicy> proxy;
    std::vector<PolicyRefusal> refused;
  } cases[] = {
      {text("direct"), kAbsent, kAbsent, ProxyPolicy{ProxyMode::direct, "", ""}, {}},
      {text("system"), kAbsent, kAbsent, ProxyPolicy{ProxyMode::system, "", ""}, {}},
      {text("fixed_servers"),
       text("proxy.example.org:3128"),
       kAbsent,
       ProxyPolicy{ProxyMode::fixedServers, "proxy.example.org:3128", ""},
       {}},
      {text("pac_script"),
       kAbsent,
       text("http://wpad.example.org/proxy.pac"),
       ProxyPolicy{ProxyMode::pacScript, "", "http://wpad.example.org/proxy.pac"},
       {}},
      // A mode without what it needs is refused whole: the usual choice stays.
      {text("fixed_servers"), kAbsent, kAbsent, std::nullopt, {{"ProxyMode", "noProxyServer"}}},
      {text("fixed_servers"),
       text("socks=s:1080"),
       kAbsent,
       std::nullopt,
       {{"ProxyMode", "noProxyServer"}}},
      {text("fixed_servers"),
       number(1),
       kAbsent,
       std::nullopt,
       {{"ProxyServer", "type"}, {"ProxyMode", "noProxyServer"}}},
      {text("pac_script"),
       kAbsent,
       text("file:///c:/proxy.pac"),
       std::nullopt,
       {{"ProxyMode", "noProxyPacUrl"}}},
      // A server or script address without a mode does nothing.
      {kAbsent, text("proxy.example.org:3128"), text("http://wpad/proxy.pac"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // All three names are set in every case, with kAbsent standing for an unset one.
    const AdminPolicy policy =
        machinePolicy({{"ProxyMode", c.mode}, {"ProxyServer", c.server}, {"ProxyPacUrl", c.pac}});
    SCOPED_TRACE(c.mode.text + " " + c.server.text + " " + c.pac.text);
    EXPECT_EQ(policy.proxy, c.proxy);
    // The list is compared whole and in order: a ProxyServer of the wrong type is refused for
    // itself first, then the mode for lacking a server; "socks=s:1080" passes the type check but
    // still leaves the mode without a server.
    EXPECT_EQ(policy.refused, c.refused);
  }
}

// A prefix ending in a dot admits any version starting with it; one without a trailing dot is an
// exact version.
TEST(AdminPolicy, TargetVersionPrefixMatchesWholeComponents) {
  EXPECT_TRUE(versionMatchesTargetPrefix("1.0.80", "1.0."));
  EXPECT_TRUE(versionMatchesTargetPrefix("1.0.80", "1.0.80"));
  EXPECT_TRUE(versionMatchesTargetPrefix("1.7.0", "1."));
  EXPECT_FALSE(versionMatchesTargetPrefix("1.1.0", "1.0."));
  EXPECT_FALSE(versionMatchesTargetPrefix("1.0.81", "1.0.80"));
  // "1.0.800" begins with "1.0.80" but is refused, because a prefix without a trailing dot must
  // match the whole text.
  EXPECT_FALSE(versionMatchesTargetPrefix("1.0.800", "1.0.80"));
  EXPECT_FALSE(versionMatchesTargetPrefix("11.0.0", "1."));
}

}  // namespace
}  // namespace varnel2::launcher
