/*
 * Holds the checks that signed documents share. The member checks name the first defect as
 * "name:what" and fill their output only as far as they get. checkDetachedSignature decodes the
 * key and screens it with keyCheck, then decodes the signature and checks its length before
 * calling verifyEd25519, and turns any exception into invalid. keyDefectDetail maps the three
 * refused key kinds to detail texts.
 */
#include "trust/signed_document.h"

#include "base/base64.h"
#include "trust/ed25519.h"

namespace varnel2::launcher {
namespace {

// For example, ("schema", "absent") gives "schema:absent".
std::string defect(std::string_view name, std::string_view what) {
  std::string text(name);
  text += ':';
  text += what;
  return text;
}

// badKey or a key defect, or valid for a key signatures may be checked under.
SignatureCheck keyCheck(const std::optional<std::vector<std::uint8_t>>& key) {
  // Ruling out a missing decode or a wrong size first guarantees that the fixed-extent span below
  // gets exactly kEd25519PublicKeyBytes.
  if (!key || key->size() != kEd25519PublicKeyBytes) return SignatureCheck::badKey;
  switch (ed25519KeyDefect(
      std::span<const std::uint8_t, kEd25519PublicKeyBytes>(key->data(), key->size()))) {
    case Ed25519KeyDefect::placeholder: return SignatureCheck::placeholderKey;
    case Ed25519KeyDefect::nonCanonical: return SignatureCheck::nonCanonicalKey;
    case Ed25519KeyDefect::smallOrder: return SignatureCheck::smallOrderKey;
    case Ed25519KeyDefect::none: break;
  }
  return SignatureCheck::valid;
}

}  // namespace

std::optional<std::string> checkIntegerMember(const json::Value& root, std::string_view name,
                                              std::int64_t min, std::int64_t max,
                                              std::string_view rangeDefect, std::int64_t& value) {
  // Checked in order: absent, then notInt, then the range. value is written only when all three
  // pass.
  const json::Value* member = root.presentMember(name);
  if (member == nullptr) return defect(name, "absent");
  const auto integer = member->asInteger();
  if (!integer) return defect(name, "notInt");
  if (*integer < min || *integer > max) return defect(name, rangeDefect);
  value = *integer;
  return std::nullopt;
}

std::optional<std::string> checkSchemaMember(const json::Value& root) {
  std::int64_t schema = 0;
  // With min and max both 1, any other integer, 2 for example, gives "schema:unsupported".
  return checkIntegerMember(root, "schema", 1, 1, "unsupported", schema);
}

std::optional<std::string> checkStringMember(const json::Value& root, std::string_view name,
                                             const std::string*& text) {
  const json::Value* member = root.presentMember(name);
  if (member == nullptr) return defect(name, "absent");
  // text is set before the check, so on "notString" the caller is left holding a null pointer.
  text = member->asString();
  if (text == nullptr) return defect(name, "notString");
  return std::nullopt;
}

SignatureCheck checkDetachedSignature(std::string_view publicKeyBase64,
                                      std::string_view signatureBase64, std::string_view message) {
  try {
    const auto key = decodeBase64Strict(publicKeyBase64);
    // The key is screened before the signature is decoded, so a refused key is reported even when
    // the signature is also bad.
    if (const SignatureCheck check = keyCheck(key); check != SignatureCheck::valid) return check;
    const auto signature = decodeBase64Strict(signatureBase64);
    if (!signature) return SignatureCheck::invalid;
    // Text that is not base64 is already invalid above. Only decodable text of the wrong size
    // gives badLength.
    if (signature->size() != kEd25519SignatureBytes) return SignatureCheck::badLength;
    // The message's characters are viewed as unsigned bytes in place.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size());
    const bool valid = verifyEd25519(
        std::span<const std::uint8_t, kEd25519PublicKeyBytes>(key->data(), key->size()), bytes,
        std::span<const std::uint8_t, kEd25519SignatureBytes>(signature->data(),
                                                              signature->size()));
    return valid ? SignatureCheck::valid : SignatureCheck::invalid;
  } catch (...) {
    // Allocation failures and the like: a signature that cannot be checked is not valid.
    return SignatureCheck::invalid;
  }
}

std::optional<std::string> keyDefectDetail(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::placeholderKey: return "sig:placeholderKey";
    case SignatureCheck::nonCanonicalKey: return "sig:nonCanonicalKey";
    case SignatureCheck::smallOrderKey: return "sig:smallOrderKey";
    // Covers valid, badKey, badLength and invalid.
    default: return std::nullopt;
  }
}

std::optional<std::string> keyDefectDetail(std::string_view publicKeyBase64) {
  try {
    // An undecodable or wrong-length key becomes badKey here, which maps to no detail.
    return keyDefectDetail(keyCheck(decodeBase64Strict(publicKeyBase64)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnel2::launcher
