// Builds WAV files byte by byte for tests: every header field can be set to a wrong value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel2::dictation::test_support {

struct WavLayout {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t blockAlign = 2;
  std::uint16_t bits = 16;
  std::uint16_t subFormat = 1;         // extensible only
  std::uint32_t fmtSize = 16;          // 40 for extensible
  std::vector<std::uint8_t> samples;   // raw data bytes
  std::int64_t declaredDataSize = -1;  // -1: the real size
  bool listBeforeFmt = false;
  bool listAfterFmt = false;
  bool dataBeforeFmt = false;
};

inline void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// `n` 16-bit samples of a quiet saw tooth.
inline std::vector<std::uint8_t> Pcm16(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 200) * 40 - 4000));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

inline std::string BuildWav(const WavLayout& w) {
  std::string fmt = "fmt ";
  Put32(fmt, w.fmtSize);
  Put16(fmt, w.tag);
  Put16(fmt, w.channels);
  Put32(fmt, w.rate);
  Put32(fmt, w.rate * w.blockAlign);
  Put16(fmt, w.blockAlign);
  Put16(fmt, w.bits);
  if (w.fmtSize >= 40) {
    Put16(fmt, 22);
    Put16(fmt, w.bits);
    Put32(fmt, 4);  // channel mask
    Put16(fmt, w.subFormat);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  fmt.resize(8 + w.fmtSize, '\0');
  std::string list = "LIST";
  Put32(list, 5);
  list += "INFOx";
  list += '\0';  // pad byte after the odd-sized body
  std::string data = "data";
  Put32(data, w.declaredDataSize < 0 ? static_cast<std::uint32_t>(w.samples.size())
                                     : static_cast<std::uint32_t>(w.declaredDataSize));
  data.append(w.samples.begin(), w.samples.end());

  std::string body = "WAVE";
  if (w.listBeforeFmt) body += list;
  if (w.dataBeforeFmt) body += data;
  body += fmt;
  if (w.listAfterFmt) body += list;
  if (!w.dataBeforeFmt) body += data;
  std::string file = "RIFF";
  Put32(file, static_cast<std::uint32_t>(body.size()));
  return file + body;
}

}  // namespace varnel2::dictation::test_support
