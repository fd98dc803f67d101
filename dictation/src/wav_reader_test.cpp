/*
 * Builds WAV images with test_support::BuildWav from a WavLayout that is accepted with 100
 * samples. Each case changes fields of that layout and checks whether ParseWav16kMono accepts the
 * result, and with how many samples. Further tests cover sample scaling, the header and file-size
 * limits, a fmt chunk running past the end, and which of two fmt chunks decides.
 */
#include "wav_reader.h"

#include <gtest/gtest.h>

#include "wav_builder.h"

namespace varnel2::dictation {
namespace {

using test_support::BuildWav;
using test_support::Pcm16;
using test_support::WavLayout;

std::optional<std::vector<float>> Parse(const std::string& bytes) {
  return ParseWav16kMono(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

WavLayout Good(std::size_t samples = 100) {
  WavLayout w;
  w.samples = Pcm16(samples);
  return w;
}

TEST(WavReader, FormatTable) {
  struct Case {
    const char* name;
    WavLayout layout;
    std::optional<std::size_t> samples;  // none: refused
  };
  auto with = [](auto edit) {
    WavLayout w = Good();
    edit(w);
    return w;
  };
  // Layouts that keep the 16 kHz mono 16-bit format but change the chunk order or the declared
  // data size are still accepted. When the size is 0, 0xFFFFFFFF or too large, the reader uses the
  // rest of the file instead.
  const Case cases[] = {
      {"16 kHz mono 16-bit", Good(), 100},
      {"44.1 kHz", with([](WavLayout& w) { w.rate = 44100; }), std::nullopt},
      {"stereo", with([](WavLayout& w) {
         w.channels = 2;
         w.blockAlign = 4;
       }),
       std::nullopt},
      {"8-bit", with([](WavLayout& w) {
         w.bits = 8;
         w.blockAlign = 1;
       }),
       std::nullopt},
      {"24-bit", with([](WavLayout& w) {
         w.bits = 24;
         w.blockAlign = 3;
       }),
       std::nullopt},
      {"32-bit float", with([](WavLayout& w) {
         w.tag = 3;
         w.bits = 32;
         w.blockAlign = 4;
       }),
       std::nullopt},
      {"extensible PCM", with([](WavLayout& w) {
         w.tag = 0xFFFE;
         w.fmtSize = 40;
       }),
       100},
      {"extensible float", with([](WavLayout& w) {
         w.tag = 0xFFFE;
         w.fmtSize = 40;
         w.subFormat = 3;
       }),
       std::nullopt},
      {"extensible, short fmt", with([](WavLayout& w) {
         w.tag = 0xFFFE;
         // 18 bytes is below the 40 needed to read the sub-format, so the extensible tag is not
         // taken as PCM.
         w.fmtSize = 18;
       }),
       std::nullopt},
      {"fmt of 15 bytes", with([](WavLayout& w) { w.fmtSize = 15; }), std::nullopt},
      {"LIST before fmt", with([](WavLayout& w) { w.listBeforeFmt = true; }), 100},
      {"LIST between fmt and data", with([](WavLayout& w) { w.listAfterFmt = true; }), 100},
      {"data before fmt", with([](WavLayout& w) { w.dataBeforeFmt = true; }), std::nullopt},
      {"data size 0", with([](WavLayout& w) { w.declaredDataSize = 0; }), 100},
      {"data size 0xFFFFFFFF", with([](WavLayout& w) { w.declaredDataSize = 0xFFFFFFFF; }), 100},
      {"data size past the end", with([](WavLayout& w) { w.declaredDataSize = 1000; }), 100},
      {"data size shorter", with([](WavLayout& w) { w.declaredDataSize = 10; }), 5},
      {"odd data size", with([](WavLayout& w) { w.samples.push_back(7); }), 100},
      {"one data byte", with([](WavLayout& w) { w.samples = {1}; }), std::nullopt},
      {"two data bytes", with([](WavLayout& w) {
         // Two bytes make one sample; a single byte gives a count of zero and is refused.
         w.samples = {1, 0};
       }),
       1},
      {"no data bytes", with([](WavLayout& w) { w.samples.clear(); }), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Parse(BuildWav(c.layout));
    ASSERT_EQ(r.has_value(), c.samples.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), *c.samples) << c.name;
    }
  }
}

TEST(WavReader, SamplesAreScaledSigned16) {
  WavLayout w;
  // Little-endian pairs: 0x8000 is -32768, giving -1.0; 0x7FFF is the largest; 0x4000 is 16384,
  // giving 0.5.
  w.samples = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x40};
  auto r = Parse(BuildWav(w));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], -1.0f);
  EXPECT_EQ((*r)[1], 32767.0f / 32768.0f);
  EXPECT_EQ((*r)[2], 0.0f);
  EXPECT_EQ((*r)[3], 0.5f);
}

TEST(WavReader, HeaderAndSizeLimits) {
  std::string good = BuildWav(Good());
  // 11 bytes fail the file-size minimum, and 19 fail the 20-byte minimum for a header plus a chunk
  // header.
  EXPECT_FALSE(Parse(good.substr(0, 11)));
  EXPECT_FALSE(Parse(good.substr(0, 19)));
  EXPECT_FALSE(Parse(good.substr(0, 36)));  // fmt only, no data chunk
  std::string bad = good;
  bad[0] = 'X';
  EXPECT_FALSE(Parse(bad));
  bad = good;
  bad[8] = 'X';
  EXPECT_FALSE(Parse(bad));
  bad = good;
  bad[4] = bad[5] = bad[6] = bad[7] = '\xFF';  // the RIFF size is not looked at
  EXPECT_TRUE(Parse(bad));
  EXPECT_FALSE(WavFileSizeAcceptable(11));
  EXPECT_TRUE(WavFileSizeAcceptable(12));
  EXPECT_TRUE(WavFileSizeAcceptable(268435456));
  EXPECT_FALSE(WavFileSizeAcceptable(268435457));
}

TEST(WavReader, FmtRunningPastTheEndFailsAtOnce) {
  std::string f = "RIFF";
  test_support::Put32(f, 0);
  f += "WAVEfmt ";
  test_support::Put32(f, 40);
  f += std::string(16, '\0');
  // The fmt chunk claims 40 bytes but only 16 follow, so parsing stops at that chunk instead of
  // skipping past it.
  EXPECT_FALSE(Parse(f));
}

TEST(WavReader, ASecondFmtReplacesTheFirstVerdict) {
  WavLayout bad = Good();
  bad.rate = 8000;
  std::string first = BuildWav(bad);
  std::string second = BuildWav(Good());
  // RIFF header + bad fmt chunk, then the good file's fmt and data chunks.
  std::string f = first.substr(0, 12 + 24) + second.substr(12);
  EXPECT_TRUE(Parse(f));
  f = second.substr(0, 12 + 24) + first.substr(12);
  // In the reverse order the bad fmt chunk comes last and decides, so the file is refused.
  EXPECT_FALSE(Parse(f));
}

}  // namespace
}  // namespace varnel2::dictation
