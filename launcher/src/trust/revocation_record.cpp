/*
 * Keeps, in its own file under the updater directory, what the install accepted from signed
 * revocation lists, and decides each run which revoked versions to honour. The record is written
 * as compact JSON by formatRevocationRecord and read back by parseRevocationRecord, which refuses
 * anything but a complete schema 1 record. judgeRevocation merges the kept record with this run's
 * load result, and a non-empty record in its result is what the caller must store with
 * writeRevocationRecord. rebasedRevocationRecord lowers the kept issue time after a key rotation.
 */
#include "trust/revocation_record.h"

#include <algorithm>

#include "base/document_fields.h"
#include "base/launcher_json.h"
#include "base/update_paths.h"

namespace varnel2::launcher {
namespace {

std::string recordPath(const UpdateLayout& layout) {
  return joinWindowsPath(layout.updaterDir(), kRevocationRecordName);
}

}  // namespace

std::string formatRevocationRecord(const RevocationRecord& record) {
  json::Array versions;
  for (const AppVersion& version : record.versions)
    versions.push_back(json::Value::string(version.toString()));
  return json::writeCompact(json::Value::object({
      {"schema", json::Value::integer(1)},
      {"issuedAt", json::Value::integer(record.issuedAt)},
      {"sealed", json::Value::boolean(record.sealed)},
      {"versions", json::Value::array(std::move(versions))},
  }));
}

std::optional<RevocationRecord> parseRevocationRecord(std::string_view text) {
  try {
    const auto root = json::parse(text);
    if (!root || root->asObject() == nullptr) return std::nullopt;
    // The range 1 to 1 accepts only schema 1, so a record written in another schema reads as none.
    if (!integerField(*root, "schema", 1, 1).value) return std::nullopt;
    auto issuedAt = integerField(*root, "issuedAt", 0, kMaxDocumentTime);
    const json::Value* sealedMember = root->presentMember("sealed");
    // A missing member and a non-boolean value both leave sealed empty, and either refuses the
    // whole record.
    const std::optional<bool> sealed = sealedMember ? sealedMember->asBool() : std::nullopt;
    std::vector<std::string> texts;
    RevocationRecord record;
    if (!issuedAt.value || !sealed || checkRevokedVersions(*root, texts, record.versions))
      return std::nullopt;
    record.issuedAt = *issuedAt.value;
    record.sealed = *sealed;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RevocationRecord> readRevocationRecord(UpdaterFs& fs,
                                                     const UpdateLayout& layout) noexcept {
  try {
    if (auto bytes = fs.readCapped(recordPath(layout), kMaxRevocationRecordBytes))
      return parseRevocationRecord(*bytes);
  } catch (...) {
  }
  return std::nullopt;
}

void writeRevocationRecord(UpdaterFs& fs, const UpdateLayout& layout,
                           const RevocationRecord& record) {
  fs.writeAtomic(recordPath(layout), formatRevocationRecord(record));
}

RevocationStanding judgeRevocation(const std::optional<RevocationRecord>& kept,
                                   const std::optional<RevocationLoadResult>& loaded) {
  RevocationStanding standing;
  // With no kept record the standing starts with no revoked versions and unsealed.
  if (kept) {
    standing.revoked = kept->versions;
    standing.sealed = kept->sealed;
  }
  if (!loaded) {
    standing.refusal = "unavailable";
  } else if (!loaded->revocation) {
    standing.refusal = loaded->detail;
  } else if (kept && loaded->revocation->issuedAt < kept->issuedAt) {
    // Replayed: an older list may name fewer versions.
    standing.refusal = "issuedAt:older";
  } else {
    const Revocation& list = *loaded->revocation;
    standing.fresh = list;
    standing.revoked = list.versions;
    // The seal only accumulates: once kept sealed, an accepted unsealed list leaves it sealed.
    standing.sealed = standing.sealed || loaded->sealed;
    const RevocationRecord next{list.issuedAt, standing.sealed, list.versions};
    // A record is offered only when it differs from the kept one, so a run that sees the same list
    // again writes nothing.
    if (!kept || !(*kept == next)) standing.record = next;
    return standing;
  }
  // Reached only when this run's list was refused or unavailable; the kept versions stay in force,
  // and a sealed install installs nothing.
  standing.hold = standing.sealed;
  return standing;
}

std::optional<RevocationRecord> rebasedRevocationRecord(const std::optional<RevocationRecord>& kept,
                                                        std::int64_t rotatedAt) {
  if (!kept) return std::nullopt;
  RevocationRecord rebased = *kept;
  // The issue time only ever goes down: kept 2000 with rotatedAt 1500 gives 1500, and kept 1000
  // stays 1000.
  rebased.issuedAt = std::min(kept->issuedAt, rotatedAt);
  return rebased;
}

}  // namespace varnel2::launcher
