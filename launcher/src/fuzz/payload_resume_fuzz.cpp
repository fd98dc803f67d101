// The binding kept beside a partial download (payload.resume.json) and the Content-Range header on
// arbitrary input: never crashes, a binding it accepts is written back to the same binding, and a
// range it accepts is coherent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "net/payload_resume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto binding = parseResumeBinding(text)) {
    require(binding->sizeBytes > 0);
    require(parseResumeBinding(writeResumeBinding(*binding)) == binding);
    (void)planResume(binding, binding->sizeBytes / 2, binding->url, binding->sha256,
                     binding->sizeBytes);
  }
  if (const auto range = parseContentRange(text)) {
    require(range->first >= 0 && range->first <= range->last && range->last < range->total);
  }
  return 0;
}
