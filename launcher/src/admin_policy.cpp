/*
 * Turns registry policy values from a PolicySource into an AdminPolicy. The two scope helpers let
 * the machine's value decide whenever it is not absent, and otherwise the user's value decides.
 * Rollout ring text is compared against the names rolloutRingName returns, so parsing and naming
 * stay in step.
 */
#include "admin_policy.h"

namespace varnel2::launcher {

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
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return "broad";
}

AdminPolicy readAdminPolicy(PolicySource& source) {
  AdminPolicy policy;
  // Separate statements fix this order, machine then user, which the tests check as the first two
  // reads.
  PolicyValue machine = source.read(PolicyScope::machine, kAllowLoginToDetectedProxy);
  PolicyValue user = source.read(PolicyScope::user, kAllowLoginToDetectedProxy);
  policy.allowLoginToDetectedProxy = policySwitchIsOn(machine, user);
  if (auto ring = policyText(source.read(PolicyScope::machine, kRolloutRing),
                             source.read(PolicyScope::user, kRolloutRing)))
    policy.rolloutRing = parseRolloutRing(*ring);
  return policy;
}

}  // namespace varnel2::launcher
