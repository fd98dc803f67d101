// The signed channel manifest: the document that names the newest version of the channel, where
// its payload archive lies, the archive's digest and size, the oldest supported version and the
// publication time. Nothing in it is trusted before its Ed25519 signature has been verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_version.h"
#include "base/launcher_json.h"
#include "base/update_code.h"
#include "trust/document_seal.h"

namespace varnel2::launcher {

// First line of every manifest signing message, so that a manifest signature is never valid for
// any other kind of signed document.
inline constexpr std::string_view kUpdateSigningDomain = "varnel2-update.v1";

// 64 lower-case hexadecimal digits, nothing else.
inline constexpr std::string_view kSha256HexPattern = "^[0-9a-f]{64}$";

inline constexpr std::size_t kMaxManifestUrlUnits = 512;
inline constexpr std::int64_t kMaxPayloadBytes = 314572800;  // 300 MiB
inline constexpr std::size_t kMaxManifestNotesUnits = 500;

// The values a manifest signature covers, versions as canonical text.
struct UpdateSigningInputs {
  std::int64_t schema = 1;
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  std::string minSupportedVersion;
  std::int64_t publishedAt = 0;
};

// The domain tag and the seven values, one per line, joined by "\n" without a final line feed.
std::string updateSigningMessage(const UpdateSigningInputs& inputs);

// The members of a manifest that passed validation, before its signature is checked.
struct UnverifiedManifestFields {
  std::int64_t schema = 1;
  AppVersion version;
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  AppVersion minSupportedVersion;
  std::int64_t publishedAt = 0;
  std::optional<std::string> notes;  // only a short single-line text; never signed
  std::string sig;

  std::string signingMessage() const;
};

// A manifest whose signature verified.
struct UpdateManifest {
  AppVersion version;
  std::string url;
  std::string sha256;
  std::int64_t sizeBytes = 0;
  AppVersion minSupportedVersion;
  std::int64_t publishedAt = 0;

  // The message its first signature covers (updateSigningMessage of its values).
  std::string signingMessage() const;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Exactly one of fields and code is set; json holds the decoded root whenever it was an object.
struct ManifestParseResult {
  std::optional<json::Value> json;
  std::optional<UnverifiedManifestFields> fields;
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;
};

// Exactly one of manifest and code is set.
struct ManifestLoadResult {
  std::optional<UpdateManifest> manifest;
  std::optional<UpdateCode> code;
  std::optional<std::string> detail;
  bool sealed = false;  // the manifest was accepted by its seal (document_seal.h)
};

// The fetched body (UTF-8, malformed parts already replaced) to a verified manifest, or NOT_JSON,
// MANIFEST_MALFORMED with the first defect, or SIG_FAIL: without detail, or with the defect of a
// key no signature may be checked under ("sig:placeholderKey", ...). Never throws.
[[nodiscard]] ManifestLoadResult loadUpdateManifest(std::string_view text,
                                                    std::string_view publicKeyBase64);

// The same for a launcher that knows key generations and expiry: a sealed document is accepted by
// its seal under trust.keys, an unsealed one only as above (with the built-in key of generation 0)
// and only while trust allows it. Seal defects: MANIFEST_MALFORMED for a malformed seal member,
// SIG_FAIL with the seal's detail for the rest, "expiresAt:expired" included. Never throws.
[[nodiscard]] ManifestLoadResult loadUpdateManifest(std::string_view text,
                                                    const DocumentTrust& trust);

// Decodes and validates without checking the signature. Never throws.
[[nodiscard]] ManifestParseResult parseUpdateManifest(std::string_view text);

// The verified manifest, or none when json is missing, fails validation, or its signature does not
// verify under publicKeyBase64 for any reason. Never throws.
[[nodiscard]] std::optional<UpdateManifest> verifyUpdateManifest(const json::Value* json,
                                                                 std::string_view publicKeyBase64);

// Internal, exposed for tests.
// The first defect as "member:defect", or none.
[[nodiscard]] std::optional<std::string> _validate(const json::Value& json);
// The fields of a document that passed _validate.
UnverifiedManifestFields _fields(const json::Value& json);
// A code unit below 0x20 or equal to 0x7F.
bool _hasControlChar(std::string_view text);
// U+0085, U+2028 or U+2029.
bool _hasLineSeparatorChar(std::string_view text);

}  // namespace varnel2::launcher
