/*
 * Builds the signed JSON documents the publisher writes: update manifests, revocation lists,
 * rollout plans placed inside a channel document, and key-chain documents. Each builder signs with
 * Ed25519 and serializes with writeCompact plus a trailing newline. It then loads the result
 * through the launcher's own loader or verifier and returns an error if the result is refused or
 * reads back differently from what was asked. Sealed variants first build the single-key document,
 * then append keyGeneration, expiresAt and a list of per-key signatures over a seal message
 * derived from the first signing message. Results come back as a SignedDocument with either text
 * or error set.
 */
#include "signed_documents.h"

#include <algorithm>
#include <variant>

#include "base/base64.h"
#include "base/launcher_json.h"
#include "trust/document_seal.h"
#include "trust/key_chain.h"
#include "trust/rollout_plan.h"
#include "trust/update_manifest.h"
#include "trust/update_revocation.h"

namespace varnel2::publish {
namespace {

// Signs the message's bytes and returns the signature as base64, or nullopt if signing fails.
std::optional<std::string> signatureText(const PrivateKey& key, const std::string& message) {
  const auto signature = signEd25519(
      key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!signature) return std::nullopt;
  return launcher::encodeBase64(*signature);
}

SignedDocument failed(std::string error) { return {std::nullopt, std::move(error)}; }

// What a manifest's first signature covers.
std::string firstManifestMessage(const launcher::UpdateManifest& r) { return r.signingMessage(); }

namespace json = launcher::json;

}  // namespace

// Produces one {"key", "sig"} object per key, in the given order, all signing the same message. A
// single failed key derivation or signature makes the whole result nullopt, and an empty key list
// gives an empty array.
std::optional<json::Value> signatureList(const std::vector<const PrivateKey*>& keys,
                                         const std::string& message) {
  json::Array list;
  for (const PrivateKey* key : keys) {
    const auto publicKey = publicKeyOf(*key);
    const auto sig = signatureText(*key, message);
    if (!publicKey || !sig) return std::nullopt;
    list.push_back(
        json::Value::object({{"key", json::Value::string(launcher::encodeBase64(*publicKey))},
                             {"sig", json::Value::string(*sig)}}));
  }
  return json::Value::array(std::move(list));
}

std::optional<launcher::KeySet> setOf(const std::vector<const PrivateKey*>& keys,
                                      std::int64_t generation) {
  // The key count fills the third member and zero the fourth. nextKeyDocument later sets threshold
  // and issuedAt itself on the result.
  launcher::KeySet set{generation, {}, static_cast<std::int64_t>(keys.size()), 0};
  for (const PrivateKey* key : keys) {
    const auto publicKey = publicKeyOf(*key);
    if (!publicKey) return std::nullopt;
    set.keys.push_back(launcher::encodeBase64(*publicKey));
  }
  return set;
}

namespace {

// The document's members with the seal members appended.
std::string sealed(json::Value document, const SealSpec& seal, const json::Value& signatures) {
  // Dereferences asObject, so the document must be a JSON object. The seal members go after the
  // existing ones, leaving the first document's members in their original order.
  json::Object members = *document.asObject();
  members.push_back({"keyGeneration", json::Value::integer(seal.keyGeneration)});
  members.push_back({"expiresAt", json::Value::integer(seal.expiresAt)});
  members.push_back({"signatures", signatures});
  return json::writeCompact(json::Value::object(std::move(members))) + "\n";
}

// A document signed first as launchers before the seal read it, sealed: its text and the key set
// to read it back under, or an error.
struct Sealed {
  std::string text;
  launcher::KeySet set;
};
// The seal signatures cover sealMessage(domain, firstMessage, generation, expiry), which ties them
// to this kind of document and to what the first signature covered. firstText came from
// writeCompact, so parsing it back is expected to succeed.
std::variant<Sealed, std::string> sealOf(const std::string& firstText, std::string_view domain,
                                         const std::string& firstMessage, const SealSpec& spec) {
  const auto signatures = signatureList(
      spec.keys, launcher::sealMessage(domain, firstMessage, spec.keyGeneration, spec.expiresAt));
  const auto set = setOf(spec.keys, spec.keyGeneration);
  if (!signatures || !set) return std::string("signing failed");
  return Sealed{sealed(*json::parse(firstText), spec, *signatures), *set};
}

// Accepts 1 to kMaxDocumentSignatures keys and an expiry from signedAt up to kMaxDocumentTime
// inclusive. With signedAt 100, an expiry of 100 passes and 99 is refused.
std::optional<std::string> sealDefect(const SealSpec& seal, std::int64_t signedAt) {
  if (seal.keys.empty()) return "a sealed document needs at least one sealing key";
  if (seal.keys.size() > launcher::kMaxDocumentSignatures)
    return "a document carries at most " + std::to_string(launcher::kMaxDocumentSignatures) +
           " signatures";
  if (seal.expiresAt < signedAt || seal.expiresAt > launcher::kMaxDocumentTime)
    return "the expiry must lie between the signing time and " +
           std::to_string(launcher::kMaxDocumentTime);
  return std::nullopt;
}

// Builds "the launcher would refuse this <what>: <wire name>", with the loader's detail appended
// when there is one.
std::string refusal(std::string_view what, launcher::UpdateCode code,
                    const std::optional<std::string>& detail) {
  std::string text = "the launcher would refuse this " + std::string(what) + ": " +
                     std::string(launcher::wireName(code));
  if (detail) text += " " + *detail;
  return text;
}

}  // namespace

// Signs the manifest's signingMessage with the one key and writes schema 1 with the manifest's
// fields and that signature.
SignedDocument signedManifestDocument(const launcher::UpdateManifest& r, const PrivateKey& key) {
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) return failed("the public key could not be derived from the private key");
  const std::string message = firstManifestMessage(r);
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

