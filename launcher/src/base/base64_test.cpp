/*
 * Tests the strict base64 codec: the RFC 4648 vectors both ways, a round trip of every byte value,
 * and a list of near-miss texts the decoder must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace varnel2::launcher {
namespace {

// A refused text stays nullopt instead of becoming an empty string, so it can never match the
// empty vector.
std::optional<std::string> decoded(std::string_view text) {
  auto bytes = decodeBase64Strict(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  // The empty text must decode to no bytes, not fail.
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(decoded(text), std::string(plain)) << text;
    const std::string_view p = plain;
    EXPECT_EQ(encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())),
              text);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  // 256 bytes is 85 groups of three plus one, so the encoding ends with two "=" padding
  // characters.
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decodeBase64Strict(encodeBase64(bytes)), bytes);
}

TEST(Base64, StrictDecodingRefuses) {
  const std::string_view bad[] = {
      "Zg",      // padding missing
      "Zg=",     // padding short
      "Zm8",     // padding missing
      "Zg==\n",  // trailing line feed
      " Zg==",   // leading blank
      "Zm 9v",   // inner blank
      "Zm9v\r\nYg==",
      "Zm9-",  // URL-safe alphabet
      "Zm9_",
      "Zh==",  // non-zero bits before the padding
      "Zm9=",
      "Z===",  // too much padding
      "====",
      "Zg==Zg==",  // padding in the middle
      "Zm=v",         std::string_view("Zm9\0", 4),
  };
  // The last entry is built with an explicit length of 4 so that its NUL is part of the text.
  for (auto text : bad) EXPECT_EQ(decodeBase64Strict(text), std::nullopt) << text;
}

}  // namespace
}  // namespace varnel2::launcher
