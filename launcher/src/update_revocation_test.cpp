#include "update_revocation.h"

#include <gtest/gtest.h>

namespace varnel2 {
namespace {

TEST(RevocationSigningMessage, FourLinesVersionsJoinedByComma) {
  EXPECT_EQ(revocationSigningMessage({.issuedAt = 42, .schema = 1, .versions = {"1.0.79", "1.0.80"}}),
            "varnel2-revoke.v1\n1\n42\n1.0.79,1.0.80");
  EXPECT_EQ(revocationSigningMessage({.issuedAt = 0, .schema = 1, .versions = {}}), "varnel2-revoke.v1\n1\n0\n");
}

}  // namespace
}  // namespace varnel2
