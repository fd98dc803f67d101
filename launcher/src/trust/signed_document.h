// What the signed update documents (channel manifest, revocation list) share: the member checks
// that name the first defect, and the check of a detached Ed25519 signature given as base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/launcher_json.h"

namespace varnel2::launcher {

// Publication and issue times: seconds since 1970, up to 2100-01-01T00:00:00Z.
inline constexpr std::int64_t kMaxDocumentTime = 4102444800;
// Longest version text a document may hold, in UTF-16 code units.
inline constexpr std::size_t kMaxSignedVersionUnits = 23;

// An integer member in [min, max]: none and the value, or "name:absent" (missing or null),
// "name:notInt" (any other value, 1.0 included) or "name:" + rangeDefect.
[[nodiscard]] std::optional<std::string> checkIntegerMember(const json::Value& root,
                                                            std::string_view name, std::int64_t min,
                                                            std::int64_t max,
                                                            std::string_view rangeDefect,
                                                            std::int64_t& value);

// "schema" must be the integer 1: "schema:absent", "schema:notInt", "schema:unsupported".
[[nodiscard]] std::optional<std::string> checkSchemaMember(const json::Value& root);

// A string member: none and the text, or "name:absent" / "name:notString".
[[nodiscard]] std::optional<std::string> checkStringMember(const json::Value& root,
                                                           std::string_view name,
                                                           const std::string*& text);

enum class SignatureCheck {
  valid,
  badKey,
  placeholderKey,
  nonCanonicalKey,
  smallOrderKey,
  badLength,
  invalid
};

// Verifies signatureBase64 over message with publicKeyBase64, both strict base64. badKey: the key
// is not 32 bytes of base64; placeholderKey, nonCanonicalKey, smallOrderKey: the key is one no
// signature may be checked under (see ed25519KeyDefect); badLength: the signature is base64 of
// other than 64 bytes; invalid: the signature is not base64 or does not verify. Never throws.
[[nodiscard]] SignatureCheck checkDetachedSignature(std::string_view publicKeyBase64,
                                                    std::string_view signatureBase64,
                                                    std::string_view message);

// The detail for a key no signature may be checked under: "sig:placeholderKey" (this launcher
// was built without a real key and can never accept a document), "sig:nonCanonicalKey" or
// "sig:smallOrderKey"; none for any other result.
[[nodiscard]] std::optional<std::string> keyDefectDetail(SignatureCheck check);

// keyDefectDetail for the key alone, before any document is looked at.
[[nodiscard]] std::optional<std::string> keyDefectDetail(std::string_view publicKeyBase64);

}  // namespace varnel2::launcher
