// Writes the signed channel manifest and revocation list. Each document is checked with the
// launcher's own loader under the signing key's public half before it is handed out, so the
// publisher never produces a document the launcher would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_version.h"
#include "base/launcher_json.h"
#include "ed25519_sign.h"
#include "trust/key_chain.h"
#include "trust/rollout_plan.h"
#include "trust/update_manifest.h"

namespace varnel2::publish {

// Exactly one of text and error is set. text is compact JSON with a final line feed.
struct SignedDocument {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// The manifest that makes the launcher see exactly `manifest`.
SignedDocument signedManifestDocument(const launcher::UpdateManifest& manifest,
                                      const PrivateKey& key);

// versions in any order; they are written ascending and must not repeat.
SignedDocument signedRevocationDocument(std::int64_t issuedAt,
                                        std::vector<launcher::AppVersion> versions,
                                        const PrivateKey& key);

// The seal of a document (launcher/src/trust/document_seal.h): the key generation, the keys of that
// generation that sign it (at least its threshold), and when the document expires.
struct SealSpec {
  std::int64_t keyGeneration = 0;
  std::vector<const PrivateKey*> keys;
  std::int64_t expiresAt = 0;
};

// The same documents sealed: "sig" by firstKey (the key launchers built before the seal check),
// then keyGeneration, expiresAt and the seal's signatures. Each is read back by the launcher's
// loader under a trust of exactly those keys at that generation, at its own signing time.
SignedDocument signedManifestDocument(const launcher::UpdateManifest& manifest,
                                      const PrivateKey& firstKey, const SealSpec& seal);
SignedDocument signedRevocationDocument(std::int64_t issuedAt,
                                        std::vector<launcher::AppVersion> versions,
                                        const PrivateKey& firstKey, const SealSpec& seal);

// {"key", "sig"} of every key over message: a "signatures" member; none when a key fails.
std::optional<launcher::json::Value> signatureList(const std::vector<const PrivateKey*>& keys,
                                                   const std::string& message);
// The key set the seal's own keys make, all of them required: what a read-back trusts.
std::optional<launcher::KeySet> setOf(const std::vector<const PrivateKey*>& keys,
                                      std::int64_t generation);

// The channel document `channelText` (signed for `manifest`) with `plan` as its "rollout" member,
// in place of any plan it had, signed by the seal's keys at the seal's generation (the expiry plays
// no part). Read back as the launcher reads it under exactly those keys.
SignedDocument withRolloutPlan(const std::string& channelText,
                               const launcher::UpdateManifest& manifest,
                               const launcher::RolloutPlan& plan, const SealSpec& seal);

// The key document with one more generation: `chain` (the published key document, or none before
// the first rotation) extended by a link of newKeys with `threshold`, signed at issuedAt by every
// key of previousKeys (the set of the generation before, at least its threshold) and every key of
// newKeys. The result is checked from `builtInKey` as the launcher does.
SignedDocument nextKeyDocument(const std::optional<std::string>& chain,
                               const std::string& builtInKey,
                               const std::vector<const PrivateKey*>& previousKeys,
                               const std::vector<const PrivateKey*>& newKeys,
                               std::int64_t threshold, std::int64_t issuedAt);

}  // namespace varnel2::publish
