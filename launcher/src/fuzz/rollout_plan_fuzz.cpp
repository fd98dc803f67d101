// The rollout plan of a channel document and the stages text on arbitrary input: never crashes,
// a plan it accepts keeps the stage rules, and the stages text reads back as it was written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text_utf.h"
#include "fuzz/fuzz_support.h"
#include "signed_document_test_keys.h"
#include "trust/rollout_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  using fuzz::require;
  const std::string text =
      decodeUtf8Replacing(std::string_view(reinterpret_cast<const char*>(data), size));

  const StagesParse stages = parseRolloutStages(text);
  if (!stages.defect) {
    const StagesParse again = parseRolloutStages(formatRolloutStages(stages.stages));
    require(!again.defect && again.stages == stages.stages);
  }

  const std::optional<json::Value> root = json::parse(text);
  if (!root) return 0;
  const UpdateManifest manifest{
      *AppVersion::parse("1.0.80"), "https://localhost/varnel2/updates/payload-1.0.80.zip",
      std::string(64, 'a'),         100,
      *AppVersion::parse("1.0.70"), 1765000000};
  const KeySet keys = builtInKeySet(std::string(test_support::kTestPublicKey));
  const RolloutLoad load = loadRolloutPlan(*root, manifest, keys);
  require((load.kind == RolloutLoad::Kind::plan) == load.plan.has_value());
  require((load.kind == RolloutLoad::Kind::refused) == load.detail.has_value());
  if (!load.plan) return 0;
  const RolloutPlan& plan = *load.plan;
  require(!plan.stages.empty() && plan.stages.size() <= kMaxRolloutStages);
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    require(plan.stages[i].percent >= 0 && plan.stages[i].percent <= 100);
    if (i > 0) {
      require(plan.stages[i - 1].afterHours < plan.stages[i].afterHours);
      require(plan.stages[i - 1].percent <= plan.stages[i].percent);
    }
  }
  for (const auto ring : {RolloutRing::pilot, RolloutRing::broad, RolloutRing::late})
    (void)decideRollout(plan, std::string(32, '0'), ring, 1765003600);
  return 0;
}
