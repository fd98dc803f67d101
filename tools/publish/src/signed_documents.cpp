#include "signed_documents.h"

#include <algorithm>

#include "base64.h"
#include "launcher_json.h"
#include "update_manifest.h"
#include "update_revocation.h"

namespace varnel2::publish {
namespace {

std::optional<std::string> signatureText(const PrivateKey& key, const std::string& message) {
  const auto signature = signEd25519(
      key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!signature) return std::nullopt;
  return launcher::encodeBase64(*signature);
}

SignedDocument failed(std::string error) { return {std::nullopt, std::move(error)}; }

std::string refusal(std::string_view what, launcher::UpdateCode code,
                    const std::optional<std::string>& detail) {
  std::string text = "the launcher would refuse this " + std::string(what) + ": " +
                     std::string(launcher::wireName(code));
  if (detail) text += " " + *detail;
  return text;
}

}  // namespace

SignedDocument signedManifestDocument(const launcher::UpdateManifest& r, const PrivateKey& key) {
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) return failed("the public key could not be derived from the private key");
  const std::string message =
      launcher::updateSigningMessage({.schema = 1,
                                      .version = r.version.toString(),
                                      .url = r.url,
                                      .sha256 = r.sha256,
                                      .sizeBytes = r.sizeBytes,
                                      .minSupportedVersion = r.minSupportedVersion.toString(),
                                      .publishedAt = r.publishedAt});
  const auto sig = signatureText(key, message);
  if (!sig) return failed("signing failed");
  const launcher::json::Value document = launcher::json::Value::object({
      {"schema", launcher::json::Value::integer(1)},
      {"version", launcher::json::Value::string(r.version.toString())},
      {"url", launcher::json::Value::string(r.url)},
      {"sha256", launcher::json::Value::string(r.sha256)},
      {"sizeBytes", launcher::json::Value::integer(r.sizeBytes)},
      {"minSupportedVersion", launcher::json::Value::string(r.minSupportedVersion.toString())},
      {"publishedAt", launcher::json::Value::integer(r.publishedAt)},
      {"sig", launcher::json::Value::string(*sig)},
  });
  std::string text = launcher::json::writeCompact(document) + "\n";

  const launcher::ManifestLoadResult check =
      launcher::loadUpdateManifest(text, launcher::encodeBase64(*publicKey));
  if (check.code) return failed(refusal("manifest", *check.code, check.detail));
  if (check.manifest != r) return failed("the manifest does not read back as written");
  return {std::move(text), std::nullopt};
}

SignedDocument signedRevocationDocument(std::int64_t issuedAt,
                                        std::vector<launcher::AppVersion> versions,
                                        const PrivateKey& key) {
  std::sort(versions.begin(), versions.end());
  if (std::adjacent_find(versions.begin(), versions.end()) != versions.end()) {
    return failed("a version is listed twice");
  }
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) return failed("the public key could not be derived from the private key");
  std::vector<std::string> texts;
  launcher::json::Array list;
  for (const launcher::AppVersion& v : versions) {
    texts.push_back(v.toString());
    list.push_back(launcher::json::Value::string(v.toString()));
  }
  const auto sig = signatureText(key, launcher::revocationSigningMessage(
                                          {.issuedAt = issuedAt, .schema = 1, .versions = texts}));
  if (!sig) return failed("signing failed");
  const launcher::json::Value document = launcher::json::Value::object({
      {"schema", launcher::json::Value::integer(1)},
      {"issuedAt", launcher::json::Value::integer(issuedAt)},
      {"versions", launcher::json::Value::array(std::move(list))},
      {"sig", launcher::json::Value::string(*sig)},
  });
  std::string text = launcher::json::writeCompact(document) + "\n";

  const launcher::RevocationLoadResult check =
      launcher::loadRevocation(text, launcher::encodeBase64(*publicKey));
  if (check.detail)
    return failed(
        refusal("revocation list", launcher::UpdateCode::revocationMalformed, check.detail));
  if (check.revocation->versions != versions)
    return failed("the revocation list does not read back as written");
  return {std::move(text), std::nullopt};
}

}  // namespace varnel2::publish
