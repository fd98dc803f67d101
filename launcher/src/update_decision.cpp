#include "update_decision.h"

#include <algorithm>
#include <variant>

#include "text_utf.h"

namespace varnel2 {

// ---------------------------------------------------------------------------------------------
// State and pointer documents
// ---------------------------------------------------------------------------------------------

namespace {

// A member read from a document: the value, or the member name with its defect ("schema:notInt").
template <typename T>
using Field = std::variant<T, std::string>;

std::string defect(std::string_view member, std::string_view name) {
  return std::string(member) + ":" + std::string(name);
}

// A parsed version member, or the defect text.
struct CanonicalField {
  std::optional<AppVersion> version;
  std::optional<std::string> detail;
};

// A version member: absent (missing or null), notString, tooLong (24 code units or more), notCanonical.
CanonicalField _canonicalField(const json::Value& map, std::string_view key) {
  const json::Value* value = map.presentMember(key);
  if (!value) return {std::nullopt, defect(key, "absent")};
  const std::string* text = value->asString();
  if (!text) return {std::nullopt, defect(key, "notString")};
  if (utf16Length(*text) > kMaxVersionTextUnits) return {std::nullopt, defect(key, "tooLong")};
  const auto version = AppVersion::parse(*text);
  if (!version) return {std::nullopt, defect(key, "notCanonical")};
  return {version, std::nullopt};
}

// An integer member within [low, high]: absent (missing or null), notInt, or `outOfRange`.
Field<std::int64_t> integerField(const json::Value& map, std::string_view key, std::int64_t low,
                                 std::int64_t high, std::string_view outOfRange) {
  const json::Value* value = map.presentMember(key);
  if (!value) return defect(key, "absent");
  const auto number = value->asInteger();
  if (!number) return defect(key, "notInt");
  if (*number < low || *number > high) return defect(key, outOfRange);
  return *number;
}

// The schema member, which must be the integer 1.
std::optional<std::string> schemaDefect(const json::Value& map) {
  const auto schema = integerField(map, "schema", 1, 1, "unsupported");
  if (const auto* text = std::get_if<std::string>(&schema)) return *text;
  return std::nullopt;
}

// The first steps both documents share: an empty text, JSON, an object root.
Field<json::Value> rootObject(std::string_view text) {
  if (text.empty()) return std::string("body:empty");
  auto root = json::parse(text);
  if (!root) return std::string("body:unparseable");
  if (!root->asObject()) return std::string("root:notAnObject");
  return std::move(*root);
}

// The byte cap, tested before anything is decoded, then strict UTF-8.
std::optional<std::string> bytesDefect(std::string_view bytes, std::size_t cap) {
  if (bytes.size() > cap) return std::string("body:overCap");
  if (!isValidUtf8(bytes)) return std::string("body:notUtf8");
  return std::nullopt;
}

StateParseResult stateDefect(std::string detail) { return {std::nullopt, std::move(detail)}; }

// The failed list: absent, notList, tooMany (before any entry is read), then per entry in order
// entryNotString, entryNotCanonical (no length test) and duplicate.
Field<std::vector<AppVersion>> failedVersionsField(const json::Value& map) {
  constexpr std::string_view key = "failedVersions";
  const json::Value* value = map.presentMember(key);
  if (!value) return defect(key, "absent");
  const json::Array* entries = value->asArray();
  if (!entries) return defect(key, "notList");
  if (entries->size() > kMaxFailedVersions) return defect(key, "tooMany");
  std::vector<AppVersion> versions;
  for (const json::Value& entry : *entries) {
    const std::string* text = entry.asString();
    if (!text) return defect(key, "entryNotString");
    const auto version = AppVersion::parse(*text);
    if (!version) return defect(key, "entryNotCanonical");
    // Canonical texts and versions correspond one to one, so equal versions are equal texts.
    if (std::find(versions.begin(), versions.end(), *version) != versions.end()) return defect(key, "duplicate");
    versions.push_back(*version);
  }
  return versions;
}

}  // namespace

UpdaterState UpdaterState::firstRun() { return UpdaterState{}; }

json::Value UpdaterState::toJson() const {
  json::Array failed;
  for (const AppVersion& v : failedVersions) failed.push_back(json::Value::string(v.toString()));
  return json::Value::object({
      {"schema", json::Value::integer(schema)},
      {"highestSeenVersion", json::Value::string(highestSeenVersion.toString())},
      {"highestSeenPublishedAt", json::Value::integer(highestSeenPublishedAt)},
      {"lastKnownMinSupportedVersion", json::Value::string(lastKnownMinSupportedVersion.toString())},
      {"failedVersions", json::Value::array(std::move(failed))},
  });
}

UpdaterState UpdaterState::_copyWith(std::optional<std::vector<AppVersion>> failed,
                                     std::optional<AppVersion> highestSeen) const {
  UpdaterState copy = *this;
  if (failed) copy.failedVersions = std::move(*failed);
  if (highestSeen) copy.highestSeenVersion = *highestSeen;
  return copy;
}

UpdaterState UpdaterState::withFailedVersion(const AppVersion& version) const {
  std::vector<AppVersion> failed;
  for (const AppVersion& v : failedVersions) {
    if (v != version) failed.push_back(v);
  }
  failed.push_back(version);
  if (failed.size() > kMaxFailedVersions) failed.erase(failed.begin(), failed.end() - kMaxFailedVersions);
  return _copyWith(std::move(failed), std::nullopt);
}

UpdaterState UpdaterState::withFailedVersionsCleared() const {
  return _copyWith(std::vector<AppVersion>{}, std::nullopt);
}

UpdaterState UpdaterState::flooredAt(const AppVersion& version) const {
  if (highestSeenVersion >= version) return *this;
  return _copyWith(std::nullopt, version);
}

bool UpdaterState::hasFailed(const AppVersion& version) const {
  return std::find(failedVersions.begin(), failedVersions.end(), version) != failedVersions.end();
}

StateParseResult parseUpdaterStateBytes(std::string_view bytes) {
  if (auto detail = bytesDefect(bytes, kMaxStateBytes)) return stateDefect(std::move(*detail));
  return parseUpdaterState(bytes);
}

StateParseResult parseUpdaterState(std::string_view text) {
  auto root = rootObject(text);
  if (auto* detail = std::get_if<std::string>(&root)) return stateDefect(std::move(*detail));
  const json::Value& map = std::get<json::Value>(root);

  if (auto detail = schemaDefect(map)) return stateDefect(std::move(*detail));
  const CanonicalField highestSeen = _canonicalField(map, "highestSeenVersion");
  if (highestSeen.detail) return stateDefect(*highestSeen.detail);
  const auto publishedAt = integerField(map, "highestSeenPublishedAt", 0, kMaxPublishedAt, "outOfRange");
  if (auto* detail = std::get_if<std::string>(&publishedAt)) return stateDefect(*detail);
  const CanonicalField minSupported = _canonicalField(map, "lastKnownMinSupportedVersion");
  if (minSupported.detail) return stateDefect(*minSupported.detail);
  auto failed = failedVersionsField(map);
  if (auto* detail = std::get_if<std::string>(&failed)) return stateDefect(std::move(*detail));

  UpdaterState state;
  state.schema = 1;
  state.highestSeenVersion = *highestSeen.version;
  state.highestSeenPublishedAt = std::get<std::int64_t>(publishedAt);
  state.lastKnownMinSupportedVersion = *minSupported.version;
  state.failedVersions = std::move(std::get<std::vector<AppVersion>>(failed));
  return {std::move(state), std::nullopt};
}

CurrentPointer CurrentPointer::of(const AppVersion& version, std::optional<AppVersion> previousVersion) {
  return CurrentPointer{1, version, previousVersion};
}

json::Value CurrentPointer::toJson() const {
  return json::Value::object({
      {"schema", json::Value::integer(schema)},
      {"version", json::Value::string(version.toString())},
      {"previousVersion", previousVersion ? json::Value::string(previousVersion->toString()) : json::Value::null()},
  });
}

CurrentPointer CurrentPointer::reconciled(const std::function<bool(const AppVersion&)>& isComplete) const {
  if (!previousVersion) return *this;
  if (*previousVersion != version && isComplete(*previousVersion)) return *this;
  return CurrentPointer{schema, version, std::nullopt};
}

PointerParseResult PointerParseResult::_invalid(std::string detail) { return {std::nullopt, std::move(detail)}; }

PointerParseResult parseCurrentPointerBytes(std::string_view bytes) {
  if (auto detail = bytesDefect(bytes, kMaxPointerBytes)) return PointerParseResult::_invalid(std::move(*detail));
  return parseCurrentPointer(bytes);
}

PointerParseResult parseCurrentPointer(std::string_view text) {
  auto root = rootObject(text);
  if (auto* detail = std::get_if<std::string>(&root)) return PointerParseResult::_invalid(std::move(*detail));
  const json::Value& map = std::get<json::Value>(root);

  if (auto detail = schemaDefect(map)) return PointerParseResult::_invalid(std::move(*detail));
  const CanonicalField version = _canonicalField(map, "version");
  if (version.detail) return PointerParseResult::_invalid(*version.detail);

  // Here null is a value (no fall-back); only a missing member is absent.
  std::optional<AppVersion> previous;
  const json::Value* previousValue = map.member("previousVersion");
  if (!previousValue) return PointerParseResult::_invalid("previousVersion:absent");
  if (!previousValue->isNull()) {
    if (!previousValue->asString()) return PointerParseResult::_invalid("previousVersion:notStringOrNull");
    const CanonicalField field = _canonicalField(map, "previousVersion");
    if (field.detail) return PointerParseResult::_invalid(*field.detail);
    previous = field.version;
  }
  return {CurrentPointer::of(*version.version, previous), std::nullopt};
}

}  // namespace varnel2
