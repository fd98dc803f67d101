#include "update_manifest.h"

#include <gtest/gtest.h>

namespace varnel2 {
namespace {

TEST(UpdateSigningMessage, EightLinesWithoutFinalLineFeed) {
  const std::string message = updateSigningMessage({.schema = 1,
                                                    .version = "1.0.80",
                                                    .url = "https://h/varnel2/updates/p.zip",
                                                    .sha256 = std::string(64, 'a'),
                                                    .sizeBytes = 1234,
                                                    .minSupportedVersion = "1.0.0",
                                                    .publishedAt = 1700000000});
  EXPECT_EQ(message, "varnel2-update.v1\n1\n1.0.80\nhttps://h/varnel2/updates/p.zip\n" + std::string(64, 'a') +
                         "\n1234\n1.0.0\n1700000000");
}

}  // namespace
}  // namespace varnel2
