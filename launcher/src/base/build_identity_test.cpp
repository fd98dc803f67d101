/*
 * Tests that this build's marker line carries its configured update URL and key, and that
 * findBuildIdentity reads a well-formed line out of program-like bytes but returns nothing for a
 * missing, cut, malformed or conflicting line.
 */
#include "base/build_identity.h"

#include <gtest/gtest.h>

#include "varnel2_build_config.h"

namespace varnel2::launcher {
namespace {

using namespace std::string_literals;

// Two different keys of 44 base64 characters, the only length parseLine accepts.
const std::string kKey = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
const std::string kOtherKey = "b3RoZXJvdGhlcm90aGVyb3RoZXJvdGhlcm90aGVyb3Q=";
// Builds a line in the marker format, with the opening words, base URL, key and closing ";".
std::string line(const std::string& base, const std::string& key) {
  return "VARNEL2-BUILD-IDENTITY base=" + base + " key=" + key + ";";
}
// Program bytes around the text, with NULs as a real program file has them.
std::string program(const std::string& text) { return "MZ\0\0code"s + text + "\0\0data"s; }

TEST(BuildIdentity, ThisBuildCarriesItsSettings) {
  // The line is checked against the build settings it was made from.
  EXPECT_EQ(thisBuildIdentity(),
            (BuildIdentity{VARNEL2_UPDATE_BASE_URL, VARNEL2_UPDATE_PUBLIC_KEY}));
}

TEST(BuildIdentity, FoundInProgramBytes) {
  const std::string good = line("https://updates.example.org:8443", kKey);
  const BuildIdentity id{"https://updates.example.org:8443", kKey};
  EXPECT_EQ(findBuildIdentity(program(good)), id);
  // The same line twice (one module linked into two parts) is still one identity.
  EXPECT_EQ(findBuildIdentity(program(good + "\0"s + good)), id);
}

TEST(BuildIdentity, NothingTrustedFromMissingCutOrConflictingLines) {
  const std::string good = line("https://updates.example.org", kKey);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no line", program("")},
      {"the opening words alone", program("VARNEL2-BUILD-IDENTITY base=\0"s)},
      {"cut before the end", program(good.substr(0, good.size() - 1))},
      {"a key of 43 characters", program(line("https://h", kKey.substr(1)))},
      {"a key of 45 characters", program(line("https://h", kKey + "A"))},
      {"a key with a character outside base64",
       program(line("https://h", "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYm!="))},
      {"plain http", program(line("http://updates.example.org", kKey))},
      {"no host", program(line("https://", kKey))},
      {"two lines that disagree",
       program(good + "\0"s + line("https://updates.example.org", kOtherKey))},
      {"a good line, then a cut one", program(good + "\0"s + good.substr(0, 40))},
  };
  // Every case must give nothing; the last shows that one cut copy voids an otherwise good line.
  for (const auto& c : cases) EXPECT_EQ(findBuildIdentity(c.bytes), std::nullopt) << c.name;
}

}  // namespace
}  // namespace varnel2::launcher
