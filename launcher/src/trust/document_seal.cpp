/*
 * Checks the optional seal of a signed update document. If any of its three members is present,
 * sealMessage rebuilds the text the key set signed from the first signature's message. checkSeal
 * then verifies the generation, the order of expiry and signing time, and the set signatures, and
 * only after that checks expiry against the launcher's trust state. Every defect comes back as a
 * SealCheck built by defect, never as an exception.
 */
#include "trust/document_seal.h"

#include "base/document_fields.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

// Every defect result is unsealed and carries no expiry, so a caller only ever reads expiresAt
// from a seal that fully verified.
SealCheck defect(SealDefectKind kind, std::string detail) {
  return {false, std::nullopt, kind, std::move(detail)};
}

}  // namespace

std::string sealMessage(std::string_view sealDomain, std::string_view firstMessage,
                        std::int64_t keyGeneration, std::int64_t expiresAt) {
  std::string message(sealDomain);
  // Only the part of firstMessage from its first line feed on is kept, which swaps the first
  // signature's domain tag for sealDomain. For "A\nx\ny", domain "S", generation 1 and expiry 5
  // the result is "S\nx\ny\n1\n5". A firstMessage with no line feed contributes nothing.
  const auto firstBreak = firstMessage.find('\n');
  if (firstBreak != std::string_view::npos) message += firstMessage.substr(firstBreak);
  message += '\n';
  message += std::to_string(keyGeneration);
  message += '\n';
  message += std::to_string(expiresAt);
  return message;
}

SealCheck checkSeal(const json::Value& root, std::string_view sealDomain,
                    std::string_view firstMessage, std::int64_t signedAt,
                    const DocumentTrust& trust) {
  try {
    // One seal member is enough to demand all three: a document carrying only expiresAt fails on
    // keyGeneration:absent, the first field read below.
    const bool anySealMember = root.presentMember("keyGeneration") ||
                               root.presentMember("expiresAt") || root.presentMember("signatures");
    if (!anySealMember) {
      // Stripping the seal must not bring back what it replaced.
      if (trust.sealRequired || trust.keys.generation > 0)
        return defect(SealDefectKind::signature, "seal:absent");
      return {};
    }
    auto generation = integerField(root, "keyGeneration", 0, 1'000'000);
    if (!generation.value) return defect(SealDefectKind::malformed, *generation.detail);
    auto expiresAt = integerField(root, "expiresAt", 0, kMaxDocumentTime);
    if (!expiresAt.value) return defect(SealDefectKind::malformed, *expiresAt.detail);
    if (*expiresAt.value < signedAt)
      return defect(SealDefectKind::malformed, "expiresAt:beforeSigned");

    // The generation must equal the launcher's exactly; older and newer are separate defects so
    // the detail tells which way it differs.
    if (*generation.value < trust.keys.generation)
      return defect(SealDefectKind::signature, "seal:retiredGeneration");
    if (*generation.value > trust.keys.generation)
      return defect(SealDefectKind::signature, "seal:unknownGeneration");
    // The install knows its generation but lost the key document that names its keys.
    if (trust.keys.keys.empty()) return defect(SealDefectKind::signature, "seal:keysUnknown");
    // Generation and expiry are part of the signed text, so editing either after signing surfaces
    // as a signature defect, not as malformed or expired.
    const std::string message =
        sealMessage(sealDomain, firstMessage, *generation.value, *expiresAt.value);
    if (auto bad = checkSetSignatures(root.presentMember("signatures"), trust.keys, message))
      return defect(SealDefectKind::signature, "seal:" + *bad);

    // Expiry is judged only on a document whose seal verified: nothing unsigned moves it.
    if (trust.now > *expiresAt.value + kExpirySkewSeconds)
      return defect(SealDefectKind::expired, "expiresAt:expired");
    // Reached only when now is at most expiresAt plus 600 seconds; a clock exactly 600 seconds
    // past the expiry still passes.
    return {true, *expiresAt.value, SealDefectKind::none, std::nullopt};
  } catch (...) {
    // Any exception raised while checking is reported as a signature defect with this fixed
    // detail, which keeps the never-throws contract.
    return defect(SealDefectKind::signature, "seal:signatures:belowThreshold");
  }
}

}  // namespace varnel2::launcher
