/*
 * Turns a fetched revocation body into a verified Revocation, and decides what a revoked running
 * version should do. Both loadRevocation overloads call the same internal load. It caps and parses
 * the body, then checks schema, issuedAt, versions and sig in that order and stops at the first
 * defect. It then rebuilds the signing message from the version texts as written. When a
 * DocumentTrust is given, a seal is tried first and a seal defect ends the load; an unsealed list
 * falls through to the detached signature under the given key. decideRevocation then maps the
 * running version, the stored pointer and the list to no action, a roll-back or stuck.
 */
#include "trust/update_revocation.h"

#include <algorithm>

#include "base/text_utf.h"
#include "trust/document_seal.h"
#include "trust/signed_document.h"

namespace varnel2::launcher {

// Appends to texts and versions in step, so texts[i] is the written form of versions[i]. On a
// defect, the entries already accepted stay in both vectors; load drops them with its locals.
std::optional<std::string> checkRevokedVersions(const json::Value& root,
                                                std::vector<std::string>& texts,
                                                std::vector<AppVersion>& versions) {
  const json::Value* member = root.presentMember("versions");
  if (member == nullptr) return "versions:absent";
  const json::Array* entries = member->asArray();
  if (entries == nullptr) return "versions:notList";
  // The count is checked before any entry is read, so a 33-entry list reports tooMany even if its
  // entries are also bad.
  if (entries->size() > kMaxRevokedVersions) return "versions:tooMany";
  for (const json::Value& entry : *entries) {
    const std::string* text = entry.asString();
    if (text == nullptr) return "versions:entryNotString";
    // Length is measured in UTF-16 units before parsing, so an overlong text is reported as
    // tooLong rather than reaching AppVersion::parse.
    if (utf16Length(*text) > kMaxSignedVersionUnits) return "versions:tooLong";
    const auto version = AppVersion::parse(*text);
    if (!version) return "versions:notCanonical";
    // Comparing with the last accepted value rejects both duplicates and descending order. For
    // "1.0.80","1.0.80", 1.0.80 < 1.0.80 is false, so the list fails; this keeps
    // Revocation::versions strictly ascending.
    if (!versions.empty() && !(versions.back() < *version)) return "versions:notStrictlyAscending";
    // The written text is kept because the signing message is built from these strings, not from
    // re-rendered versions.
    texts.push_back(*text);
    versions.push_back(*version);
  }
  return std::nullopt;
}

namespace {

// The key the first signature is checked under, or, for a launcher that knows generations and
// expiry, the trust the seal is judged by.
RevocationLoadResult load(std::string_view text, std::string_view publicKeyBase64,
                          const DocumentTrust* trust) {
  // The order of these guards fixes which detail a body with several defects reports.
  if (text.empty()) return RevocationLoadResult::_bad("body:empty");
  if (utf16Length(text) > kMaxRevocationBodyUnits)
    return RevocationLoadResult::_bad("body:overCap");
  const auto root = json::parse(text);
  if (!root) return RevocationLoadResult::_bad("body:unparseable");
  if (root->asObject() == nullptr) return RevocationLoadResult::_bad("root:notAnObject");

  std::int64_t issuedAt = 0;
  std::vector<std::string> texts;
  std::vector<AppVersion> versions;
  const std::string* sig = nullptr;
  if (auto d = checkSchemaMember(*root)) return RevocationLoadResult::_bad(*d);
  if (auto d = checkIntegerMember(*root, "issuedAt", 0, kMaxDocumentTime, "outOfRange", issuedAt)) {
    return RevocationLoadResult::_bad(*d);
  }
  if (auto d = checkRevokedVersions(*root, texts, versions)) return RevocationLoadResult::_bad(*d);
  if (auto d = checkStringMember(*root, "sig", sig)) return RevocationLoadResult::_bad(*d);

  // Only schema, issuedAt and versions enter the message, so other members are not signed. Schema
  // is always written as 1 here.
  const std::string message =
      revocationSigningMessage({.issuedAt = issuedAt, .schema = 1, .versions = texts});
  if (trust != nullptr) {
    const SealCheck seal = checkSeal(*root, kRevocationSealDomain, message, issuedAt, *trust);
    // A seal defect ends the load; there is no fall-back to the detached signature.
    if (seal.detail) return RevocationLoadResult::_bad(*seal.detail);
    // A sealed list skips the detached signature; an unsealed list without a seal defect falls
    // through to it.
    if (seal.sealed) {
      RevocationLoadResult result{Revocation{std::move(versions), issuedAt}, std::nullopt};
      result.sealed = true;
      return result;
    }
  }
  const SignatureCheck check = checkDetachedSignature(publicKeyBase64, *sig, message);
  switch (check) {
    case SignatureCheck::valid: return {Revocation{std::move(versions), issuedAt}, std::nullopt};
    case SignatureCheck::badKey: return RevocationLoadResult::_bad("sig:badKey");
    case SignatureCheck::placeholderKey:
    case SignatureCheck::nonCanonicalKey:
    // The three key defects share keyDefectDetail, so key problems are reported before any
    // signature mismatch.
    case SignatureCheck::smallOrderKey: return RevocationLoadResult::_bad(*keyDefectDetail(check));
    case SignatureCheck::badLength: return RevocationLoadResult::_bad("sig:badLength");
    case SignatureCheck::invalid: break;
  }
  return RevocationLoadResult::_bad("sig:invalid");
}

}  // namespace

// Example: issuedAt 42 and versions {"1.0.79","1.0.80"} give
// "varnel2-revoke.v1\n1\n42\n1.0.79,1.0.80"; the comma goes only between entries.
std::string revocationSigningMessage(const RevocationSigningInputs& in) {
  std::string message(kRevocationSigningDomain);
  message += '\n';
  message += std::to_string(in.schema);
  message += '\n';
  message += std::to_string(in.issuedAt);
  message += '\n';
  for (std::size_t i = 0; i < in.versions.size(); ++i) {
    if (i > 0) message += ',';
    message += in.versions[i];
  }
  return message;
}

// Linear search, which is fine because a loaded list holds at most kMaxRevokedVersions entries.
bool Revocation::revokes(const AppVersion& version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

RevocationLoadResult loadRevocation(std::string_view text, std::string_view publicKeyBase64) {
  try {
    // A null trust means the seal is never consulted.
    return load(text, publicKeyBase64, nullptr);
  } catch (...) {
    // Only resource exhaustion gets here; such a list cannot have been verified.
    return RevocationLoadResult::_bad("sig:invalid");
  }
}

RevocationLoadResult loadRevocation(std::string_view text, const DocumentTrust& trust) {
  try {
    // Unsealed lists are checked under the built-in key, which only generation 0 has.
    const std::string_view builtIn =
        trust.keys.keys.empty() ? std::string_view() : std::string_view(trust.keys.keys.front());
    return load(text, builtIn, &trust);
  } catch (...) {
    // Only resource exhaustion gets here; such a list cannot have been verified.
    return RevocationLoadResult::_bad("sig:invalid");
  }
}

RevocationDecision decideRevocation(const AppVersion& current,
                                    const std::optional<CurrentPointer>& pointer,
                                    const Revocation& revocation) {
  // A version not on the list needs no action, whatever the pointer says.
  if (!revocation.revokes(current)) return RevocationNoAction{"notLocal"};
  const std::optional<AppVersion> previousVersion =
      pointer ? pointer->previousVersion : std::nullopt;
  // Only the pointer's previousVersion is considered. With current 1.0.80, fall-back 1.0.79 and
  // list {1.0.80}, the result is a roll-back; with list {1.0.79, 1.0.80}, it is stuck.
  if (previousVersion && *previousVersion < current && !revocation.revokes(*previousVersion)) {
    return RevocationRollback{current, *previousVersion};
  }
  // Every remaining case is stuck: no pointer, no fall-back, a fall-back equal to or newer than
  // current, or a revoked fall-back.
  return RevocationStuck{current};
}

}  // namespace varnel2::launcher
