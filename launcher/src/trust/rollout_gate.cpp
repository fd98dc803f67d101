#include "trust/rollout_gate.h"

#include <algorithm>

#include "base/document_fields.h"
#include "base/launcher_json.h"
#include "base/update_paths.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

std::string recordPath(const UpdateLayout& layout) {
  return joinWindowsPath(layout.updaterDir(), kRolloutRecordName);
}

RolloutGate hold(UpdateCode code, std::string detail) {
  return {false, code, std::move(detail), std::nullopt};
}

}  // namespace

std::string formatRolloutRecord(const RolloutRecord& record) {
  return json::writeCompact(json::Value::object({
      {"schema", json::Value::integer(1)},
      {"version", json::Value::string(record.version)},
      {"sha256", json::Value::string(record.sha256)},
      {"sequence", json::Value::integer(record.sequence)},
      {"planPublishedAt", json::Value::integer(record.planPublishedAt)},
  }));
}

std::optional<RolloutRecord> parseRolloutRecord(std::string_view text) {
  try {
    const auto root = json::parse(text);
    if (!root || root->asObject() == nullptr) return std::nullopt;
    if (!integerField(*root, "schema", 1, 1).value) return std::nullopt;
    auto version = stringField(*root, "version");
    auto sha256 = stringField(*root, "sha256");
    auto sequence = integerField(*root, "sequence", 0, kMaxRolloutSequence);
    if (!version.value || !sha256.value || !sequence.value) return std::nullopt;
    // A reset record keeps no release; a kept release has a plan, so a sequence of 1 or more.
    if ((*sequence.value == 0) != version.value->empty()) return std::nullopt;
    // Records written before the publication time was kept have none.
    std::int64_t planPublishedAt = 0;
    if (root->presentMember("planPublishedAt")) {
      auto at = integerField(*root, "planPublishedAt", 0, kMaxDocumentTime);
      if (!at.value) return std::nullopt;
      planPublishedAt = *at.value;
    }
    return RolloutRecord{*version.value, *sha256.value, *sequence.value, planPublishedAt};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RolloutRecord> readRolloutRecord(UpdaterFs& fs, const UpdateLayout& layout) noexcept {
  try {
    if (auto bytes = fs.readCapped(recordPath(layout), kMaxRolloutRecordBytes))
      return parseRolloutRecord(*bytes);
  } catch (...) {
  }
  return std::nullopt;
}

void writeRolloutRecord(UpdaterFs& fs, const UpdateLayout& layout, const RolloutRecord& record) {
  fs.writeAtomic(recordPath(layout), formatRolloutRecord(record));
}

std::optional<RolloutRecord> rebasedRolloutRecord(const std::optional<RolloutRecord>& kept,
                                                  std::int64_t rotatedAt) {
  if (!kept) return std::nullopt;
  return RolloutRecord{"", "", 0, std::min(kept->planPublishedAt, rotatedAt)};
}

RolloutGate gateRollout(const RolloutLoad& load, const UpdateManifest& manifest,
                        const std::optional<RolloutRecord>& kept,
                        const std::optional<std::string>& installId,
                        const std::function<std::optional<RolloutRing>()>& ring, std::int64_t now,
                        bool belowMinimum) {
  if (belowMinimum) return {};
  const std::string version = manifest.version.toString();
  const bool keptForThis = kept && kept->version == version && kept->sha256 == manifest.sha256;

  // Which way a plan that cannot be used goes:
  // - A plan that is there but does not verify (altered, signed by another key or generation,
  //   made for another release or publication, malformed) holds the update. Holding is safe: the
  //   install keeps running the version it has, and whoever can alter the document could already
  //   hold updates back by breaking the manifest itself. Taking it as "no plan" instead would let
  //   anyone on the way turn a staged or halted rollout into one for everyone.
  // - No plan at all is the publisher's way of offering a release to everyone at once, and the
  //   document of every publisher before staging existed, so it is taken as that. Whoever strips
  //   the member can only bring forward a release the publisher signed for all installs; a halt
  //   this install has seen is kept (the record), and a bad release is stopped for everyone by
  //   revoking it, which the signed revocation list enforces whatever the plan says.
  // - Once a plan was accepted, though, a document without one is taken only when it was
  //   published after every document whose plan this install accepted: the publisher's tools
  //   sign a plan into every channel document, so an earlier one without a plan had it stripped
  //   (say a halted release's document, its halt removed). The publication time is signed.
  switch (load.kind) {
    case RolloutLoad::Kind::absent:
      if (keptForThis) return hold(UpdateCode::sigFail, "rollout:absent");
      if (kept && manifest.publishedAt <= kept->planPublishedAt)
        return hold(UpdateCode::sigFail, "rollout:stripped");
      return {};
    case RolloutLoad::Kind::refused:
      return hold(load.malformed ? UpdateCode::manifestMalformed : UpdateCode::sigFail,
                  load.detail.value_or("rollout:refused"));
    case RolloutLoad::Kind::plan: break;
  }
  const RolloutPlan& plan = *load.plan;
  if (keptForThis && plan.sequence < kept->sequence)
    return hold(UpdateCode::sigFail, "rollout:replayed");

  RolloutGate gate;
  const std::int64_t planPublishedAt =
      std::max(kept ? kept->planPublishedAt : 0, manifest.publishedAt);
  if (!keptForThis || plan.sequence > kept->sequence || planPublishedAt > kept->planPublishedAt)
    gate.record = RolloutRecord{version, manifest.sha256, plan.sequence, planPublishedAt};
  // Urgent plans need no ring; the registry is read only when the stages matter.
  const RolloutVerdict verdict =
      decideRollout(plan, installId, plan.urgent ? std::nullopt : ring(), now);
  if (!verdict.eligible) {
    gate.proceed = false;
    gate.code = UpdateCode::rolloutWait;
    gate.detail = verdict.detail;
  }
  return gate;
}

}  // namespace varnel2::launcher