  // Reads the text back trusting only this key's public half. A refusal code, or a manifest that
  // differs from r, means the written fields do not carry what was signed.
  const launcher::ManifestLoadResult check =
      launcher::loadUpdateManifest(text, launcher::encodeBase64(*publicKey));
  if (check.code) return failed(refusal("manifest", *check.code, check.detail));
  if (check.manifest != r) return failed("the manifest does not read back as written");
  return {std::move(text), std::nullopt};
}

SignedDocument signedRevocationDocument(std::int64_t issuedAt,
                                        std::vector<launcher::AppVersion> versions,
                                        const PrivateKey& key) {
  // Sorting puts equal versions next to each other and fixes the listed order whatever the input
  // order was: {2.0, 1.0, 2.0} becomes {1.0, 2.0, 2.0} and is refused.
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
  // The signing message is built from the same sorted version strings written into the document,
  // so the signature and the list agree.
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
  // A refusal shows up as detail on the result and is reported under revocationMalformed. With no
  // detail the result is read back as a parsed revocation.
  if (check.detail)
    return failed(
        refusal("revocation list", launcher::UpdateCode::revocationMalformed, check.detail));
  if (check.revocation->versions != versions)
    return failed("the revocation list does not read back as written");
  return {std::move(text), std::nullopt};
}

SignedDocument signedManifestDocument(const launcher::UpdateManifest& r, const PrivateKey& firstKey,
                                      const SealSpec& spec) {
  // The seal is checked against publishedAt before anything is signed, so an expiry earlier than
  // the publication time fails without signing.
  if (auto defect = sealDefect(spec, r.publishedAt)) return failed(*defect);
  const SignedDocument first = signedManifestDocument(r, firstKey);
  if (first.error) return first;
  auto made = sealOf(*first.text, launcher::kUpdateSealDomain, firstManifestMessage(r), spec);
  if (const auto* error = std::get_if<std::string>(&made)) return failed(*error);
  auto& [text, set] = std::get<Sealed>(made);

  const launcher::ManifestLoadResult check =
      launcher::loadUpdateManifest(text, launcher::DocumentTrust{set, true, r.publishedAt});
  if (check.code) return failed(refusal("manifest", *check.code, check.detail));
  // check.sealed must be true, so the loader used the seal and did not accept the document on its
  // first signature alone.
  if (!check.sealed || check.manifest != r)
    return failed("the manifest does not read back as written");
  return {std::move(text), std::nullopt};
}

SignedDocument signedRevocationDocument(std::int64_t issuedAt,
                                        std::vector<launcher::AppVersion> versions,
                                        const PrivateKey& firstKey, const SealSpec& spec) {
  if (auto defect = sealDefect(spec, issuedAt)) return failed(*defect);
  const SignedDocument first = signedRevocationDocument(issuedAt, versions, firstKey);
  if (first.error) return first;
  // The single-key call took its own copy of versions, so they are sorted again here to rebuild
  // exactly the message that call signed.
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> texts;
  for (const launcher::AppVersion& v : versions) texts.push_back(v.toString());
  auto made = sealOf(
      *first.text, launcher::kRevocationSealDomain,
      launcher::revocationSigningMessage({.issuedAt = issuedAt, .schema = 1, .versions = texts}),
      spec);
  if (const auto* error = std::get_if<std::string>(&made)) return failed(*error);
  auto& [text, set] = std::get<Sealed>(made);

  const launcher::RevocationLoadResult check =
      launcher::loadRevocation(text, launcher::DocumentTrust{set, true, issuedAt});
  if (check.detail)
    return failed(
        refusal("revocation list", launcher::UpdateCode::revocationMalformed, check.detail));
  if (!check.sealed || check.revocation->versions != versions)
    return failed("the revocation list does not read back as written");
  return {std::move(text), std::nullopt};
}

