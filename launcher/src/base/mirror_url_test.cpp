#include "base/mirror_url.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

TEST(PayloadUrlOnMirror, KeepsOnlyTheSignedPath) {
  struct Case {
    const char* url;
    const char* mirror;
    const char* expected;
  } cases[] = {
      {"https://updates.example.org/varnel2/updates/1.0.80.zip", "https://mirror.hospital.local",
       "https://mirror.hospital.local/varnel2/updates/1.0.80.zip"},
      // The update server's port goes with its host; the mirror's own port is kept.
      {"https://updates.example.org:8443/varnel2/updates/a.zip", "https://m.local:9443",
       "https://m.local:9443/varnel2/updates/a.zip"},
      // Whatever follows the path is not carried over to the mirror.
      {"https://u.example/varnel2/updates/a.zip?x=1#f", "https://m.local",
       "https://m.local/varnel2/updates/a.zip"},
      // A URL that does not parse stays as it is, so the URL guard refuses it as before.
      {"not a url", "https://m.local", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(payloadUrlOnMirror(c.url, c.mirror), c.expected) << c.url;
}

}  // namespace
}  // namespace varnel2::launcher
