/*
 * Checks a RIFF/WAVE image held in memory and converts its 16-bit samples to floats. The chunk
 * walk starts after the 12-byte RIFF header and lets each fmt chunk replace the format verdict. It
 * stops at the first data chunk, which counts only if the last fmt chunk seen before it passed;
 * other chunks are skipped by their size.
 */
#include "wav_reader.h"

#include <cstring>

namespace varnel2::dictation {

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

bool FormatAcceptable(const std::uint8_t* body, std::uint32_t size) {
  std::uint16_t tag = Le16(body);
  bool pcm = tag == 1;
  // Extensible format: the sub-format GUID sits at byte 24 and starts with the PCM tag.
  if (tag == 0xFFFE && size >= 40 && Le16(body + 24) == 1) pcm = true;
  // Beyond the tag, the format must state one channel, 16000 Hz, a 2-byte block and 16 bits per
  // sample.
  return pcm && Le16(body + 2) == 1 && Le32(body + 4) == 16000 && Le16(body + 12) == 2 &&
         Le16(body + 14) == 16;
}

}  // namespace

bool WavFileSizeAcceptable(std::uint64_t size) {
  return size >= kMinWavFileBytes && size <= kMaxWavFileBytes;
}

std::optional<std::vector<float>> ParseWav16kMono(const std::uint8_t* data, std::size_t size) {
  // Below 20 bytes there is no room for the RIFF header plus one chunk header.
  if (!WavFileSizeAcceptable(size) || size < 20) return std::nullopt;
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return std::nullopt;

  bool formatOk = false;
  bool haveData = false;
  std::uint64_t dataStart = 0;
  std::uint64_t dataLength = 0;
  std::uint64_t pos = 12;
  while (pos + 8 <= size) {
    const std::uint8_t* header = data + pos;
    std::uint32_t chunkSize = Le32(header + 4);
    std::uint64_t body = pos + 8;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (chunkSize < 16 || body + chunkSize > size) return std::nullopt;
      formatOk = FormatAcceptable(data + body, chunkSize);
    } else if (std::memcmp(header, "data", 4) == 0) {
      haveData = true;
      dataStart = body;
      std::uint64_t left = size - body;
      // A declared size of 0, 0xFFFFFFFF or one past the end is replaced by the rest of the file;
      // a declared 10 inside a longer file gives 10 bytes, so 5 samples.
      dataLength =
          (chunkSize >= 1 && chunkSize <= 0xFFFFFFFEu && chunkSize <= left) ? chunkSize : left;
      break;
    }
    // Chunk bodies are padded to an even length, so a 9-byte chunk moves pos by 18 including its
    // header.
    std::uint64_t next = body + chunkSize + (chunkSize & 1u);
    if (next <= pos) return std::nullopt;
    pos = next;
  }
  // A data chunk only counts after an accepted format chunk; the walk stops at the first one.
  if (!haveData || !formatOk) return std::nullopt;
  std::uint64_t count = dataLength / 2;
  if (count == 0) return std::nullopt;

  std::vector<float> samples(count);
  const std::uint8_t* p = data + dataStart;
  for (std::uint64_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(static_cast<std::int16_t>(Le16(p + 2 * i))) / 32768.0f;
  }
  return samples;
}

}  // namespace varnel2::dictation
