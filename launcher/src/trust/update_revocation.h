// The signed revocation list: app versions that must no longer run, and what to do when the
// running version is one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_version.h"
#include "base/exactly_one.h"
#include "trust/document_seal.h"
#include "trust/update_decision.h"

namespace varnel2::launcher {

// First line of every revocation signing message; differs from the manifest's tag so that neither
// document's signature verifies the other.
inline constexpr std::string_view kRevocationSigningDomain = "varnel2-revoke.v1";

inline constexpr std::size_t kMaxRevocationBodyUnits = 16384;
inline constexpr std::size_t kMaxRevokedVersions = 32;

struct RevocationSigningInputs {
  std::int64_t issuedAt = 0;
  std::int64_t schema = 1;
  std::vector<std::string> versions;  // as written in the document
};

// The domain tag, schema, issuedAt and the versions joined by ",", one per line, joined by "\n"
// without a final line feed. No versions give an empty last line.
std::string revocationSigningMessage(const RevocationSigningInputs& inputs);

struct Revocation {
  std::vector<AppVersion> versions;  // strictly ascending
  std::int64_t issuedAt = 0;         // signed: when the publisher issued the list

  bool revokes(const AppVersion& version) const;
};

// Exactly one of revocation and detail is set.
struct RevocationLoadResult {
  std::optional<Revocation> revocation;
  std::optional<std::string> detail;
  bool sealed = false;  // accepted by its seal (document_seal.h)

  RevocationLoadResult(std::optional<Revocation> revocation, std::optional<std::string> detail)
      : revocation(std::move(revocation)), detail(std::move(detail)) {
    requireExactlyOne(this->revocation, this->detail, "RevocationLoadResult");
  }

  static RevocationLoadResult _bad(std::string detail) { return {std::nullopt, std::move(detail)}; }
};

// The "versions" member of `root`: none and the texts and values, or its first defect
// ("versions:absent", "versions:notStrictlyAscending", ...). Never throws.
[[nodiscard]] std::optional<std::string> checkRevokedVersions(const json::Value& root,
                                                              std::vector<std::string>& texts,
                                                              std::vector<AppVersion>& versions);

// The fetched body (UTF-8, malformed parts already replaced) to a verified list, or the first
// defect ("body:empty" ... "sig:invalid"). Never throws.
[[nodiscard]] RevocationLoadResult loadRevocation(std::string_view text,
                                                  std::string_view publicKeyBase64);

// The same for a launcher that knows key generations and expiry: a sealed list is accepted by its
// seal under trust.keys, an unsealed one only with the built-in key of generation 0 and only while
// trust allows it; a seal defect is the detail ("seal:retiredGeneration", "expiresAt:expired",
// ...). Never throws.
[[nodiscard]] RevocationLoadResult loadRevocation(std::string_view text,
                                                  const DocumentTrust& trust);

struct RevocationNoAction {
  std::string reason;  // "notLocal"
  friend bool operator==(const RevocationNoAction&, const RevocationNoAction&) = default;
};
struct RevocationRollback {
  AppVersion revoked;
  AppVersion target;
  friend bool operator==(const RevocationRollback&, const RevocationRollback&) = default;
};
struct RevocationStuck {
  AppVersion version;
  friend bool operator==(const RevocationStuck&, const RevocationStuck&) = default;
};
using RevocationDecision = std::variant<RevocationNoAction, RevocationRollback, RevocationStuck>;

// What the running version's revocation means, given the pointer as the store read and reconciled
// it (none when it could not be read). A roll-back only ever goes to the pointer's fall-back, and
// only when that is older than the running version and not itself revoked.
[[nodiscard]] RevocationDecision decideRevocation(const AppVersion& current,
                                                  const std::optional<CurrentPointer>& pointer,
                                                  const Revocation& revocation);

}  // namespace varnel2::launcher
