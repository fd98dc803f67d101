/*
 * Verifies a chain of release-key generations starting from a root set and decides what an install
 * should trust next. parseLink turns one JSON link into a bounded KeySet, and verifyKeyChain walks
 * the links in order, requiring each to be one generation higher than the previous and signed over
 * keySetSigningMessage both by the previous set and by its own. adoptKeyChain compares the
 * verified chain with the install's known set or kept digest to decide whether to advance.
 * checkSetSignatures and verifyKeyChain catch every exception and return defect strings instead.
 */
#include "trust/key_chain.h"

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/document_fields.h"
#include "base/text_utf.h"
#include "trust/ed25519.h"
#include "trust/sha256.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {
namespace {

// 32 bytes of strict base64 that signatures may be checked under.
bool isUsableKey(const std::string& text) {
  const auto bytes = decodeBase64Strict(text);
  // The key must decode strictly to exactly 32 bytes, and keyDefectDetail must find nothing wrong
  // with it.
  return bytes && bytes->size() == kEd25519PublicKeyBytes && !keyDefectDetail(text);
}

// One link's set, or its first defect.
FieldResult<KeySet> parseLink(const json::Value& link) {
  if (link.asObject() == nullptr) return FieldResult<KeySet>::defect("link:notAnObject");
  KeySet set;
  auto generation = integerField(link, "generation", 1, 1'000'000);
  if (!generation.value) return FieldResult<KeySet>::defect("link:" + *generation.detail);
  auto issuedAt = integerField(link, "issuedAt", 0, kMaxDocumentTime);
  if (!issuedAt.value) return FieldResult<KeySet>::defect("link:" + *issuedAt.detail);
  const json::Value* keys = link.presentMember("keys");
  if (keys == nullptr) return FieldResult<KeySet>::defect("link:keys:absent");
  if (keys->asArray() == nullptr) return FieldResult<KeySet>::defect("link:keys:notList");
  // Between 1 and kMaxKeysPerSet keys per link.
  if (keys->asArray()->empty() || keys->asArray()->size() > kMaxKeysPerSet)
    return FieldResult<KeySet>::defect("link:keys:count");
  for (const json::Value& key : *keys->asArray()) {
    const std::string* text = key.asString();
    // A key no signature may be checked under would make the set unusable or forgeable.
    if (text == nullptr || !isUsableKey(*text))
      return FieldResult<KeySet>::defect("link:keys:invalid");
    // The threshold's upper bound below is the key count, so a key listed twice would allow a
    // threshold that distinct keys could never meet.
    if (std::find(set.keys.begin(), set.keys.end(), *text) != set.keys.end())
      return FieldResult<KeySet>::defect("link:keys:duplicate");
    set.keys.push_back(*text);
  }
  // Read after the keys because its upper bound is their count: with one key, a threshold of 2
  // gives "link:threshold:outOfRange".
  auto threshold = integerField(link, "threshold", 1, static_cast<std::int64_t>(set.keys.size()));
  if (!threshold.value) return FieldResult<KeySet>::defect("link:" + *threshold.detail);
  set.generation = *generation.value;
  set.issuedAt = *issuedAt.value;
  set.threshold = *threshold.value;
  return FieldResult<KeySet>::of(std::move(set));
}

KeyChainResult bad(std::string detail) { return {std::nullopt, std::move(detail)}; }

}  // namespace

KeySet builtInKeySet(std::string publicKey) {
  // Generation 0 holds one key with threshold 1 and issuedAt 0.
  return KeySet{.generation = 0, .keys = {std::move(publicKey)}, .threshold = 1, .issuedAt = 0};
}

std::string keySetSigningMessage(const KeySet& set) {
  std::string keys;
  for (const std::string& key : set.keys) {
    // Base64 text holds no comma, so joining the keys with "," is unambiguous.
    if (!keys.empty()) keys += ',';
    keys += key;
  }
  std::string message(kKeySetSigningDomain);
  // Each line is preceded by a line feed, giving for example domain, "1", "1", "1765000001" and
  // the keys on separate lines with no trailing line feed.
  for (const std::string& line : {std::to_string(set.generation), std::to_string(set.threshold),
                                  std::to_string(set.issuedAt), keys}) {
    message += '\n';
    message += line;
  }
  return message;
}

