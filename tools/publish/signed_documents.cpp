/*
 * Produces the signed text of an update manifest and of a revocation list. Each builds the
 * launcher's signing message from the same values it writes, signs it, stores the base64 signature
 * under "sig", and writes compact JSON with a trailing newline. The text is then loaded back
 * through the launcher's own loader with the public key derived from the signing key. It is
 * returned only if that loader accepts it and reads back the same values; otherwise the result
 * carries an error and no text.
 */
#include "signed_documents.h"

#include <algorithm>

#include "base64.h"
#include "launcher_json.h"
#include "update_manifest.h"
#include "update_revocation.h"

namespace varnel2::publish {
namespace {

std::optional<std::string> signatureText(const PrivateKey& key, const std::string& message) {
  // The message bytes are signed exactly as they are, and a failed signing becomes none here.
  const auto signature = signEd25519(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!signature) return std::nullopt;
  return encodeBase64(*signature);
}

SignedDocument failed(std::string error) { return {std::nullopt, std::move(error)}; }

// Produces, for example, "the launcher would refuse this manifest: " followed by the code's wire
// name, then the detail when there is one.
std::string refusal(std::string_view what, UpdateCode code, const std::optional<std::string>& detail) {
  std::string text = "the launcher would refuse this " + std::string(what) + ": " + std::string(wireName(code));
  if (detail) text += " " + *detail;
  return text;
}

}  // namespace

SignedDocument signedManifestDocument(const UpdateManifest& r, const PrivateKey& key) {
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) return failed("the public key could not be derived from the private key");
  // The message is built from the same values the document below writes, schema 1 included, so the
  // two have to change together.
  const std::string message = updateSigningMessage({.schema = 1,
                                                    .version = r.version.toString(),
                                                    .url = r.url,
                                                    .sha256 = r.sha256,
                                                    .sizeBytes = r.sizeBytes,
                                                    .minSupportedVersion = r.minSupportedVersion.toString(),
                                                    .publishedAt = r.publishedAt});
  const auto sig = signatureText(key, message);
  if (!sig) return failed("signing failed");
  const json::Value document = json::Value::object({
      {"schema", json::Value::integer(1)},
      {"version", json::Value::string(r.version.toString())},
      {"url", json::Value::string(r.url)},
      {"sha256", json::Value::string(r.sha256)},
      {"sizeBytes", json::Value::integer(r.sizeBytes)},
      {"minSupportedVersion", json::Value::string(r.minSupportedVersion.toString())},
      {"publishedAt", json::Value::integer(r.publishedAt)},
      {"sig", json::Value::string(*sig)},
  });
  std::string text = json::writeCompact(document) + "\n";

  // The public key derived from the signing key is what the loader verifies the new signature
  // with.
  const ManifestLoadResult check = loadUpdateManifest(text, encodeBase64(*publicKey));
  if (check.code) return failed(refusal("manifest", *check.code, check.detail));
  // Even a document the loader accepts is rejected when any field does not come back equal to the
  // input.
  if (check.manifest != r) return failed("the manifest does not read back as written");
  return {std::move(text), std::nullopt};
}

// versions is taken by value, so sorting it leaves the caller's list alone.
SignedDocument signedRevocationDocument(std::int64_t issuedAt, std::vector<AppVersion> versions, const PrivateKey& key) {
  // Sorting puts the list in ascending order for both the message and the document, and makes
  // duplicates neighbours: {1.2, 1.0, 1.2} becomes {1.0, 1.2, 1.2}, which adjacent_find reports.
  std::sort(versions.begin(), versions.end());
  if (std::adjacent_find(versions.begin(), versions.end()) != versions.end()) {
    return failed("a version is listed twice");
  }
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) return failed("the public key could not be derived from the private key");
  std::vector<std::string> texts;
  json::Array list;
  for (const AppVersion& v : versions) {
    texts.push_back(v.toString());
    list.push_back(json::Value::string(v.toString()));
  }
  const auto sig = signatureText(key, revocationSigningMessage({.issuedAt = issuedAt, .schema = 1, .versions = texts}));
  if (!sig) return failed("signing failed");
  const json::Value document = json::Value::object({
      {"schema", json::Value::integer(1)},
      {"issuedAt", json::Value::integer(issuedAt)},
      {"versions", json::Value::array(std::move(list))},
      {"sig", json::Value::string(*sig)},
  });
  std::string text = json::writeCompact(document) + "\n";

  const RevocationLoadResult check = loadRevocation(text, encodeBase64(*publicKey));
  // Any detail from the loader is reported as a malformed revocation list.
  if (check.detail) return failed(refusal("revocation list", UpdateCode::revocationMalformed, check.detail));
  // The read-back versions are compared with the sorted list, not with the caller's order.
  if (check.revocation->versions != versions) return failed("the revocation list does not read back as written");
  return {std::move(text), std::nullopt};
}

}  // namespace varnel2::publish