SignedDocument withRolloutPlan(const std::string& channelText,
                               const launcher::UpdateManifest& manifest,
                               const launcher::RolloutPlan& plan, const SealSpec& seal) {
  // A rollout plan carries no expiry, so only the number of keys is checked.
  if (seal.keys.empty() || seal.keys.size() > launcher::kMaxDocumentSignatures)
    return failed("a rollout plan needs 1 to " + std::to_string(launcher::kMaxDocumentSignatures) +
                  " signing keys");
  const auto root = json::parse(channelText);
  if (!root || root->asObject() == nullptr) return failed("the channel document is not JSON");
  // The signatures cover rolloutSigningMessage(plan, manifest, generation), which binds the plan
  // to this manifest and key generation.
  const auto signatures =
      signatureList(seal.keys, launcher::rolloutSigningMessage(plan, manifest, seal.keyGeneration));
  const auto set = setOf(seal.keys, seal.keyGeneration);
  if (!signatures || !set) return failed("signing failed");
  json::Object planMembers = *plan.toJson().asObject();
  planMembers.push_back({"keyGeneration", json::Value::integer(seal.keyGeneration)});
  planMembers.push_back({"signatures", *signatures});
  json::Object members;
  // Any existing rollout member is dropped and the new plan appended last. The channel's other
  // members keep their order.
  for (const json::Member& member : *root->asObject())
    if (member.name != launcher::kRolloutMember) members.push_back(member);
  members.push_back(
      {std::string(launcher::kRolloutMember), json::Value::object(std::move(planMembers))});
  const json::Value document = json::Value::object(std::move(members));

  const launcher::RolloutLoad check = launcher::loadRolloutPlan(document, manifest, *set);
  // Only a result of kind plan counts as accepted. Any other kind is reported with its detail, or
  // with nothing after the colon if it has none.
  if (check.kind != launcher::RolloutLoad::Kind::plan)
    return failed("the launcher would refuse this rollout plan: " + check.detail.value_or(""));
  if (!(*check.plan == plan)) return failed("the rollout plan does not read back as written");
  return {json::writeCompact(document) + "\n", std::nullopt};
}

SignedDocument nextKeyDocument(const std::optional<std::string>& chain,
                               const std::string& builtInKey,
                               const std::vector<const PrivateKey*>& previousKeys,
                               const std::vector<const PrivateKey*>& newKeys,
                               std::int64_t threshold, std::int64_t issuedAt) {
  // The chain starts at the built-in key set. Without a current chain document, the new link
  // follows that root directly.
  const launcher::KeySet root = launcher::builtInKeySet(builtInKey);
  json::Array links;
  launcher::KeySet last = root;
  if (chain) {
    const launcher::KeyChainResult verified = launcher::verifyKeyChain(*chain, root);
    if (!verified.links)
      return failed("the current key document does not verify from the built-in key: " +
                    *verified.detail);
    // The existing links are copied as JSON without change. The last verified set becomes the
    // predecessor the new generation follows.
    links = *json::parse(*chain)->presentMember("links")->asArray();
    if (!verified.links->empty()) last = verified.links->back();
  }
  if (links.size() >= launcher::kMaxKeyChainLinks)
    return failed("the key document already holds " + std::to_string(launcher::kMaxKeyChainLinks) +
                  " generations, the most a launcher accepts");
  if (newKeys.empty() || newKeys.size() > launcher::kMaxKeysPerSet)
    return failed("a generation has 1 to " + std::to_string(launcher::kMaxKeysPerSet) + " keys");
  if (threshold < 1 || threshold > static_cast<std::int64_t>(newKeys.size()))
    return failed("the threshold must lie between 1 and the number of new keys");
  // An equal time is allowed; only a time earlier than the last generation's is refused.
  if (issuedAt < last.issuedAt) return failed("the new generation would be signed before the last");
  if (previousKeys.size() + newKeys.size() > launcher::kMaxDocumentSignatures)
    return failed("a link carries at most " + std::to_string(launcher::kMaxDocumentSignatures) +
                  " signatures");

  // Generations count up by one. After a chain whose last link is generation 2, the new link is
  // generation 3.
  const auto newSet = setOf(newKeys, last.generation + 1);
  if (!newSet) return failed("the public key could not be derived from a private key");
  launcher::KeySet link = *newSet;
  link.threshold = threshold;
  link.issuedAt = issuedAt;
  // Every previous key and every new key sign the same keySetSigningMessage, previous ones first.
  // That is why their total is capped above.
  std::vector<const PrivateKey*> signers = previousKeys;
  signers.insert(signers.end(), newKeys.begin(), newKeys.end());
  const auto signatures = signatureList(signers, launcher::keySetSigningMessage(link));
  if (!signatures) return failed("signing failed");
  json::Array keys;
  for (const std::string& key : link.keys) keys.push_back(json::Value::string(key));
  links.push_back(json::Value::object({
      {"generation", json::Value::integer(link.generation)},
      {"issuedAt", json::Value::integer(link.issuedAt)},
      {"threshold", json::Value::integer(link.threshold)},
      {"keys", json::Value::array(std::move(keys))},
      {"signatures", *signatures},
  }));
  std::string text =
      json::writeCompact(json::Value::object(
          {{"schema", json::Value::integer(1)}, {"links", json::Value::array(std::move(links))}})) +
      "\n";

  // The whole chain is verified again from the root, and its last link must equal the one just
  // built.
  const launcher::KeyChainResult check = launcher::verifyKeyChain(text, root);
  if (!check.links) return failed("the launcher would refuse this key document: " + *check.detail);
  if (check.links->empty() || !(check.links->back() == link))
    return failed("the key document does not read back as written");
  return {std::move(text), std::nullopt};
}

}  // namespace varnel2::publish
