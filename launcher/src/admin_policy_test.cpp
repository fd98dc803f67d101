/*
 * Tests the launcher policy reader's scope precedence and value rules against an in-memory
 * PolicySource, so no registry is touched. Table-driven cases feed machine and user values to
 * policySwitchIsOn and to readAdminPolicy's rollout ring. A fake source records every read so that
 * names and scope order can be checked.
 */
#include "admin_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace varnel2::launcher {
namespace {

constexpr PolicyValue kAbsent{};
// Its number is ignored: an unreadable value decides as off whatever it holds.
constexpr PolicyValue kUnreadable{PolicyValue::Kind::unreadable, 0};
constexpr PolicyValue number(std::uint32_t n) { return {PolicyValue::Kind::number, n}; }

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
  // The failure message shows each scope as kind index and number, e.g. 1:2 for a number 2, since
  // PolicyValue has no printer.
  for (const auto& c : cases) {
    EXPECT_EQ(policySwitchIsOn(c.machine, c.user), c.on)
        << static_cast<int>(c.machine.kind) << ":" << c.machine.number << " "
        << static_cast<int>(c.user.kind) << ":" << c.user.number;
  }
}

// Policy values by scope and name; every read is recorded.
class FakePolicySource : public PolicySource {
 public:
  // Keyed by scope and exact name; a pair that was never set reads as absent, like a missing
  // registry value.
  std::map<std::pair<PolicyScope, std::string>, PolicyValue> values;
  // Every call, in order, including calls for names the test never set.
  std::vector<std::pair<PolicyScope, std::string>> reads;

  PolicyValue read(PolicyScope scope, const std::string& name) override {
    reads.emplace_back(scope, name);
    auto it = values.find({scope, name});
    return it == values.end() ? PolicyValue{} : it->second;
  }
};

TEST(AdminPolicy, LoginToDetectedProxyIsReadFromItsOwnValue) {
  FakePolicySource none;
  EXPECT_FALSE(readAdminPolicy(none).allowLoginToDetectedProxy);
  // Guards the range taken on the next line; readAdminPolicy reads the rollout ring afterwards, so
  // more reads follow these two.
  ASSERT_GE(none.reads.size(), 2u);
  EXPECT_EQ(std::vector(none.reads.begin(), none.reads.begin() + 2),
            (std::vector<std::pair<PolicyScope, std::string>>{
                {PolicyScope::machine, "AllowLoginToDetectedProxy"},
                {PolicyScope::user, "AllowLoginToDetectedProxy"}}));

  FakePolicySource user;
  user.values[{PolicyScope::user, "AllowLoginToDetectedProxy"}] = number(1);
  EXPECT_TRUE(readAdminPolicy(user).allowLoginToDetectedProxy);

  FakePolicySource otherName;
  // A similar but different name must not count: only the exact value name is read.
  otherName.values[{PolicyScope::machine, "AllowLogin"}] = number(1);
  EXPECT_FALSE(readAdminPolicy(otherName).allowLoginToDetectedProxy);
}

PolicyValue text(const char* value) {
  // The number stays 0, so only the kind and the text tell such a value apart.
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
    // A fresh source for each case keeps the values and reads of earlier cases out.
    FakePolicySource source;
    // Both scopes are stored even when absent; the fake returns the same absent value either way.
    source.values[{PolicyScope::machine, "RolloutRing"}] = c.machine;
    source.values[{PolicyScope::user, "RolloutRing"}] = c.user;
    EXPECT_EQ(readAdminPolicy(source).rolloutRing, c.ring)
        << c.machine.text << " / " << c.user.text;
  }
}

}  // namespace
}  // namespace varnel2::launcher
