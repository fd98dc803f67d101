/*
 * Reads, signs and applies the rollout plan that the channel document carries beside a verified
 * manifest. loadRolloutPlan first checks the plan's form through readPlan and stagesDefect, then
 * its key generation, then its signatures over rolloutSigningMessage, which ties the plan to the
 * manifest's own signed values. decideRollout then turns a verified plan, the install's hash
 * position and its ring into a verdict. parseRolloutStages and formatRolloutStages handle the
 * human-written "Hh:P%" form, and stagesDefect holds it to the same rules as a plan read from
 * JSON.
 */
#include "trust/rollout_plan.h"

#include <algorithm>
#include <charconv>

#include "base/document_fields.h"
#include "trust/sha256.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

// The signing form "H:P" has no unit letters, unlike formatRolloutStages: stages {0,5},{24,25}
// give "0:5,24:25".
std::string stagesText(const std::vector<RolloutStage>& stages) {
  std::string text;
  for (const RolloutStage& stage : stages) {
    if (!text.empty()) text += ',';
    text += std::to_string(stage.afterHours) + ':' + std::to_string(stage.percent);
  }
  return text;
}

// The rules every list of stages keeps, whoever wrote it.
std::optional<std::string> stagesDefect(const std::vector<RolloutStage>& stages) {
  if (stages.empty()) return "stages:empty";
  if (stages.size() > kMaxRolloutStages) return "stages:tooMany";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const RolloutStage& s = stages[i];
    if (s.afterHours < 0 || s.afterHours > kMaxRolloutHours) return "stages:hoursOutOfRange";
    if (s.percent < 0 || s.percent > 100) return "stages:percentOutOfRange";
    // Equal hours count as not rising, so two stages may never share an hour, while two stages may
    // share a percent.
    if (i > 0 && s.afterHours <= stages[i - 1].afterHours) return "stages:hoursNotRising";
    if (i > 0 && s.percent < stages[i - 1].percent) return "stages:percentFalling";
  }
  return std::nullopt;
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refuses empty text, more than maxDigits characters, a leading sign and trailing characters, so
// hours above 9999 or percent above 999 never parse here.
std::optional<std::int64_t> digitsValue(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '+' ||
      text.front() == '-')
    return std::nullopt;
  return value;
}

RolloutLoad refused(std::string detail, bool malformed) {
  return {RolloutLoad::Kind::refused, std::nullopt, "rollout:" + detail, malformed};
}

// The plan's members, form only; the signature is checked after.
std::optional<std::string> readPlan(const json::Value& object, RolloutPlan& plan,
                                    std::int64_t& keyGeneration) {
  // The sequence starts at 1: only the reset record uses 0.
  auto sequence = integerField(object, "sequence", 1, kMaxRolloutSequence);
  if (!sequence.value) return sequence.detail;
  auto startsAt = integerField(object, "startsAt", 0, kMaxDocumentTime);
  if (!startsAt.value) return startsAt.detail;
  auto salt = stringField(object, "salt");
  if (!salt.value) return salt.detail;
  if (salt.value->size() != kRolloutSaltDigits || !isLowerHex(*salt.value)) return "salt:notHex32";
  const json::Value* urgent = object.presentMember("urgent");
  if (urgent == nullptr) return "urgent:absent";
  // Only a JSON boolean passes; a number or string here is "urgent:notBool".
  if (!urgent->asBool()) return "urgent:notBool";
  if (object.presentMember("heldPercent") != nullptr) {
    auto held = integerField(object, "heldPercent", 0, 100);
    if (!held.value) return held.detail;
    plan.heldPercent = *held.value;
  }
  const json::Value* stages = object.presentMember("stages");
  if (stages == nullptr) return "stages:absent";
  const json::Array* list = stages->asArray();
  if (list == nullptr) return "stages:notList";
  // Checked before reading the entries, so an oversized list is refused without building its
  // stages.
  if (list->size() > kMaxRolloutStages) return "stages:tooMany";
  for (const json::Value& entry : *list) {
    if (entry.asObject() == nullptr) return "stages:entryMalformed";
    auto hours = integerField(entry, "afterHours", 0, kMaxRolloutHours);
    auto percent = integerField(entry, "percent", 0, 100);
    // Any bad entry, not just a bad hour or percent, is reported the same way.
    if (!hours.value || !percent.value) return "stages:entryMalformed";
    plan.stages.push_back({*hours.value, *percent.value});
  }
  if (auto defect = stagesDefect(plan.stages)) return defect;
  // The generation is returned apart from the plan; it is checked against the trusted keys by the
  // caller.
  auto generation = integerField(object, "keyGeneration", 0, 1'000'000);
  if (!generation.value) return generation.detail;

  plan.sequence = *sequence.value;
  plan.startsAt = *startsAt.value;
  plan.salt = *salt.value;
  plan.urgent = *urgent->asBool();
  keyGeneration = *generation.value;
  return std::nullopt;
}

