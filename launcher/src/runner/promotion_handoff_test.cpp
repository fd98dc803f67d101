/*
 * Tests the promotion-only argument and the hand-off marker. The argument must round-trip at the
 * largest process id and creation time, and is refused in any form but two plain decimal numbers
 * within range. An image takes the hand-off only when it holds the whole marker text.
 */
#include "runner/promotion_handoff.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel2::launcher {
namespace {

TEST(PromoteArgument, RoundTripsAndRefusesAnythingButTwoPlainNumbers) {
  // These are the 32-bit and 64-bit maxima; one more overflows from_chars and is refused below.
  const ProcessIdentity starter{4294967295u, 18446744073709551615ull};
  EXPECT_EQ(promoteArgument(starter), "--promote-launcher=4294967295:18446744073709551615");
  EXPECT_EQ(parsePromoteArgument(promoteArgument(starter)), starter);
  // A creation time of 0 is accepted; only a process id of 0 is refused.
  EXPECT_EQ(parsePromoteArgument("--promote-launcher=12:0"), (ProcessIdentity{12, 0}));
  for (const char* bad :
       {"--promote-launcher=", "--promote-launcher=12", "--promote-launcher=12:",
        "--promote-launcher=:5", "--promote-launcher=0:5",  // no process has id 0
        "--promote-launcher=4294967296:5",                  // beyond a process id
        "--promote-launcher=1:18446744073709551616",        // beyond 64 bits
        "--promote-launcher=+1:5", "--promote-launcher=-1:5", "--promote-launcher= 1:5",
        "--promote-launcher=01:5", "--promote-launcher=1:05", "--promote-launcher=1:5:6",
        "--promote-launcher=1:5 ", "--promote-launcher=1;5", "--promote-launcher=0x1:5",
        "--Promote-launcher=1:5", "promote-launcher=1:5", ""}) {
    EXPECT_EQ(parsePromoteArgument(bad), std::nullopt) << bad;
  }
}

TEST(TakesPromotionHandOff, OnlyAnImageThatCarriesTheMarker) {
  const std::string marker = "varnel2-launcher:promotion-hand-off:1";
  // The search spans the whole image, so thousands of zero bytes before the marker do not hide it.
  EXPECT_TRUE(takesPromotionHandOff("MZ\x90" + std::string(5000, '\0') + marker + "tail"));
  EXPECT_TRUE(takesPromotionHandOff(marker));
  // A launcher built before the switch: it names the switch nowhere in its image.
  EXPECT_FALSE(takesPromotionHandOff("MZ\x90 launcher 1.0.79 --prefetch --selfcheck"));
  // A marker short by its last character does not match.
  EXPECT_FALSE(takesPromotionHandOff(marker.substr(0, marker.size() - 1)));
  EXPECT_FALSE(takesPromotionHandOff(""));
}

}  // namespace
}  // namespace varnel2::launcher
