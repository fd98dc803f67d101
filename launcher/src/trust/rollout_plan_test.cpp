/*
 * Exercises staged rollout from the position of one install up to the gate. rolloutPosition maps a
 * salted install id to a 32-bit position, and insideShare and decideRollout turn a plan, an id, a
 * ring and a clock into a verdict with a detail text. parseRolloutStages and formatRolloutStages
 * read and write the stage list. loadRolloutPlan verifies a plan embedded in a signed channel
 * document. gateRollout weighs such a load against the kept RolloutRecord to refuse replayed or
 * stripped plans and to say what to record. Each case table runs through one loop, with the case
 * name attached to every expectation.
 */
#include "trust/rollout_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "signed_documents.h"
#include "transaction_test_support.h"
#include "trust/rollout_gate.h"

namespace varnel2::launcher {
namespace {

using test_support::kTxnPayloadUrl;
using test_support::kTxnPublicKey;
using test_support::numberedKey;
using test_support::publicKeyText;
using test_support::testKey;

// The plan's start in seconds. Each case sets its clock as kStart plus a count of hours times
// kHour.
constexpr std::int64_t kStart = 1765000000;
constexpr std::int64_t kHour = 3600;
// Thirty-two hex digits. Changing one of them to a non-hex character gives "rollout:salt:notHex32"
// further down.
const std::string kSalt = "00112233445566778899aabbccddeeff";
// Install ids whose positions under kSalt lie at about 1.6 %, 15.4 %, 49.5 % and 97.3 % of the
// range (worked out apart from this code): they pin the hash every install in the field uses.
const std::string kAt2 = "00000000000000128a8043bceaba8a76";
const std::string kAt15 = "0000000000000008a708a824f612c926";
const std::string kAt50 = "00000000000000146526b0e96899feb5";
const std::string kAt97 = "000000000000001011a25cd6ed909a22";

// Sequence 1, starting at kStart, not urgent and not held, with 5 % from hour 0, 25 % from hour 24
// and 100 % from hour 72.
RolloutPlan stagedPlan() {
  return RolloutPlan{1, kStart, kSalt, false, std::nullopt, {{0, 5}, {24, 25}, {72, 100}}};
}

TEST(RolloutPlan, PositionsOfKnownInstallIds) {
  // 0x03fe55f7 / 2^32 is about 0.0156, which is why this id counts as inside a 5 % share.
  EXPECT_EQ(rolloutPosition(kSalt, kAt2), 0x03fe55f7u);
  EXPECT_NEAR(rolloutPosition(kSalt, kAt15) / 4294967296.0, 0.1542, 0.0001);
  // A missing id takes the top position, so only a 100 % share can include it. The checks below
  // show 0xFFFFFFFF is inside 100 but not 99, and a 0 % share admits even position 0.
  EXPECT_EQ(rolloutPosition(kSalt, std::nullopt), 0xFFFFFFFFu);
  EXPECT_TRUE(insideShare(0xFFFFFFFFu, 100));
  EXPECT_FALSE(insideShare(0xFFFFFFFFu, 99));
  EXPECT_FALSE(insideShare(0, 0));
  EXPECT_TRUE(insideShare(0, 1));
}

TEST(RolloutPlan, EligibilityOverIdsTimesRingsAndPlans) {
  RolloutPlan halted = stagedPlan();
  halted.sequence = 2;
  // A held share of 25 % overrides the stages. At hour 100 the detail still shows stage 3/3, but
  // the share is 25 % and "halted" is appended.
  halted.heldPercent = 25;
  RolloutPlan urgent = stagedPlan();
  // Urgent makes any id, ring and time eligible, with the bare detail "urgent".
  urgent.urgent = true;
  RolloutPlan later = stagedPlan();  // nothing before hour 6
  // Before hour 6 this plan reports stage 0/2 with a 0 % share.
  later.stages = {{6, 10}, {48, 50}};
  struct Case {
    const char* name;
    // A reference: every plan the table names is a local declared before the table, so none
    // dangles.
    const RolloutPlan& plan;
    std::optional<std::string> id;
    std::optional<RolloutRing> ring;
    std::int64_t hours;
    bool eligible;
    std::string detail;
  };
  const RolloutPlan staged = stagedPlan();
  // A missing ring is reported as broad. Broad is eligible once its position is inside the current
  // share, and otherwise names the next stage's hour. For example, kAt15 (15.4 %) is outside 5 %
  // at hour 1 but inside 25 % at hour 24. Pilot is eligible at once, even before the first stage.
  // Late waits for the last stage and then needs it to be 100 %; below 100 % it gets no "next=". A
  // halt refuses late even inside the share, and refuses pilot outside it.
  const std::vector<Case> cases = {
      {"first stage, inside", staged, kAt2, std::nullopt, 0, true, "ring=broad stage=1/3 share=5%"},
      {"first stage, outside", staged, kAt15, RolloutRing::broad, 1, false,
       "ring=broad stage=1/3 share=5% next=24h"},
      {"second stage", staged, kAt15, RolloutRing::broad, 24, true,
       "ring=broad stage=2/3 share=25%"},
      {"second stage, outside", staged, kAt50, std::nullopt, 71, false,
       "ring=broad stage=2/3 share=25% next=72h"},
      {"last stage", staged, kAt97, std::nullopt, 72, true, "ring=broad stage=3/3 share=100%"},
      {"no install id waits for 100 %", staged, std::nullopt, std::nullopt, 71, false,
       "ring=broad stage=2/3 share=25% next=72h"},
      {"no install id at 100 %", staged, std::nullopt, std::nullopt, 72, true,
       "ring=broad stage=3/3 share=100%"},
      {"pilot at once", staged, kAt97, RolloutRing::pilot, 0, true,
       "ring=pilot stage=1/3 share=5%"},
      {"pilot before the first stage", later, kAt97, RolloutRing::pilot, 0, true,
       "ring=pilot stage=0/2 share=0%"},
      {"before the first stage", later, kAt2, std::nullopt, 5, false,
       "ring=broad stage=0/2 share=0% next=6h"},
      {"late inside the share waits", staged, kAt2, RolloutRing::late, 24, false,
       "ring=late stage=2/3 share=25% next=72h"},
      {"late at the last stage", staged, kAt97, RolloutRing::late, 72, true,
       "ring=late stage=3/3 share=100%"},
      {"late at a last stage below 100 %", later, kAt97, RolloutRing::late, 48, false,
       "ring=late stage=2/2 share=50%"},
      {"halted, inside the held share", halted, kAt15, std::nullopt, 100, true,
       "ring=broad stage=3/3 share=25% halted"},
      {"halted, outside the held share", halted, kAt50, std::nullopt, 100, false,
       "ring=broad stage=3/3 share=25% halted"},
      {"halted stops pilots outside the share", halted, kAt50, RolloutRing::pilot, 0, false,
       "ring=pilot stage=1/3 share=25% halted"},
      {"halted stops late", halted, kAt2, RolloutRing::late, 100, false,
       "ring=late stage=3/3 share=25% halted"},
      {"urgent skips the stages", urgent, std::nullopt, RolloutRing::late, 0, true, "urgent"},
  };
  for (const Case& c : cases) {
    // For example, 71 hours is one hour before the 72h stage, where broad ids outside 25 % still
    // wait.
    const RolloutVerdict verdict = decideRollout(c.plan, c.id, c.ring, kStart + c.hours * kHour);
    EXPECT_EQ(verdict.eligible, c.eligible) << c.name;
    EXPECT_EQ(verdict.detail, c.detail) << c.name;
  }
}

// The share of a fleet eligible at each stage is the plan's, within 1 %.
TEST(RolloutPlan, ShareOfRandomIdsFollowsEachStage) {
  RolloutPlan plan = stagedPlan();
  // Five stages, each checked at the hour it begins.
  plan.stages = {{0, 1}, {12, 5}, {24, 20}, {48, 50}, {72, 100}};
  // A fixed seed, so the same 100000 ids are drawn on every run.
  std::mt19937_64 random(26);
  std::vector<std::string> ids;
  for (int i = 0; i < 100000; ++i) {
    char text[33];
    // Two 64-bit draws printed as 32 lower-case hex digits, the same form as the install ids
    // above.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    ids.emplace_back(text);
  }
  for (const RolloutStage& stage : plan.stages) {
    const std::int64_t now = kStart + stage.afterHours * kHour;
    int eligible = 0;
    for (const std::string& id : ids)
      eligible += decideRollout(plan, id, std::nullopt, now).eligible ? 1 : 0;
    // 100000 ids means 1000 per percent, so 5012 eligible gives 5.012 against a 5 % stage, within
    // 1 point.
    EXPECT_NEAR(eligible / 1000.0, static_cast<double>(stage.percent), 1.0)
        << "stage " << stage.afterHours << "h";
  }
}

TEST(RolloutPlan, StagesTextRoundTripsAndDefectsAreNamed) {
  // The syntax is "<hours>h:<percent>%" joined by commas.
  const StagesParse good = parseRolloutStages("0h:5%,24h:25%,72h:100%");
  ASSERT_FALSE(good.defect);
  EXPECT_EQ(good.stages, (std::vector<RolloutStage>{{0, 5}, {24, 25}, {72, 100}}));
  EXPECT_EQ(formatRolloutStages(good.stages), "0h:5%,24h:25%,72h:100%");
  // Refused inputs: empty text, a missing "h" or ":" or "%", a negative percent or one over 100,
  // hours that fall or repeat (hours must strictly rise), a falling percent, 9000 hours, a
  // trailing comma, empty hours, hex, and a leading plus. Every refusal leaves the stage list
  // empty.
  for (const char* bad :
       {"", "5%", "0h5%", "0:5%", "0h:5", "0h:-5%", "0h:101%", "24h:5%,0h:25%", "0h:50%,24h:25%",
        "0h:5%,0h:25%", "9000h:5%", "0h:5%,", "h:5%", "0x1h:5%", "+1h:5%"}) {
    const StagesParse parsed = parseRolloutStages(bad);
    EXPECT_TRUE(parsed.defect) << bad;
    EXPECT_TRUE(parsed.stages.empty()) << bad;
  }
}

// Only the version and the publication time vary. The digest member is 64 'a' characters, and
// later cases copy it as m.sha256.
UpdateManifest manifestFor(const char* version, std::int64_t publishedAt = kStart) {
  return UpdateManifest{*AppVersion::parse(version),  kTxnPayloadUrl, std::string(64, 'a'), 100,
                        *AppVersion::parse("1.0.70"), publishedAt};
}

// The channel document of `signedFor` with `plan` signed by `key`, read as if it served `served`.
RolloutLoad loadSigned(const RolloutPlan& plan, const UpdateManifest& signedFor,
                       const UpdateManifest& served, const publish::PrivateKey& key,
                       const KeySet& trusted, std::int64_t generation = 0) {
  const publish::SignedDocument channel = publish::signedManifestDocument(signedFor, testKey());
  // The plan is bound to signedFor but loaded against served. A mismatch in version or publication
  // time shows whether the plan's signature covers the manifest it travels with.
  const publish::SignedDocument withPlan =
      publish::withRolloutPlan(*channel.text, signedFor, plan, {generation, {&key}, 0});
  // A failed signing is reported with its error, and loading then parses "{}" instead of
  // dereferencing nothing.
  EXPECT_TRUE(withPlan.text) << withPlan.error.value_or("");
  return loadRolloutPlan(*json::parse(withPlan.text.value_or("{}")), served, trusted);
}

TEST(RolloutPlan, OnlyAPlanSignedForThisManifestByTheTrustedGenerationVerifies) {
  const KeySet builtIn = builtInKeySet(kTxnPublicKey);
  const UpdateManifest m = manifestFor("1.0.80");
  const publish::PrivateKey other = numberedKey(7);

  // The plan that comes back must equal the signed one member for member.
  const RolloutLoad good = loadSigned(stagedPlan(), m, m, testKey(), builtIn);
  ASSERT_EQ(good.kind, RolloutLoad::Kind::plan) << good.detail.value_or("");
  EXPECT_EQ(*good.plan, stagedPlan());

  struct Case {
    const char* name;
    RolloutLoad load;
    std::string detail;
  };
  // Another key, version or publication time all end at the signature threshold. A trusted set at
  // generation 1 refuses a plan signed under generation 0 as keyGeneration:other. A generation-1
  // set with no keys refuses a generation-1 plan as keysUnknown.
  const std::vector<Case> cases = {
      {"another key", loadSigned(stagedPlan(), m, m, other, builtIn),
       "rollout:signatures:belowThreshold"},
      {"another version", loadSigned(stagedPlan(), manifestFor("1.0.81"), m, testKey(), builtIn),
       "rollout:signatures:belowThreshold"},
      {"another publication",
       loadSigned(stagedPlan(), manifestFor("1.0.80", kStart - 1), m, testKey(), builtIn),
       "rollout:signatures:belowThreshold"},
      {"a retired generation",
       loadSigned(stagedPlan(), m, m, testKey(), KeySet{1, {publicKeyText(other)}, 1, 0}),
       "rollout:keyGeneration:other"},
      {"the keys of the generation lost",
       loadSigned(stagedPlan(), m, m, testKey(), KeySet{1, {}, 1, 0}, 1), "rollout:keysUnknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.load.kind, RolloutLoad::Kind::refused) << c.name;
    // These are refusals of trust, not of form. The gate maps malformed refusals to
    // manifestMalformed and the others to sigFail.
    EXPECT_FALSE(c.load.malformed) << c.name;
    EXPECT_EQ(c.load.detail, c.detail) << c.name;
  }
}

TEST(RolloutPlan, AlteredOrMalformedPlansAreRefused) {
  const KeySet builtIn = builtInKeySet(kTxnPublicKey);
  const UpdateManifest m = manifestFor("1.0.80");
  const publish::PrivateKey key = testKey();
  const std::string channel = *publish::signedManifestDocument(m, key).text;
  // The replacements below depend on the compact text this produces, with no spaces. For example,
  // "\"percent\":5}" matches only the first stage's closing member.
  const std::string text = *publish::withRolloutPlan(channel, m, stagedPlan(), {0, {&key}, 0}).text;
  struct Case {
    const char* from;
    const char* to;
    std::string detail;
    bool malformed;
  };
  // Editing a signed member gives belowThreshold. A form defect takes priority even though the
  // edit also breaks the signature, and it sets malformed. Setting the second stage's hours to 0
  // repeats hour 0, and setting its percent to 2 falls below the first stage's 5.
  const std::vector<Case> cases = {
      {"\"percent\":5}", "\"percent\":20}", "rollout:signatures:belowThreshold", false},
      {"\"urgent\":false", "\"urgent\":true", "rollout:signatures:belowThreshold", false},
      {"\"sequence\":1", "\"sequence\":9", "rollout:signatures:belowThreshold", false},
      {"\"urgent\":false", "\"urgent\":false,\"heldPercent\":5",
       "rollout:signatures:belowThreshold", false},
      {"\"urgent\":false", "\"urgent\":0", "rollout:urgent:notBool", true},
      {"\"salt\":\"00", "\"salt\":\"0G", "rollout:salt:notHex32", true},
      {"\"sequence\":1", "\"sequence\":0", "rollout:sequence:outOfRange", true},
      {"\"afterHours\":24", "\"afterHours\":0", "rollout:stages:hoursNotRising", true},
      {"\"percent\":25", "\"percent\":2", "rollout:stages:percentFalling", true},
      {"\"urgent\":false", "\"urgent\":false,\"heldPercent\":101", "rollout:heldPercent:outOfRange",
       true},
      {"\"keyGeneration\":0", "\"keyGeneration\":\"0\"", "rollout:keyGeneration:notInt", true},
      {"\"rollout\":{", "\"rollout\":[{", "rollout:notObject", true},
  };
  for (const Case& c : cases) {
    std::string altered = text;
    const std::size_t at = altered.find(c.from);
    // The pattern must be found, or the case would test the unaltered text.
    ASSERT_NE(at, std::string::npos) << c.from;
    altered.replace(at, std::strlen(c.from), c.to);
    // Only the case that wraps the plan in an array needs its bracket closed.
    if (std::string_view(c.to).starts_with("\"rollout\":[")) {
      altered.insert(altered.rfind('}'), "]");  // close the array around the plan
    }
    const auto root = json::parse(altered);
    ASSERT_TRUE(root) << altered;
    const RolloutLoad load = loadRolloutPlan(*root, m, builtIn);
    EXPECT_EQ(load.kind, RolloutLoad::Kind::refused) << c.to;
    EXPECT_EQ(load.detail, c.detail) << c.to;
    EXPECT_EQ(load.malformed, c.malformed) << c.to;
  }
  // A channel document without a plan is absent, not refused.
  EXPECT_EQ(loadRolloutPlan(*json::parse(channel), m, builtIn).kind, RolloutLoad::Kind::absent);
}

TEST(RolloutRecord, RoundTripsAndRefusesDefects) {
  // The empty record, with sequence 0, round-trips, while text with a version and sequence 0, or
  // with an empty version and sequence 1, is refused.
  for (const RolloutRecord& record :
       {RolloutRecord{"1.0.80", std::string(64, 'a'), 3, kStart}, RolloutRecord{"", "", 0, kStart}})
    EXPECT_EQ(parseRolloutRecord(formatRolloutRecord(record)), record);
  // A record written before the publication time was kept.
  EXPECT_EQ(
      parseRolloutRecord("{\"schema\":1,\"version\":\"1.0.80\",\"sha256\":\"a\",\"sequence\":2}"),
      (RolloutRecord{"1.0.80", "a", 2, 0}));
  // Refused: empty text, a non-object, schema 2, a negative planPublishedAt, and a missing
  // version.
  for (const char* bad :
       {"", "[]", "{\"schema\":2,\"version\":\"1.0.80\",\"sha256\":\"a\",\"sequence\":1}",
        "{\"schema\":1,\"version\":\"1.0.80\",\"sha256\":\"a\",\"sequence\":0}",
        "{\"schema\":1,\"version\":\"\",\"sha256\":\"\",\"sequence\":1}",
        "{\"schema\":1,\"version\":\"1.0.80\",\"sha256\":\"a\",\"sequence\":1,\"planPublishedAt\":-"
        "1}",
        "{\"schema\":1,\"sha256\":\"a\",\"sequence\":1}"})
    EXPECT_FALSE(parseRolloutRecord(bad)) << bad;
}

// A new key generation forgets the release and sequence (a plan a stolen retired key signed with a
// high sequence would refuse every real one) and keeps the plans' time no later than the rotation.
TEST(RolloutRecord, ANewKeyGenerationResetsTheRecord) {
  const RolloutRecord kept{"1.0.80", std::string(64, 'a'), 999, kStart};
  // The release and sequence are cleared, and the time becomes the earlier of the kept time and
  // the rotation time: kStart is kept against kStart + 60, and kStart - 60 replaces kStart.
  EXPECT_EQ(rebasedRolloutRecord(kept, kStart + 60), (RolloutRecord{"", "", 0, kStart}));
  EXPECT_EQ(rebasedRolloutRecord(kept, kStart - 60), (RolloutRecord{"", "", 0, kStart - 60}));
  EXPECT_EQ(rebasedRolloutRecord(std::nullopt, kStart), std::nullopt);
  // After the reset the new keys' first plan is followed and recorded.
  const UpdateManifest m = manifestFor("1.0.80", kStart + 120);
  // The arguments are the load, the manifest, the kept record, the install id, a ring reader, the
  // clock and the below-minimum flag. With 999 still kept, this sequence-1 plan would be a replay.
  const RolloutGate gate = gateRollout(
      RolloutLoad{RolloutLoad::Kind::plan,
                  RolloutPlan{1, kStart, kSalt, true, std::nullopt, {{0, 100}}}, std::nullopt,
                  false},
      m, rebasedRolloutRecord(kept, kStart + 60), kAt97, [] { return std::nullopt; }, kStart + 120,
      false);
  EXPECT_TRUE(gate.proceed);
  // The new record takes the plan's sequence and the manifest's publication time.
  EXPECT_EQ(gate.record, (RolloutRecord{"1.0.80", m.sha256, 1, kStart + 120}));
}

TEST(RolloutGate, KeptSequenceRefusesReplayAndStrippingAndRecordsNewerPlans) {
  const UpdateManifest m = manifestFor("1.0.80");
  const RolloutRecord keptTwo{"1.0.80", m.sha256, 2};
  const RolloutRecord keptOther{"1.0.79", m.sha256, 5};
  // Another release's plan, in a document published after this one / before it.
  const RolloutRecord keptOtherLater{"1.0.81", m.sha256, 1, kStart + 1};
  const RolloutRecord keptOtherEarlier{"1.0.79", m.sha256, 1, kStart - 1};
  // Counts reads of the ring. The pilot ring is what lets kAt97, at 97 %, proceed at kStart under
  // the 5 % stage.
  int ringReads = 0;
  const auto ring = [&] {
    ++ringReads;
    return std::optional<RolloutRing>(RolloutRing::pilot);
  };
  RolloutPlan one = stagedPlan();
  RolloutPlan three = stagedPlan();
  three.sequence = 3;
  const RolloutLoad absent;
  const auto planLoad = [](const RolloutPlan& p) {
    return RolloutLoad{RolloutLoad::Kind::plan, p, std::nullopt, false};
  };
  const RolloutLoad refusedSig{RolloutLoad::Kind::refused, std::nullopt,
                               "rollout:signatures:belowThreshold", false};
  const RolloutLoad refusedForm{RolloutLoad::Kind::refused, std::nullopt, "rollout:salt:notHex32",
                                true};
  struct Case {
    const char* name;
    RolloutLoad load;
    std::optional<RolloutRecord> kept;
    bool belowMinimum;
    bool proceed;
    std::optional<UpdateCode> code;
    std::optional<std::string> detail;
    std::optional<RolloutRecord> record;
  };
  // With no plan, a kept record of the same release gives "rollout:absent". A kept record of
  // another release at or after this publication gives "rollout:stripped", and an earlier one
  // proceeds. A lower sequence is a replay. A higher sequence, or the same one in a later
  // publication, is recorded. A first plan of a release records the later of the two times. Below
  // the minimum, the gate proceeds without checking or recording.
  const std::vector<Case> cases = {
      {"no plan, none seen", absent, keptOther, false, true, std::nullopt, std::nullopt,
       std::nullopt},
      {"plan stripped after one was seen", absent, keptTwo, false, false, UpdateCode::sigFail,
       "rollout:absent", std::nullopt},
      {"no plan, published before a plan seen", absent, keptOtherLater, false, false,
       UpdateCode::sigFail, "rollout:stripped", std::nullopt},
      {"no plan, published with a plan seen", absent, RolloutRecord{"1.0.81", m.sha256, 1, kStart},
       false, false, UpdateCode::sigFail, "rollout:stripped", std::nullopt},
      {"no plan, published after every plan seen", absent, keptOtherEarlier, false, true,
       std::nullopt, std::nullopt, std::nullopt},
      {"older plan replayed", planLoad(one), keptTwo, false, false, UpdateCode::sigFail,
       "rollout:replayed", std::nullopt},
      {"newer plan kept", planLoad(three), keptTwo, false, true, std::nullopt, std::nullopt,
       RolloutRecord{"1.0.80", m.sha256, 3, kStart}},
      {"same plan in a later publication kept", planLoad(three),
       RolloutRecord{"1.0.80", m.sha256, 3, kStart - 1}, false, true, std::nullopt, std::nullopt,
       RolloutRecord{"1.0.80", m.sha256, 3, kStart}},
      {"same plan, same publication: nothing to keep", planLoad(three),
       RolloutRecord{"1.0.80", m.sha256, 3, kStart}, false, true, std::nullopt, std::nullopt,
       std::nullopt},
      {"first plan of a release kept", planLoad(one), keptOther, false, true, std::nullopt,
       std::nullopt, RolloutRecord{"1.0.80", m.sha256, 1, kStart}},
      {"first plan of a release keeps the later time seen", planLoad(one), keptOtherLater, false,
       true, std::nullopt, std::nullopt, RolloutRecord{"1.0.80", m.sha256, 1, kStart + 1}},
      {"signature refused", refusedSig, std::nullopt, false, false, UpdateCode::sigFail,
       "rollout:signatures:belowThreshold", std::nullopt},
      {"form refused", refusedForm, std::nullopt, false, false, UpdateCode::manifestMalformed,
       "rollout:salt:notHex32", std::nullopt},
      {"below the minimum nothing holds", refusedSig, keptTwo, true, true, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const RolloutGate gate = gateRollout(c.load, m, c.kept, kAt97, ring, kStart, c.belowMinimum);
    EXPECT_EQ(gate.proceed, c.proceed) << c.name;
    EXPECT_EQ(gate.code, c.code) << c.name;
    EXPECT_EQ(gate.detail, c.detail) << c.name;
    EXPECT_EQ(gate.record, c.record) << c.name;
  }
  EXPECT_EQ(ringReads, 5);  // only where a verified plan was followed

  // Waiting: the stage is named, and the newer plan is still kept.
  const RolloutGate waiting = gateRollout(
      planLoad(three), m, keptTwo, kAt97, [] { return std::optional<RolloutRing>(); }, kStart,
      false);
  EXPECT_FALSE(waiting.proceed);
  EXPECT_EQ(waiting.code, UpdateCode::rolloutWait);
  EXPECT_EQ(waiting.detail, "ring=broad stage=1/3 share=5% next=24h");
  // Waiting still records the newer sequence, so a later replay of sequence 2 is refused.
  EXPECT_EQ(waiting.record, (RolloutRecord{"1.0.80", m.sha256, 3, kStart}));
}

}  // namespace
}  // namespace varnel2::launcher