std::string percentText(std::int64_t percent) { return std::to_string(percent) + "%"; }

}  // namespace

json::Value RolloutPlan::toJson() const {
  json::Array list;
  for (const RolloutStage& stage : stages) {
    list.push_back(json::Value::object({{"afterHours", json::Value::integer(stage.afterHours)},
                                        {"percent", json::Value::integer(stage.percent)}}));
  }
  json::Object members{{"sequence", json::Value::integer(sequence)},
                       {"startsAt", json::Value::integer(startsAt)},
                       {"salt", json::Value::string(salt)},
                       {"urgent", json::Value::boolean(urgent)}};
  // heldPercent is written only for a halted plan, so an unhalted plan's JSON has no such member.
  if (heldPercent) members.push_back({"heldPercent", json::Value::integer(*heldPercent)});
  members.push_back({"stages", json::Value::array(std::move(list))});
  return json::Value::object(std::move(members));
}

std::string rolloutSigningMessage(const RolloutPlan& plan, const UpdateManifest& manifest,
                                  std::int64_t keyGeneration) {
  const std::string first = manifest.signingMessage();
  // The manifest's values without its own domain tag, so the message has one domain only.
  const std::string values = first.substr(std::min(first.size(), first.find('\n') + 1));
  std::string message(kRolloutSigningDomain);
  for (const std::string& line :
       {values, std::to_string(keyGeneration), std::to_string(plan.sequence),
        std::to_string(plan.startsAt), plan.salt, std::string(plan.urgent ? "1" : "0"),
        std::to_string(plan.heldPercent.value_or(-1)), stagesText(plan.stages)}) {
    message += '\n';
    message += line;
  }
  return message;
}

StagesParse parseRolloutStages(std::string_view text) {
  StagesParse result;
  std::size_t start = 0;
  // The <= makes empty text, or a trailing comma, yield one empty item, which fails the form check
  // below.
  while (start <= text.size()) {
    // With no further comma the item runs to the end; start then becomes size + 1 and ends the
    // loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0 || item[colon - 1] != 'h' ||
        item.back() != '%') {
      result.defect = "stage \"" + std::string(item) + "\" is not HOURSh:PERCENT%";
      result.stages.clear();
      return result;
    }
    const auto hours = digitsValue(item.substr(0, colon - 1), 4);
    // For "24h:25%" colon is 3, hours are "24" and percent is the text between the colon and the
    // final '%', "25".
    const auto percent = digitsValue(item.substr(colon + 1, item.size() - colon - 2), 3);
    if (!hours || !percent) {
      result.defect = "stage \"" + std::string(item) + "\" is not HOURSh:PERCENT% in whole numbers";
      result.stages.clear();
      return result;
    }
    result.stages.push_back({*hours, *percent});
    start = comma + 1;
  }
  // The stage rules are checked only once every item has parsed, and a defect clears all stages.
  if (auto defect = stagesDefect(result.stages)) {
    result.defect = "the stages break a rule (" + *defect + "): at most " +
                    std::to_string(kMaxRolloutStages) + ", hours from 0 to " +
                    std::to_string(kMaxRolloutHours) +
                    " rising, percent from 0 to 100 never falling";
    result.stages.clear();
  }
  return result;
}

std::string formatRolloutStages(const std::vector<RolloutStage>& stages) {
  std::string text;
  for (const RolloutStage& stage : stages) {
    if (!text.empty()) text += ',';
    text += std::to_string(stage.afterHours) + "h:" + percentText(stage.percent);
  }
  return text;
}

