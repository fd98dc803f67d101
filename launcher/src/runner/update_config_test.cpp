/*
 * Checks the launcher's argument splitting, the rule for the updates-disabled notice, unique name
 * generation and install id creation. The split cases show that only exact, case-sensitive switch
 * spellings are taken out, and that every other argument is forwarded in its order. This includes
 * blanks, quotes and empty strings. A scripted random source feeds fixed 32-bit draws, so the name
 * format and the redraw of a rejected value can be checked exactly. The system random source is
 * used only to check that names and ids are distinct.
 */
#include "runner/update_config.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "base/install_id.h"
#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

using Args = std::vector<std::string>;

TEST(SplitLauncherArgs, SwitchesAreTakenOutEverythingElseForwardedUnchanged) {
  struct Case {
    Args in;
    Args forwarded;
    bool prefetch;
    bool selfcheck;
  };
  // Repeating a switch still takes every copy out. Near misses such as wrong case, an attached
  // value, a trailing space or a single dash are forwarded untouched and set no flag.
  const std::vector<Case> cases = {
      {{}, {}, false, false},
      {{"a", "--prefetch", "b", "--selfcheck", "c"}, {"a", "b", "c"}, true, true},
      {{"--prefetch", "--prefetch"}, {}, true, false},
      {{"--Prefetch", "--prefetch=1", "--selfcheck ", "-selfcheck"},
       {"--Prefetch", "--prefetch=1", "--selfcheck ", "-selfcheck"},
       false,
       false},
      {{"--varnel-launcher-handoff"}, {"--varnel-launcher-handoff"}, false, false},
      {{"with blank", "\"quoted\"", ""}, {"with blank", "\"quoted\"", ""}, false, false},
  };
  for (const auto& c : cases) {
    const auto got = splitLauncherArgs(c.in);
    EXPECT_EQ(got.forwarded, c.forwarded);
    EXPECT_EQ(got.prefetch, c.prefetch);
    EXPECT_EQ(got.selfcheck, c.selfcheck);
  }
}

// The value is split at the colon into the two fields of ProcessIdentity. An empty or unparsable
// value still takes the switch out and sets promote, but names no process.
TEST(SplitLauncherArgs, ThePromotionOnlySwitchIsTakenOutWhateverItsValue) {
  struct Case {
    Args in;
    Args forwarded;
    std::optional<ProcessIdentity> promoteAfter;
  };
  const std::vector<Case> cases = {
      {{"--promote-launcher=412:133456789012345678"}, {}, ProcessIdentity{412, 133456789012345678}},
      {{"a", "--promote-launcher=7:1", "b"}, {"a", "b"}, ProcessIdentity{7, 1}},
      // Malformed values are still the launcher's own: taken out, naming no process.
      {{"--promote-launcher="}, {}, std::nullopt},
      {{"--promote-launcher=x:1"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = splitLauncherArgs(c.in);
    EXPECT_EQ(got.forwarded, c.forwarded);
    EXPECT_TRUE(got.promote);
    EXPECT_EQ(got.promoteAfter, c.promoteAfter);
  }
  // Not the switch: forwarded, as every other argument.
  for (const Args& in : {Args{"--promote-launcher"}, Args{"--Promote-launcher=1:1"}}) {
    const auto got = splitLauncherArgs(in);
    EXPECT_EQ(got.forwarded, in);
    EXPECT_FALSE(got.promote);
  }
}

TEST(UpdatesDisabledNotice, ShownOnlyForALinkAndNeverAfterATerminalDialog) {
  // The counter records how often the link callback is actually called. It stays at two after the
  // disabled and damaged-dialog cases, which shows the link is checked last.
  int asked = 0;
  auto linked = [&] {
    ++asked;
    return true;
  };
  auto notLinked = [&] {
    ++asked;
    return false;
  };
  EXPECT_TRUE(shouldShowUpdatesDisabledNotice(true, linked, std::nullopt));
  EXPECT_FALSE(shouldShowUpdatesDisabledNotice(true, notLinked, std::nullopt));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(shouldShowUpdatesDisabledNotice(false, linked, std::nullopt));
  EXPECT_FALSE(shouldShowUpdatesDisabledNotice(true, linked, DialogRow::damaged));
  EXPECT_EQ(asked, 2) << "the link is tested only when everything else allows the notice";
}

// Hands out scripted 32-bit values, little-endian.
class ScriptedRandom final : public SecureRandom {
 public:
  explicit ScriptedRandom(std::deque<std::uint32_t> values) : values_(std::move(values)) {}
  // Each draw must ask for exactly four bytes. Values are taken from the front of the queue, so
  // the script is consumed in order.
  void fill(std::uint8_t* bytes, std::size_t count) override {
    ASSERT_EQ(count, 4u);
    const std::uint32_t v = values_.front();
    values_.pop_front();
    // Byte i gets bits 8i to 8i+7, so 0x1f3a9c07 fills 07 9c 3a 1f.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  std::deque<std::uint32_t> values_;
};

TEST(UniqueNamesTest, CounterThenHyphenThenLowercaseHexWithoutLeadingZeros) {
  // 0xFFFFFFFF is in the rejected top block for bound 2^31-1 and must be drawn again.
  ScriptedRandom random({0x1f3a9c07u, 0xFFFFFFFFu, 0u, 2147483646u});
  UniqueNames names(random);
  // The second scripted draw, 0xFFFFFFFF, is rejected and does not advance the counter. The next
  // name therefore uses the third draw, 0, giving "1-0", and the fourth, 2147483646, gives
  // "2-7ffffffe".
  EXPECT_EQ(names.next(), "0-1f3a9c07");
  EXPECT_EQ(names.next(), "1-0");
  EXPECT_EQ(names.next(), "2-7ffffffe");
}

TEST(UniqueNamesTest, SystemRandomGivesDistinctNames) {
  SystemRandom random;
  UniqueNames names(random);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(names.next());
  EXPECT_EQ(seen.size(), 50u);
  // After fifty names the counter stands at 50. rfind at position 0 tests the prefix only.
  EXPECT_EQ(names.next().rfind("50-", 0), 0u);
}

TEST(NewInstallId, SixteenRandomBytesAsAValidId) {
  SystemRandom random;
  const std::string a = newInstallId(random);
  // Parsing the new id gives it back unchanged, and a second draw gives a different id.
  EXPECT_EQ(parseInstallId(a), a);
  EXPECT_NE(newInstallId(random), a);
}

}  // namespace
}  // namespace varnel2::launcher
