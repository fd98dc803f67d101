/*
 * Drives checkSeal through the manifest and revocation loaders with documents signed by test keys.
 * It covers the unsealed, sealed, rotated, tampered and half-sealed cases and the expiry skew
 * boundary. Documents are built once by the publishing helpers and then altered by plain text
 * edits. Each case pairs a text with a DocumentTrust and the code, detail and sealed flag it must
 * yield.
 */
#include "trust/document_seal.h"

#include <gtest/gtest.h>

#include "transaction_test_support.h"
#include "trust/update_manifest.h"
#include "trust/update_revocation.h"

namespace varnel2::launcher {
namespace {

using namespace varnel2::launcher::test_support;

constexpr std::int64_t kPublished = 1790000000;
// Thirty days after publication, so every case whose clock sits at kPublished is far from expiry.
constexpr std::int64_t kExpires = kPublished + 30 * 86400;

// The one manifest all signed documents here are built from, so the texts differ only in their
// seal.
UpdateManifest manifest() {
  return {*AppVersion::parse("1.0.80"), kTxnPayloadUrl, std::string(64, 'a'), 10,
          *AppVersion::parse("1.0.70"), kPublished};
}

// Replaces the first `from` in text by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A missing `from` fails the test and leaves the text untouched, so a change in the signer's
  // output cannot silently turn an edited case into a copy of the unedited document.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DocumentSeal, ManifestsAreJudgedByGenerationSignaturesAndExpiry) {
  const publish::PrivateKey builtIn = testKey();
  const publish::PrivateKey next = numberedKey(7);
  const KeySet root = builtInKeySet(kTxnPublicKey);
  // A generation-1 key set whose only key is next: sealed1 verifies under it, and sealed0, sealed
  // at generation 0, counts as retired.
  const KeySet g1{1, {publicKeyText(next)}, 1, kPublished - 100};

  // unsealed carries only the first signature. sealed0 and sealed1 add a seal at generation 0 by
  // the built-in key and at generation 1 by next, both expiring at kExpires.
  const std::string unsealed = *publish::signedManifestDocument(manifest(), builtIn).text;
  const std::string sealed0 =
      *publish::signedManifestDocument(manifest(), builtIn, {0, {&builtIn}, kExpires}).text;
  const std::string sealed1 =
      *publish::signedManifestDocument(manifest(), builtIn, {1, {&next}, kExpires}).text;
  // Moves the expiry one day without re-signing. Because the expiry is in the seal message, the
  // case must fail the signature check rather than pass or be reported expired.
  const std::string expiresLater = edited(sealed0, "\"expiresAt\":" + std::to_string(kExpires),
                                          "\"expiresAt\":" + std::to_string(kExpires + 86400));
  // Adds a member outside the signed fields; the case expects the seal still to verify and the
  // manifest to load.
  const std::string withExtraMember =
      edited(sealed0, "\"keyGeneration\":0", "\"keyGeneration\":0,\"x\":0");
  // Inserts only expiresAt before sig, giving a document with part of a seal.
  const std::string partSeal =
      edited(unsealed, "\"sig\":", "\"expiresAt\":" + std::to_string(kExpires) + ",\"sig\":");

  // fresh knows only generation 0 and has seen no seal; sealSeen requires one; rotated has moved
  // to generation 1, where both a missing seal and a generation-0 seal are refused.
  const DocumentTrust fresh{root, false, kPublished};
  const DocumentTrust sealSeen{root, true, kPublished};
  const DocumentTrust rotated{g1, true, kPublished};
  struct Case {
    const char* name;
    std::string text;
    DocumentTrust trust;
    std::optional<UpdateCode> code;  // none: accepted
    std::optional<std::string> detail;
    bool sealed = false;
  } cases[] = {
      {"unsealed, as before", unsealed, fresh, std::nullopt, std::nullopt},
      {"sealed by the built-in key", sealed0, fresh, std::nullopt, std::nullopt, true},
      {"unsealed once a seal was seen", unsealed, sealSeen, UpdateCode::sigFail, "seal:absent"},
      {"unsealed after a rotation", unsealed, rotated, UpdateCode::sigFail, "seal:absent"},
      {"retired generation", sealed0, rotated, UpdateCode::sigFail, "seal:retiredGeneration"},
      {"generation not yet known", sealed1, fresh, UpdateCode::sigFail, "seal:unknownGeneration"},
      {"sealed by the new generation", sealed1, rotated, std::nullopt, std::nullopt, true},
      {"expiry moved after signing", expiresLater, fresh, UpdateCode::sigFail,
       "seal:signatures:belowThreshold"},
      {"an unknown member changes nothing", withExtraMember, fresh, std::nullopt, std::nullopt,
       true},
      {"half a seal", partSeal, fresh, UpdateCode::manifestMalformed, "keyGeneration:absent"},
  };
  // Each case checks the code, the detail, that a manifest comes back exactly when there is no
  // code, and the sealed flag.
  for (const Case& c : cases) {
    const ManifestLoadResult result = loadUpdateManifest(c.text, c.trust);
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.detail, c.detail) << c.name;
    EXPECT_EQ(result.manifest.has_value(), !c.code) << c.name;
    EXPECT_EQ(result.sealed, c.sealed) << c.name;
  }
  // A seal whose expiry lies before the publication time is refused by the signer itself.
  EXPECT_TRUE(
      publish::signedManifestDocument(manifest(), builtIn, {0, {&builtIn}, kPublished - 1}).error);
}

