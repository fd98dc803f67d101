/*
 * Turns fetched update-manifest text into a verified UpdateManifest. parseUpdateManifest decodes
 * the JSON and runs _validate, which checks the members in a fixed order and names the first
 * defect as "member:defect". _fields then copies the checked members into
 * UnverifiedManifestFields. updateSigningMessage joins the signed values under a domain tag, and
 * either one Ed25519 key or a DocumentTrust seal decides whether that message was signed. The load
 * and verify functions catch every exception and report failure through UpdateCode or an empty
 * optional.
 */
#include "trust/update_manifest.h"

#include <algorithm>

#include "base/text_utf.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

// Upper-case digits are refused, so a digest has exactly one spelling in the signed message.
bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A text member with a length cap and no control characters; versions must also be canonical.
std::optional<std::string> checkTextMember(const json::Value& root, std::string_view name,
                                           std::size_t maxUnits, bool mustBeVersion) {
  const std::string* text = nullptr;
  // Checks run in this order: type, length in UTF-16 code units, control characters, then
  // canonical form, stopping at the first failure. Thirty 0x01 bytes therefore report
  // "version:tooLong", not "controlChar".
  if (auto defect = checkStringMember(root, name, text)) return defect;
  const std::string prefix = std::string(name) + ":";
  if (utf16Length(*text) > maxUnits) return prefix + "tooLong";
  if (_hasControlChar(*text)) return prefix + "controlChar";
  if (mustBeVersion && !AppVersion::isCanonical(*text)) return prefix + "notCanonical";
  return std::nullopt;
}

// Precondition for both helpers: _validate has passed, since the member pointer and its value are
// dereferenced unchecked.
const std::string& stringOf(const json::Value& root, std::string_view name) {
  return *root.presentMember(name)->asString();
}

std::int64_t integerOf(const json::Value& root, std::string_view name) {
  return *root.presentMember(name)->asInteger();
}

}  // namespace

// Integers go through std::to_string; with schema 1 and version "1.0.80" the message begins
// "varnel2-update.v1\n1\n1.0.80". Since _validate refuses control characters in version and url,
// and sha256 is pure hex, a validated value cannot carry a '\n' that would move later values onto
// other lines.
std::string updateSigningMessage(const UpdateSigningInputs& in) {
  std::string message(kUpdateSigningDomain);
  for (const std::string& line :
       {std::to_string(in.schema), in.version, in.url, in.sha256, std::to_string(in.sizeBytes),
        in.minSupportedVersion, std::to_string(in.publishedAt)}) {
    message += '\n';
    message += line;
  }
  return message;
}

std::string UnverifiedManifestFields::signingMessage() const {
  // The schema is 1 once the fields passed validation.
  return UpdateManifest{version, url, sha256, sizeBytes, minSupportedVersion, publishedAt}
      .signingMessage();
}

// The schema is fixed at 1 rather than read from the document, and both versions are rendered with
// toString.
std::string UpdateManifest::signingMessage() const {
  return updateSigningMessage({.schema = 1,
                               .version = version.toString(),
                               .url = url,
                               .sha256 = sha256,
                               .sizeBytes = sizeBytes,
                               .minSupportedVersion = minSupportedVersion.toString(),
                               .publishedAt = publishedAt});
}

