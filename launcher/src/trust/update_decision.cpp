/*
 * Strict parsers and writers for the updater state and the current-version pointer, and the rules
 * that decide whether a verified manifest is applied. A parse runs in stages: the byte cap and
 * UTF-8 test, then the shared empty, JSON, object and schema steps, then each member in a fixed
 * order, and the first defect found is returned as "member:reason" text without any partial value.
 * UpdaterState operations never modify in place; each returns a copy built through _copyWith.
 * decideUpdate checks its refusal rules in order against the state floored at the running version,
 * and advanceRatchet and rebaseRatchets compute the state to persist afterwards.
 */
#include "trust/update_decision.h"

#include <algorithm>

#include "base/document_fields.h"
#include "base/text_utf.h"
#include "base/update_paths.h"

namespace varnel2::launcher {

// ---------------------------------------------------------------------------------------------
// State and pointer documents
// ---------------------------------------------------------------------------------------------

namespace {

// A parsed version member, or the defect text.
struct CanonicalField {
  // Exactly one of version and detail is set by _canonicalField.
  std::optional<AppVersion> version;
  std::optional<std::string> detail;
};

// A version member: absent (missing or null), notString, tooLong (24 code units or more),
// notCanonical.
CanonicalField _canonicalField(const json::Value& map, std::string_view key) {
  // Missing and null members both report "absent" here, a non-string reports "notString".
  const FieldResult<std::string> text = stringField(map, key);
  if (text.detail) return {std::nullopt, text.detail};
  // Counted in UTF-16 code units, not bytes: twelve four-byte UTF-8 sequences are 48 bytes but 24
  // units. The tests show 24 units refused as tooLong while 23 digits pass on to the parser and
  // fail as notCanonical.
  if (utf16Length(*text.value) > kMaxVersionTextUnits)
    return {std::nullopt, fieldDefect(key, "tooLong")};
  const auto version = AppVersion::parse(*text.value);
  if (!version) return {std::nullopt, fieldDefect(key, "notCanonical")};
  return {version, std::nullopt};
}

// The byte cap, tested before anything is decoded, then strict UTF-8.
std::optional<std::string> bytesDefect(std::string_view bytes, std::size_t cap) {
  // The cap is tested first, so an oversized body of invalid bytes reports overCap rather than
  // notUtf8.
  if (bytes.size() > cap) return "body:overCap";
  if (!isValidUtf8(bytes)) return "body:notUtf8";
  return std::nullopt;
}

// The first steps of both documents: an empty text, JSON, an object root, schema 1.
FieldResult<json::Value> schemaOneObject(std::string_view text) {
  using Result = FieldResult<json::Value>;
  // Tested before parsing so an empty file gets its own detail; whitespace only still reaches the
  // parser and is unparseable.
  if (text.empty()) return Result::defect("body:empty");
  auto root = json::parse(text);
  if (!root) return Result::defect("body:unparseable");
  if (!root->asObject()) return Result::defect("root:notAnObject");
  // The allowed range is 1 to 1, and an integer outside it is reported as "schema:unsupported";
  // the tests show "-0" landing there too.
  const auto schema = integerField(*root, "schema", 1, 1, "unsupported");
  if (schema.detail) return Result::defect(*schema.detail);
  return Result::of(std::move(*root));
}

// The failed list: absent, notList, tooMany (before any entry is read), then per entry in order
// entryNotString, entryNotCanonical (no length test) and duplicate.
FieldResult<std::vector<AppVersion>> failedVersionsField(const json::Value& map) {
  using Result = FieldResult<std::vector<AppVersion>>;
  constexpr std::string_view key = "failedVersions";
  // presentMember treats a null member like a missing one, so both report "absent".
  const json::Value* value = map.presentMember(key);
  if (!value) return Result::defect(key, "absent");
  const json::Array* entries = value->asArray();
  if (!entries) return Result::defect(key, "notList");
  // The count is tested before any entry, so seventeen non-strings report tooMany, not
  // entryNotString.
  if (entries->size() > kMaxFailedVersions) return Result::defect(key, "tooMany");
  std::vector<AppVersion> versions;
  for (const json::Value& entry : *entries) {
    const std::string* text = entry.asString();
    if (!text) return Result::defect(key, "entryNotString");
    // Unlike _canonicalField there is no length test, so an overlong entry fails as
    // entryNotCanonical.
    const auto version = AppVersion::parse(*text);
    if (!version) return Result::defect(key, "entryNotCanonical");
    // Canonical texts and versions correspond one to one, so equal versions are equal texts.
    if (std::find(versions.begin(), versions.end(), *version) != versions.end()) {
      return Result::defect(key, "duplicate");
    }
    // Document order is kept, which is the oldest-first order withFailedVersion relies on.
    versions.push_back(*version);
  }
  return Result::of(std::move(versions));
}

// Shorthand for a failed StateParseResult, whose constructor requires exactly one of state and
// detail.
StateParseResult stateDefect(std::string detail) { return {std::nullopt, std::move(detail)}; }

}  // namespace

UpdaterState UpdaterState::firstRun() { return UpdaterState{}; }

// Members are written in this fixed order; the parsers accept any order, so only the writer fixes
// it.
json::Value UpdaterState::toJson() const {
  json::Array failed;
  for (const AppVersion& v : failedVersions) failed.push_back(json::Value::string(v.toString()));
  return json::Value::object({
      {"schema", json::Value::integer(schema)},
      {"highestSeenVersion", json::Value::string(highestSeenVersion.toString())},
      {"highestSeenPublishedAt", json::Value::integer(highestSeenPublishedAt)},
      {"lastKnownMinSupportedVersion",
       json::Value::string(lastKnownMinSupportedVersion.toString())},
      {"failedVersions", json::Value::array(std::move(failed))},
  });
}

UpdaterState UpdaterState::_copyWith(std::optional<std::vector<AppVersion>> failed,
                                     std::optional<AppVersion> highestSeen) const {
  // Starts from a full copy so every member not overridden, schema and both times included,
  // carries over.
  UpdaterState copy = *this;
  if (failed) copy.failedVersions = std::move(*failed);
  if (highestSeen) copy.highestSeenVersion = *highestSeen;
  return copy;
}

// Any equal entry is dropped first and the version appended, so it moves to the end instead of
// appearing twice. Example: sixteen entries 1.0.0 to 1.0.15 plus 2.0.0 make seventeen, and the
// erase below removes 1.0.0.
UpdaterState UpdaterState::withFailedVersion(const AppVersion& version) const {
  std::vector<AppVersion> failed;
  for (const AppVersion& v : failedVersions) {
    if (v != version) failed.push_back(v);
  }
  failed.push_back(version);
  // Erases from the front, where the oldest entries are, leaving the last kMaxFailedVersions.
  if (failed.size() > kMaxFailedVersions)
    failed.erase(failed.begin(), failed.end() - kMaxFailedVersions);
  return _copyWith(std::move(failed), std::nullopt);
}

UpdaterState UpdaterState::withFailedVersionsCleared() const {
  return _copyWith(std::vector<AppVersion>{}, std::nullopt);
}

UpdaterState UpdaterState::flooredAt(const AppVersion& version) const {
  // An equal ratchet also returns this state unchanged, so flooring never lowers it.
  if (highestSeenVersion >= version) return *this;
  return _copyWith(std::nullopt, version);
}

bool UpdaterState::hasFailed(const AppVersion& version) const {
  return std::find(failedVersions.begin(), failedVersions.end(), version) != failedVersions.end();
}

StateParseResult parseUpdaterStateBytes(std::string_view bytes) {
  // Only the raw-bytes entry point applies the cap and UTF-8 test; parseUpdaterState assumes
  // decoded text.
  if (auto detail = bytesDefect(bytes, kMaxStateBytes)) return stateDefect(std::move(*detail));
  return parseUpdaterState(bytes);
}

StateParseResult parseUpdaterState(std::string_view text) {
  const auto root = schemaOneObject(text);
  if (root.detail) return stateDefect(*root.detail);
  const json::Value& map = *root.value;
  // Members are checked in this order whatever their order in the document, so the first defect is
  // the first in this sequence.
  const CanonicalField highestSeen = _canonicalField(map, "highestSeenVersion");
  if (highestSeen.detail) return stateDefect(*highestSeen.detail);
  const auto publishedAt = integerField(map, "highestSeenPublishedAt", 0, kMaxPublishedAt);
  if (publishedAt.detail) return stateDefect(*publishedAt.detail);
  const CanonicalField minSupported = _canonicalField(map, "lastKnownMinSupportedVersion");
  if (minSupported.detail) return stateDefect(*minSupported.detail);
  auto failed = failedVersionsField(map);
  if (failed.detail) return stateDefect(*failed.detail);

  // Built only after every member passed, so a defect never yields a partly filled state.
  UpdaterState state;
  state.schema = 1;
  state.highestSeenVersion = *highestSeen.version;
  state.highestSeenPublishedAt = *publishedAt.value;
  state.lastKnownMinSupportedVersion = *minSupported.version;
  state.failedVersions = std::move(*failed.value);
  return {std::move(state), std::nullopt};
}

CurrentPointer CurrentPointer::of(const AppVersion& version,
                                  std::optional<AppVersion> previousVersion) {
  return CurrentPointer{1, version, previousVersion};
}

json::Value CurrentPointer::toJson() const {
  return json::Value::object({
      {"schema", json::Value::integer(schema)},
      {"version", json::Value::string(version.toString())},
      {"previousVersion",
       previousVersion ? json::Value::string(previousVersion->toString()) : json::Value::null()},
  });
}

CurrentPointer CurrentPointer::reconciled(
    const std::function<bool(const AppVersion&)>& isComplete) const {
  if (!previousVersion) return *this;
  if (*previousVersion != version && isComplete(*previousVersion)) return *this;
  // Keeps this pointer's schema and version and drops only the fall-back.
  return CurrentPointer{schema, version, std::nullopt};
}

PointerParseResult PointerParseResult::_invalid(std::string detail) {
  return {std::nullopt, std::move(detail)};
}

PointerParseResult parseCurrentPointerBytes(std::string_view bytes) {
  if (auto detail = bytesDefect(bytes, kMaxPointerBytes))
    return PointerParseResult::_invalid(std::move(*detail));
  return parseCurrentPointer(bytes);
}

PointerParseResult parseCurrentPointer(std::string_view text) {
  const auto root = schemaOneObject(text);
  if (root.detail) return PointerParseResult::_invalid(*root.detail);
  const json::Value& map = *root.value;
  const CanonicalField version = _canonicalField(map, "version");
  if (version.detail) return PointerParseResult::_invalid(*version.detail);

  // Here null is a value (no fall-back); only a missing member is absent.
  std::optional<AppVersion> previous;
  // member, not presentMember: null counts as present here, and only a missing member is absent.
  const json::Value* previousValue = map.member("previousVersion");
  if (!previousValue) return PointerParseResult::_invalid("previousVersion:absent");
  if (!previousValue->isNull()) {
    // Tested here so a non-string reports notStringOrNull instead of the notString that
    // _canonicalField would give.
    if (!previousValue->asString())
      return PointerParseResult::_invalid("previousVersion:notStringOrNull");
    // Reads the same member again through _canonicalField for its length and canonical-form tests.
    const CanonicalField field = _canonicalField(map, "previousVersion");
    if (field.detail) return PointerParseResult::_invalid(*field.detail);
    previous = field.version;
  }
  return {CurrentPointer::of(*version.version, previous), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Update decision
// ---------------------------------------------------------------------------------------------

UpdateDecision decideUpdate(const AppVersion& local, const UpdateManifest& manifest,
                            const UpdaterState& state, std::span<const AppVersion> revoked) {
  // The URL rule comes first, so a refused URL wins even over an incoherent manifest.
  const UrlGuardResult url = checkUpdateUrl(manifest.url);
  if (!url.ok) return SkipUpdate{UpdateCode::urlRefused, url.reason};
  // Independent of the running version: a manifest whose version is below its own minimum is
  // refused even when it equals local.
  if (manifest.version < manifest.minSupportedVersion)
    return SkipUpdate{UpdateCode::manifestIncoherent, std::nullopt};
  // A stored ratchet below the running version counts as the running version. Example: local
  // 1.3.0, ratchet 1.0.0, offer 1.3.5 is floored to 1.3.0 and passes the ratchet test.
  const UpdaterState floored = state.flooredAt(local);
  // Tested before the revocation list, so a revoked running version offered again reports
  // upToDate.
  if (manifest.version == local) return SkipUpdate{UpdateCode::upToDate, std::nullopt};
  if (manifest.version < local) return SkipUpdate{UpdateCode::downgradeRefused, "belowLocal"};
  // Strictly below: an offer equal to the version ratchet passes.
  if (manifest.version < floored.highestSeenVersion)
    return SkipUpdate{UpdateCode::downgradeRefused, "versionRatchet"};
  // Strictly earlier: a manifest published at exactly the ratchet time passes.
  if (manifest.publishedAt < floored.highestSeenPublishedAt) {
    return SkipUpdate{UpdateCode::downgradeRefused, "publishedAtRatchet"};
  }
  // The failed list is checked before the revocation list, so a version in both reports no detail.
  if (floored.hasFailed(manifest.version))
    return SkipUpdate{UpdateCode::failedVersionRefused, std::nullopt};
  if (std::find(revoked.begin(), revoked.end(), manifest.version) != revoked.end()) {
    return SkipUpdate{UpdateCode::failedVersionRefused, "revoked"};
  }
  // all_of over an empty list is true, so with nothing failed the commit clears the list. Example:
  // failed 1.3.0 and 1.7.0 with offer 1.6.0 gives false.
  const bool newerThanAllFailed =
      std::all_of(floored.failedVersions.begin(), floored.failedVersions.end(),
                  [&](const AppVersion& failed) { return manifest.version > failed; });
  return ApplyUpdate{newerThanAllFailed};
}

UpdaterState advanceRatchet(const AppVersion& local, const UpdateManifest& manifest,
                            const UpdaterState& state) {
  // Floored first, so when both the stored ratchet and the offer are below the running version the
  // result is the running version.
  UpdaterState next = state.flooredAt(local);
  next.highestSeenVersion = AppVersion::max(next.highestSeenVersion, manifest.version);
  // max keeps the ratchet from falling when an older-published manifest is accepted.
  next.highestSeenPublishedAt = std::max(next.highestSeenPublishedAt, manifest.publishedAt);
  // Replaced outright, even by a lower minimum.
  next.lastKnownMinSupportedVersion = manifest.minSupportedVersion;
  return next;
}

UpdaterState rebaseRatchets(const AppVersion& local, const UpdaterState& state,
                            std::int64_t rotatedAt) {
  // A copy, so the failed versions and schema stay as they were.
  UpdaterState next = state;
  // Set to the running version whether the stored ratchet was above or below it.
  next.highestSeenVersion = local;
  // Lowered only when above rotatedAt. Example: stored 2000 and rotatedAt 1500 gives 1500; stored
  // 1000 keeps 1000.
  next.highestSeenPublishedAt = std::min(state.highestSeenPublishedAt, rotatedAt);
  if (local < next.lastKnownMinSupportedVersion) next.lastKnownMinSupportedVersion = local;
  return next;
}

bool isUrgentPending(const AppVersion& version, const UpdaterState& state) {
  // Strictly below, so running exactly the minimum is not urgent.
  return version < state.lastKnownMinSupportedVersion;
}

}  // namespace varnel2::launcher
