// The third-party libraries the programs rely on, exercised through the same build settings
// (static mingw libraries on Windows, Debian's shared ones natively).
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <utf8.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "varnel2_build_config.h"

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 0xBA gives "ba" and a 32-byte
// digest gives 64 characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(Dependencies, LibgcryptSha256MatchesKnownDigest) {
  // libgcrypt has to be initialised with gcry_check_version before use; it returns null when the
  // linked library is older than the header it was built against.
  ASSERT_NE(gcry_check_version(GCRYPT_VERSION), nullptr);
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, "abc", 3);
  EXPECT_EQ(hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Dependencies, ZlibCrc32AndRawInflate) {
  const std::string text = "varnel varnel varnel varnel";
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);

  // Raw deflate then raw inflate, as a ZIP entry is stored.
  z_stream d{};
  // A window of -15 asks for raw deflate with a 32 KiB window and no zlib header or trailer; level
  // 9 is the strongest compression.
  ASSERT_EQ(deflateInit2(&d, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  unsigned char packed[256];
  d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  d.avail_in = static_cast<uInt>(text.size());
  d.next_out = packed;
  d.avail_out = sizeof packed;
  // One Z_FINISH call has to end the stream because the 27-byte text fits easily in the 256-byte
  // output buffer.
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  // The output used is the buffer size minus the space deflate left free.
  const size_t packed_size = sizeof packed - d.avail_out;
  deflateEnd(&d);

  z_stream i{};
  // The inflater must also be raw (-15), or it would look for a zlib header the packed data lacks.
  ASSERT_EQ(inflateInit2(&i, -15), Z_OK);
  char out[256];
  i.next_in = packed;
  i.avail_in = static_cast<uInt>(packed_size);
  i.next_out = reinterpret_cast<Bytef*>(out);
  i.avail_out = sizeof out;
  ASSERT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(out, sizeof out - i.avail_out), text);
  inflateEnd(&i);
}

TEST(Dependencies, JsonKeepsMemberOrder) {
  // ordered_json keeps members in parse order; plain nlohmann::json would sort them and dump "a"
  // first.
  auto doc = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(doc.dump(), R"({"b":1,"a":2})");
}

TEST(Dependencies, Utf8cppValidatesAndConverts) {
  const std::string good = "\xC3\xA9t\xC3\xA9";  // "été"
  EXPECT_TRUE(utf8::is_valid(good.begin(), good.end()));
  EXPECT_FALSE(utf8::is_valid(std::string("\xC0\xAF")));
  // Five UTF-8 bytes become three UTF-16 units, one per character.
  EXPECT_EQ(utf8::utf8to16(good).size(), 3u);
}

TEST(BuildConfig, ReleaseVersionIsCanonical) {
  EXPECT_STREQ(VARNEL2_RELEASE_VERSION, "1.0.79");
  // 44 characters is the base64 length of 32 bytes: eleven 4-character groups, the last one
  // padded.
  EXPECT_EQ(std::string(VARNEL2_UPDATE_PUBLIC_KEY).size(), 44u);
}

}  // namespace