std::optional<std::string> checkSetSignatures(const json::Value* signatures, const KeySet& set,
                                              std::string_view message) {
  try {
    if (signatures == nullptr || signatures->isNull()) return "signatures:absent";
    const json::Array* entries = signatures->asArray();
    if (entries == nullptr) return "signatures:notList";
    if (entries->size() > kMaxDocumentSignatures) return "signatures:tooMany";
    // Approvals are counted by distinct key text, so one key that signs twice counts once toward
    // the threshold.
    std::set<std::string> approving;
    for (const json::Value& entry : *entries) {
      const json::Value* key = entry.asObject() ? entry.presentMember("key") : nullptr;
      const json::Value* sig = entry.asObject() ? entry.presentMember("sig") : nullptr;
      if (key == nullptr || sig == nullptr || key->asString() == nullptr ||
          sig->asString() == nullptr)
        return "signatures:entryMalformed";
      const std::string& keyText = *key->asString();
      // Entries by keys outside the set are skipped without checking their signature.
      if (std::find(set.keys.begin(), set.keys.end(), keyText) == set.keys.end()) continue;
      if (checkDetachedSignature(keyText, *sig->asString(), message) == SignatureCheck::valid)
        approving.insert(keyText);
    }
    if (static_cast<std::int64_t>(approving.size()) < set.threshold)
      return "signatures:belowThreshold";
    return std::nullopt;
  } catch (...) {
    // Any exception becomes a refusal, so a caller never takes a failure to check as approval.
    return "signatures:belowThreshold";
  }
}

KeyChainResult verifyKeyChain(std::string_view text, const KeySet& root) {
  try {
    // The size is capped in UTF-16 units before any parsing.
    if (utf16Length(text) > kMaxKeyChainBodyUnits) return bad("body:overCap");
    const auto doc = json::parse(text);
    if (!doc) return bad("body:unparseable");
    if (doc->asObject() == nullptr) return bad("root:notAnObject");
    std::int64_t schema = 0;
    if (auto d = checkIntegerMember(*doc, "schema", 1, 1, "unsupported", schema)) return bad(*d);
    const json::Value* links = doc->presentMember("links");
    if (links == nullptr) return bad("links:absent");
    if (links->asArray() == nullptr) return bad("links:notList");
    if (links->asArray()->size() > kMaxKeyChainLinks) return bad("chain:tooLong");

    std::vector<KeySet> chain;
    // The root stands in as the previous set of the first link; the pointer is taken again after
    // each push_back, since growing the vector may move its elements.
    const KeySet* previous = &root;
    for (const json::Value& link : *links->asArray()) {
      FieldResult<KeySet> parsed = parseLink(link);
      if (!parsed.value) return bad(*parsed.detail);
      KeySet set = std::move(*parsed.value);
      if (set.generation != previous->generation + 1) return bad("chain:skippedGeneration");
      const std::string message = keySetSigningMessage(set);
      const json::Value* signatures = link.presentMember("signatures");
      // The same signatures array is checked against both the old set and the new one, over the
      // same message.
      if (checkSetSignatures(signatures, *previous, message))
        return bad("chain:notSignedByPrevious");
      if (checkSetSignatures(signatures, set, message)) return bad("chain:notSignedByNew");
      chain.push_back(std::move(set));
      previous = &chain.back();
    }
    // An empty "links" array is valid and yields an empty chain, meaning nothing has rotated yet.
    return {std::move(chain), std::nullopt};
  } catch (...) {
    return bad("body:unparseable");
  }
}

std::string keySetDigest(const KeySet& set) { return sha256Hex(keySetSigningMessage(set)); }

KeyAdoption adoptKeyChain(const KeySet& known, std::string_view chainText, const KeySet& root,
                          const std::optional<std::string>& knownDigest) {
  const KeyChainResult chain = verifyKeyChain(chainText, root);
  if (!chain.links) return {known, false, chain.detail};
  const std::vector<KeySet>& links = *chain.links;
  // With no links, the newest generation is the root's.
  const std::int64_t newest = links.empty() ? root.generation : links.back().generation;
  if (newest < known.generation) return {known, false, "chain:older"};
  const KeySet& atKnown =
      known.generation == root.generation ? root : links.at(known.generation - root.generation - 1);
  // A known set must equal the chain's set field by field, including its threshold and issuedAt.
  if (!known.keys.empty() && !(atKnown == known)) return {known, false, "chain:forked"};
  // A lost key document leaves the generation and the digest of its set: a chain proven from the
  // root must come back to that same set, or a retired key could fork it. Without a digest (a
  // record kept before it had one) any chain proven from the root will do.
  if (known.keys.empty() && knownDigest && keySetDigest(atKnown) != *knownDigest)
    return {known, false, "chain:forked"};
  if (newest == known.generation) {
    // Only the generation was known: its keys come back from the proven chain.
    if (known.keys.empty()) return {atKnown, true, std::nullopt};
    // The chain ends at the known generation and agrees with it, so nothing changes and advanced
    // stays false.
    return {known, false, std::nullopt};
  }
  return {links.back(), true, std::nullopt};
}

}  // namespace varnel2::launcher
