// What an install keeps of its trust on disk (trust.json, rollout.json, revocation.json) read from
// arbitrary bytes, as a damaged or planted file would be: never crashes, and a record it accepts
// is written back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "trust/revocation_record.h"
#include "trust/rollout_gate.h"
#include "trust/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel2::launcher;
  using fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto trust = parseTrustRecord(text)) {
    require(trust->keyGeneration >= 0);
    require(parseTrustRecord(formatTrustRecord(*trust)) == trust);
  }
  if (const auto rollout = parseRolloutRecord(text)) {
    require(rollout->sequence >= 0 && rollout->planPublishedAt >= 0);
    require(parseRolloutRecord(formatRolloutRecord(*rollout)) == rollout);
  }
  if (const auto revocation = parseRevocationRecord(text)) {
    for (std::size_t i = 1; i < revocation->versions.size(); ++i)
      require(revocation->versions[i - 1] < revocation->versions[i]);
    require(parseRevocationRecord(formatRevocationRecord(*revocation)) == revocation);
    // What a run makes of it with no list, and with one that failed its checks.
    const RevocationStanding none = judgeRevocation(revocation, std::nullopt);
    require(none.hold == revocation->sealed && none.revoked == revocation->versions);
  }
  return 0;
}