RolloutLoad loadRolloutPlan(const json::Value& channelRoot, const UpdateManifest& manifest,
                            const KeySet& keys) {
  try {
    const json::Value* member = channelRoot.presentMember(kRolloutMember);
    if (member == nullptr) return {};
    if (member->asObject() == nullptr) return refused("notObject", true);
    RolloutPlan plan;
    std::int64_t generation = 0;
    // On any form defect the partly filled plan is discarded.
    if (auto defect = readPlan(*member, plan, generation)) return refused(*defect, true);
    // Only the generation the install trusts now signs plans, as it seals documents.
    if (generation != keys.generation) return refused("keyGeneration:other", false);
    if (keys.keys.empty()) return refused("keysUnknown", false);
    if (auto bad = checkSetSignatures(member->presentMember("signatures"), keys,
                                      rolloutSigningMessage(plan, manifest, generation)))
      return refused(*bad, false);
    return {RolloutLoad::Kind::plan, std::move(plan), std::nullopt, false};
  } catch (...) {
    // Every exception is reported as a signature failure rather than a form defect.
    return refused("signatures:belowThreshold", false);
  }
}

std::uint32_t rolloutPosition(std::string_view salt, const std::optional<std::string>& installId) {
  if (!installId) return 0xFFFFFFFFu;
  Sha256 digest;
  digest.update(salt);
  digest.update(std::string_view(*installId));
  const std::string hex = digest.finishHex();
  std::uint32_t position = 0;
  // The first eight hex digits are the first four digest bytes, read in base 16 as a big-endian
  // 32-bit value.
  std::from_chars(hex.data(), hex.data() + 8, position, 16);
  return position;
}

bool insideShare(std::uint32_t position, std::int64_t percent) {
  // The bounds are checked first, so 100 percent takes every position, including 0xFFFFFFFF for an
  // install without an id.
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  // position / 2^32 < percent / 100, in integers.
  return static_cast<std::uint64_t>(position) * 100u < (static_cast<std::uint64_t>(percent) << 32u);
}

RolloutVerdict decideRollout(const RolloutPlan& plan, const std::optional<std::string>& installId,
                             std::optional<RolloutRing> ring, std::int64_t now) {
  if (plan.urgent) return {true, "urgent"};
  const RolloutRing in = ring.value_or(RolloutRing::broad);
  const std::uint32_t position = rolloutPosition(plan.salt, installId);
  const std::size_t count = plan.stages.size();
  // The stages reached by now: their hours are rising, so they are a prefix.
  std::size_t reached = 0;
  // With startsAt 1000 and stages at 0h and 24h, now 1000 reaches the first stage and now 87400
  // reaches the second.
  while (reached < count && plan.startsAt + plan.stages[reached].afterHours * 3600 <= now)
    ++reached;
  // Before the first stage's hour the share is 0, so only pilot installs qualify.
  const std::int64_t share = reached == 0 ? 0 : plan.stages[reached - 1].percent;
  std::string detail = std::string("ring=") + rolloutRingName(in) +
                       " stage=" + std::to_string(reached) + "/" + std::to_string(count);

  if (plan.heldPercent) {
    detail += " share=" + percentText(*plan.heldPercent) + " halted";
    // A halt freezes the share for pilot and broad alike and leaves late installs out, whatever
    // stage is reached.
    return {in != RolloutRing::late && insideShare(position, *plan.heldPercent), detail};
  }
  detail += " share=" + percentText(share);
  bool eligible = false;
  switch (in) {
    case RolloutRing::pilot: eligible = true; break;
    case RolloutRing::broad: eligible = insideShare(position, share); break;
    // A late install waits for every stage and then takes the last stage's share.
    case RolloutRing::late: eligible = reached == count && insideShare(position, share); break;
  }
  if (!eligible && reached < count) {
    // A late install is told the last stage's hour, others the first unreached stage. A waiting
    // install that has already reached all stages gets no next hour.
    const std::size_t next = in == RolloutRing::late ? count - 1 : reached;
    detail += " next=" + std::to_string(plan.stages[next].afterHours) + "h";
  }
  return {eligible, detail};
}

}  // namespace varnel2::launcher
