// Writes the signed channel manifest and revocation list. Each document is checked with the
// launcher's own loader under the signing key's public half before it is handed out, so the
// publisher never produces a document the launcher would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_version.h"
#include "ed25519_sign.h"
#include "update_manifest.h"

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

}  // namespace varnel2::publish