bool _hasControlChar(std::string_view text) {
  // In UTF-8 these code points are single bytes that never occur inside a longer sequence.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// These multi-byte sequences pass _hasControlChar, which looks at single bytes only; in this file
// the check is applied to notes alone.
bool _hasLineSeparatorChar(std::string_view text) {
  return text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Members are checked in signing-message order, then sig, and the first defect ends the run.
// Integer bounds are inclusive: sizeBytes from 1 to kMaxPayloadBytes, publishedAt from 0 to
// kMaxDocumentTime. The parsed integers land in ignored, and _fields reads them again.
std::optional<std::string> _validate(const json::Value& root) {
  std::int64_t ignored = 0;
  const std::string* text = nullptr;
  if (auto d = checkSchemaMember(root)) return d;
  if (auto d = checkTextMember(root, "version", kMaxSignedVersionUnits, true)) return d;
  if (auto d = checkTextMember(root, "url", kMaxManifestUrlUnits, false)) return d;
  if (auto d = checkStringMember(root, "sha256", text)) return d;
  if (!isLowerHex64(*text)) return std::string("sha256:notLowerHex64");
  if (auto d = checkIntegerMember(root, "sizeBytes", 1, kMaxPayloadBytes, "outOfRange", ignored))
    return d;
  if (auto d = checkTextMember(root, "minSupportedVersion", kMaxSignedVersionUnits, true)) return d;
  if (auto d = checkIntegerMember(root, "publishedAt", 0, kMaxDocumentTime, "outOfRange", ignored))
    return d;
  // sig only has to be a string here. Its encoding and length are left to the signature check, so
  // a bad sig becomes sigFail, not manifestMalformed.
  if (auto d = checkStringMember(root, "sig", text)) return d;
  return std::nullopt;
}

// Precondition: root passed _validate, as every lookup and AppVersion::parse result is
// dereferenced unchecked. notes is never a defect: a non-string, a text over
// kMaxManifestNotesUnits UTF-16 units, or one with a control or line-separator character is simply
// dropped.
UnverifiedManifestFields _fields(const json::Value& root) {
  UnverifiedManifestFields fields;
  fields.schema = integerOf(root, "schema");
  fields.version = *AppVersion::parse(stringOf(root, "version"));
  fields.url = stringOf(root, "url");
  fields.sha256 = stringOf(root, "sha256");
  fields.sizeBytes = integerOf(root, "sizeBytes");
  fields.minSupportedVersion = *AppVersion::parse(stringOf(root, "minSupportedVersion"));
  fields.publishedAt = integerOf(root, "publishedAt");
  fields.sig = stringOf(root, "sig");
  if (const json::Value* notes = root.presentMember("notes")) {
    const std::string* text = notes->asString();
    if (text != nullptr && utf16Length(*text) <= kMaxManifestNotesUnits &&
        !_hasControlChar(*text) && !_hasLineSeparatorChar(*text)) {
      fields.notes = *text;
    }
  }
  return fields;
}

ManifestParseResult parseUpdateManifest(std::string_view text) {
  ManifestParseResult result;
  auto root = json::parse(text);
  if (!root) {
    result.code = UpdateCode::notJson;
    return result;
  }
  if (root->asObject() == nullptr) {
    result.code = UpdateCode::manifestMalformed;
    result.detail = "root:notAnObject";
    return result;
  }
  // Stored before validation, so a manifestMalformed result still carries the decoded object.
  result.json = std::move(*root);
  if (auto defect = _validate(*result.json)) {
    result.code = UpdateCode::manifestMalformed;
    result.detail = std::move(defect);
    return result;
  }
  result.fields = _fields(*result.json);
  return result;
}

// Validation is repeated because json comes straight from the caller. Only the six values copied
// into UpdateManifest leave this function, so notes and unknown members never reach a verified
// result; any exception becomes none.
std::optional<UpdateManifest> verifyUpdateManifest(const json::Value* json,
                                                   std::string_view publicKeyBase64) {
  try {
    if (json == nullptr || json->asObject() == nullptr || _validate(*json)) return std::nullopt;
    const UnverifiedManifestFields fields = _fields(*json);
    if (checkDetachedSignature(publicKeyBase64, fields.sig, fields.signingMessage()) !=
        SignatureCheck::valid) {
      return std::nullopt;
    }
    return UpdateManifest{
        fields.version,    fields.url, fields.sha256, fields.sizeBytes, fields.minSupportedVersion,
        fields.publishedAt};
  } catch (...) {
    return std::nullopt;
  }
}

ManifestLoadResult loadUpdateManifest(std::string_view text, std::string_view publicKeyBase64) {
  try {
    ManifestParseResult parsed = parseUpdateManifest(text);
    if (parsed.code) return {std::nullopt, parsed.code, std::move(parsed.detail)};
    // parsed.json is set because no code was reported. verifyUpdateManifest validates it and
    // extracts the fields again.
    auto manifest = verifyUpdateManifest(&*parsed.json, publicKeyBase64);
    // A signature failure says nothing more, except when the launcher's own key can never verify.
    if (!manifest) return {std::nullopt, UpdateCode::sigFail, keyDefectDetail(publicKeyBase64)};
    return {std::move(manifest), std::nullopt, std::nullopt};
  } catch (...) {
    // Only resource exhaustion gets here; the document is then treated as not verified.
    return {std::nullopt, UpdateCode::sigFail, std::nullopt};
  }
}

// The seal decides first: a malformed seal member is a manifest defect, a bad or expired seal is
// sigFail with the seal's detail, and an accepted seal sets sealed. Anything else falls back to
// the single-key overload.
ManifestLoadResult loadUpdateManifest(std::string_view text, const DocumentTrust& trust) {
  try {
    ManifestParseResult parsed = parseUpdateManifest(text);
    if (parsed.code) return {std::nullopt, parsed.code, std::move(parsed.detail)};
    const UnverifiedManifestFields& fields = *parsed.fields;
    const SealCheck seal = checkSeal(*parsed.json, kUpdateSealDomain, fields.signingMessage(),
                                     fields.publishedAt, trust);
    switch (seal.kind) {
      case SealDefectKind::malformed:
        return {std::nullopt, UpdateCode::manifestMalformed, seal.detail};
      case SealDefectKind::signature:
      case SealDefectKind::expired: return {std::nullopt, UpdateCode::sigFail, seal.detail};
      case SealDefectKind::none: break;
    }
    if (seal.sealed) {
      return {UpdateManifest{fields.version, fields.url, fields.sha256, fields.sizeBytes,
                             fields.minSupportedVersion, fields.publishedAt},
              std::nullopt, std::nullopt, true};
    }
    // Only generation 0 gets here (checkSeal refuses unsealed documents after a rotation), and
    // its one key is the built-in key.
    if (trust.keys.keys.empty()) return {std::nullopt, UpdateCode::sigFail, std::nullopt};
    // Re-enters the key overload with the raw text, so parsing runs a second time and sealed stays
    // false.
    return loadUpdateManifest(text, trust.keys.keys.front());
  } catch (...) {
    return {std::nullopt, UpdateCode::sigFail, std::nullopt};
  }
}

}  // namespace varnel2::launcher
