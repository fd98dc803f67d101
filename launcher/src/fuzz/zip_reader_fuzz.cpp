// The ZIP reader on arbitrary bytes: it never crashes, every accepted entry's local header and
// data lie inside the buffer, and inflating any entry either ends cleanly or raises ZipDataError.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "net/zip_reader.h"

namespace {
struct Enough {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel2::launcher::ByteSpan archive(data, size);
  constexpr std::uint64_t kLimit = 20000;
  auto d = varnel2::launcher::readZipDirectory(archive, kLimit);
  if (d.error && !d.entries.empty()) std::abort();
  if ((d.tooManyEntries && !d.error) || d.entries.size() > kLimit) std::abort();
  for (const auto& e : d.entries) {
    auto local = varnel2::launcher::readLocalHeaderSizes(archive, e.localHeaderOffset);
    if (!local) continue;
    if (e.localHeaderOffset + local->headerLength + local->compressedSize > size) std::abort();
    auto body = archive.subspan(e.localHeaderOffset + local->headerLength, local->compressedSize);
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    try {
      // Bounded like the extraction's cap, so a bomb in the input only costs a few megabytes.
      varnel2::launcher::inflateRaw(body, [&](const std::uint8_t* p, std::size_t n) {
        produced += n;
        crc = varnel2::launcher::crc32Update(crc, p, n);
        if (produced > (8u << 20)) throw Enough{};
      });
    } catch (const varnel2::launcher::ZipDataError&) {
    } catch (const Enough&) {
    }
  }
  return 0;
}
