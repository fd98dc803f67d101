/*
 * Checks that every code's wire name is unique, uses only upper-case letters and underscores, and
 * maps back to the same code, and pins a few exact names.
 */
#include "base/update_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnel2::launcher {
namespace {

// The wire name is the value's name in upper snake case; "SELFCHECK" is the one exception.
TEST(UpdateCode, WireNamesAreUniqueUpperSnakeCaseAndRoundTrip) {
  std::set<std::string_view> seen;
  for (UpdateCode code : allUpdateCodes()) {
    const std::string_view wire = wireName(code);
    // insert reports false for a name already seen, which flags two codes sharing one wire name.
    EXPECT_TRUE(seen.insert(wire).second) << wire;
    for (char c : wire) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << wire;
    EXPECT_EQ(updateCodeFromWireName(wire), code);
  }
  // Ties the loop to kUpdateCodeCount, so allUpdateCodes must yield that many distinct names.
  EXPECT_EQ(seen.size(), kUpdateCodeCount);
}

TEST(UpdateCode, SelectedWireNames) {
  EXPECT_EQ(wireName(UpdateCode::upToDate), "UP_TO_DATE");
  EXPECT_EQ(wireName(UpdateCode::launcherSelfCheckFailed), "LAUNCHER_SELFCHECK_FAILED");
  EXPECT_EQ(wireName(UpdateCode::launcherPromotionDeferred), "LAUNCHER_PROMOTION_DEFERRED");
  EXPECT_EQ(wireName(UpdateCode::revocationMalformed), "REVOCATION_MALFORMED");
  EXPECT_EQ(wireName(UpdateCode::rolloutWait), "ROLLOUT_WAIT");
  EXPECT_FALSE(updateCodeFromWireName("SCAN_TRUNCATED").has_value());
  EXPECT_FALSE(updateCodeFromWireName("up_to_date").has_value());
}

}  // namespace
}  // namespace varnel2::launcher