// Loads the same sealed manifest and revocation list at five clock values. At kExpires + 600 both
// are still accepted with no detail, and at kExpires + 601 both report expiresAt:expired.
TEST(DocumentSeal, ExpiryAllowsTenMinutesOfSkewAndNoMore) {
  const publish::PrivateKey builtIn = testKey();
  const KeySet root = builtInKeySet(kTxnPublicKey);
  const std::string manifestText =
      *publish::signedManifestDocument(manifest(), builtIn, {0, {&builtIn}, kExpires}).text;
  const std::string listText =
      *publish::signedRevocationDocument(kPublished, {*AppVersion::parse("1.0.9")}, builtIn,
                                         {0, {&builtIn}, kExpires})
           .text;
  struct Case {
    std::int64_t now;
    bool expired;
  } cases[] = {
      {kPublished, false},
      {kExpires, false},
      {kExpires + kExpirySkewSeconds, false},
      {kExpires + kExpirySkewSeconds + 1, true},
      {kMaxDocumentTime, true},
  };
  for (const Case& c : cases) {
    const DocumentTrust trust{root, false, c.now};
    const ManifestLoadResult m = loadUpdateManifest(manifestText, trust);
    EXPECT_EQ(m.detail, c.expired ? std::optional<std::string>("expiresAt:expired") : std::nullopt)
        << c.now;
    const RevocationLoadResult r = loadRevocation(listText, trust);
    EXPECT_EQ(r.detail, c.expired ? std::optional<std::string>("expiresAt:expired") : std::nullopt)
        << c.now;
  }
}

// Revocation lists are sealed under their own domain but go through the same checkSeal, so the
// absence and generation rules give the same details.
TEST(DocumentSeal, RevocationListsFollowTheSameRules) {
  const publish::PrivateKey builtIn = testKey();
  const publish::PrivateKey next = numberedKey(7);
  const std::vector<AppVersion> versions{*AppVersion::parse("1.0.9")};
  const KeySet root = builtInKeySet(kTxnPublicKey);
  const KeySet g1{1, {publicKeyText(next)}, 1, 0};
  const std::string unsealed =
      *publish::signedRevocationDocument(kPublished, versions, builtIn).text;
  const std::string sealed1 =
      *publish::signedRevocationDocument(kPublished, versions, builtIn, {1, {&next}, kExpires})
           .text;
  // The first signature alone keeps working for launchers that predate the seal.
  EXPECT_TRUE(loadRevocation(sealed1, kTxnPublicKey).revocation);

  // A launcher at generation 1 that requires a seal refuses the unsealed list.
  EXPECT_EQ(loadRevocation(unsealed, DocumentTrust{g1, true, kPublished}).detail, "seal:absent");
  EXPECT_EQ(loadRevocation(sealed1, DocumentTrust{root, false, kPublished}).detail,
            "seal:unknownGeneration");
  // Besides the sealed flag, this checks that the listed versions come through unchanged once the
  // seal verifies.
  const RevocationLoadResult accepted =
      loadRevocation(sealed1, DocumentTrust{g1, true, kPublished});
  ASSERT_TRUE(accepted.revocation) << accepted.detail.value_or("");
  EXPECT_TRUE(accepted.sealed);
  EXPECT_EQ(accepted.revocation->versions, versions);
}

}  // namespace
}  // namespace varnel2::launcher
