// Payload digest and extraction as the launcher runs them, timed.
//   bench_extract make ZIP     writes the benchmark payload (about 100 MiB, deterministic)
//   bench_extract run ZIP DIR  hashes ZIP, extracts it into DIR; prints seconds and peak memory
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "net/update_extract.h"
#include "zip_test_archive.h"

namespace {

using namespace varnel2::launcher;

// Something like an install image: incompressible binaries and compressible text.
std::vector<std::uint8_t> makePayload() {
  // Forty binary entries and thirty text entries, each of at least 2 MiB before compression; one
  // generator state x runs through both loops.
  std::vector<testzip::Entry> entries;
  // A fixed seed gives the same byte sequence on every run, so make always writes the same
  // payload.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 40; ++i) {
    // 2 << 20 is 2,097,152 bytes, 2 MiB.
    std::vector<std::uint8_t> data(2 << 20);
    for (auto& b : data) {
      // One xorshift step with shifts 13, 7 and 17; the low byte of the new state becomes the next
      // byte.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    entries.push_back({.name = "bin/module" + std::to_string(i) + ".dll", .data = std::move(data)});
  }
  std::string words[] = {"dictation ", "patient ", "report ", "whisper ",
                         "segment ",   "\n",       "clinic ", "42 "};
  for (int i = 0; i < 30; ++i) {
    std::vector<std::uint8_t> data;
    data.reserve(2 << 20);
    // Words are appended whole until the entry reaches 2 MiB, so it can exceed that by up to 9
    // bytes, one byte short of the 10-byte "dictation ".
    while (data.size() < (2u << 20)) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The state modulo 8 picks one of the eight words.
      const std::string& w = words[x % 8];
      data.insert(data.end(), w.begin(), w.end());
    }
    entries.push_back({.name = "data/text" + std::to_string(i) + ".txt", .data = std::move(data)});
  }
  return testzip::build(entries);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 3) {
    auto zip = makePayload();
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), zip.size());
    std::printf("payload: %zu bytes\n", zip.size());
    return 0;
  }
  // Any other mode or argument count prints usage and exits with 2.
  if (mode != "run" || argc != 4) {
    std::fprintf(stderr, "usage: bench_extract make ZIP | run ZIP DIR\n");
    return 2;
  }
  // The clock starts before hashing, so seconds covers digest plus extraction while hashSeconds
  // holds the digest alone.
  auto start = std::chrono::steady_clock::now();
  auto sha = sha256OfFile(argv[2]);
  if (!sha) return 1;
  double hashSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RealWin32Facade win32;
  // Extraction is given the digest just computed from the same file.
  auto r = extractPayload(argv[2], argv[3], *sha, win32);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok) {
    std::fprintf(stderr, "extraction refused: %s\n", r.detail.value_or("").c_str());
    return 1;
  }
  PROCESS_MEMORY_COUNTERS pmc{};
  // The peak working set covers the whole process so far, hashing included, and is printed in MiB
  // by dividing by 1,048,576.
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
  std::printf("seconds %.3f peak_working_set_mib %.1f file_digest_seconds %.3f\n", seconds,
              pmc.PeakWorkingSetSize / 1048576.0, hashSeconds);
  return 0;
}
