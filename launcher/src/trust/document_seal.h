// The seal of the signed update documents (channel manifest, revocation list): a second signature,
// by the key set of a generation, over everything the first signature covers plus that generation
// and an expiry time. The first signature ("sig", by the built-in key) stays for launchers that
// predate the seal; they ignore the new members. A sealed document tells a launcher which key
// generation signed it and until when it may be believed, so a server that keeps serving an old
// document (a frozen channel) is noticed once the document expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/launcher_json.h"
#include "trust/key_chain.h"

namespace varnel2::launcher {

inline constexpr std::string_view kUpdateSealDomain = "varnel2-update.v2";
inline constexpr std::string_view kRevocationSealDomain = "varnel2-revoke.v2";
// Clocks of launchers and publisher may differ by this much.
inline constexpr std::int64_t kExpirySkewSeconds = 600;

// What a launcher requires of a document and how it judges time.
struct DocumentTrust {
  KeySet keys;                // the newest key generation it accepted
  bool sealRequired = false;  // it accepted a sealed document before: an unsealed one is stale
  std::int64_t now = 0;       // the later of its clock and the newest publication time accepted
};

// The seal message: sealDomain, the lines of the first signature's message after its domain tag,
// then the generation and the expiry time, joined by "\n" without a final line feed.
[[nodiscard]] std::string sealMessage(std::string_view sealDomain, std::string_view firstMessage,
                                      std::int64_t keyGeneration, std::int64_t expiresAt);

enum class SealDefectKind { none, malformed, signature, expired };

struct SealCheck {
  bool sealed = false;  // the document carries a seal that verified (and has not expired)
  std::optional<std::int64_t> expiresAt;
  SealDefectKind kind = SealDefectKind::none;
  std::optional<std::string> detail;  // set with every kind but none
};

// Checks the seal members "keyGeneration", "expiresAt" and "signatures" of a document whose other
// members passed their checks. signedAt is its publication or issue time. A document with none of
// the three is unsealed: accepted here (its first signature decides) unless the launcher knows a
// later generation than the built-in key or requires a seal ("seal:absent", a signature defect).
// Defects, in order: malformed "keyGeneration:..." / "expiresAt:..." (absent, notInt, outOfRange,
// "expiresAt:beforeSigned"); signature "seal:retiredGeneration" (an older generation than the
// launcher's), "seal:unknownGeneration" (a newer one), "seal:keysUnknown" (the install lost the key document
// of its generation), "seal:" + the signature check's defect;
// expired "expiresAt:expired" (now is past expiresAt plus the skew). Never throws.
[[nodiscard]] SealCheck checkSeal(const json::Value& root, std::string_view sealDomain,
                                  std::string_view firstMessage, std::int64_t signedAt,
                                  const DocumentTrust& trust);

}  // namespace varnel2::launcher
