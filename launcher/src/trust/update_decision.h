// What the launcher decides updates from: the persisted updater state ("state.json") and the
// current-version pointer ("current.json"), with their writers, their strict parsers and the pure
// operations on them.
//
// The parsers never repair a document: the first defect, in a fixed order, is the result's detail
// text ("schema:notInt", "failedVersions:duplicate", ...), which ends up in the update log. Reading
// and writing the files is the store's job; nothing here touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_version.h"
#include "base/exactly_one.h"
#include "base/launcher_json.h"
#include "base/update_code.h"
#include "trust/signed_document.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

// ---------------------------------------------------------------------------------------------
// State and pointer documents
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxStateBytes = 65536;
inline constexpr std::size_t kMaxPointerBytes = 4096;
inline constexpr std::size_t kMaxFailedVersions = 16;
// The state keeps versions and publication times taken from signed manifests, so it holds them
// to the same limits.
inline constexpr std::size_t kMaxVersionTextUnits = kMaxSignedVersionUnits;
inline constexpr std::int64_t kMaxPublishedAt = kMaxDocumentTime;

// The updater state. A value: every change makes a new one.
struct UpdaterState {
  std::int64_t schema = 1;
  // Version ratchet: no update below it is applied.
  AppVersion highestSeenVersion;
  // Publication-time ratchet (seconds since 1970-01-01T00:00:00Z) of the last accepted manifest.
  std::int64_t highestSeenPublishedAt = 0;
  // minSupportedVersion of the last accepted manifest.
  AppVersion lastKnownMinSupportedVersion;
  // Versions that failed to start or were quarantined: at most 16, no two equal, oldest first.
  std::vector<AppVersion> failedVersions;

  // schema 1, 0.0.0, 0, 0.0.0, no failed versions.
  static UpdaterState firstRun();

  // The document as an ordered object: schema, highestSeenVersion, highestSeenPublishedAt,
  // lastKnownMinSupportedVersion, failedVersions.
  json::Value toJson() const;

  // `version` moved to (or added at) the end of the failed list; the oldest fall off beyond 16.
  UpdaterState withFailedVersion(const AppVersion& version) const;
  UpdaterState withFailedVersionsCleared() const;
  // This state when highestSeenVersion is already at least `version`, else one raised to it.
  UpdaterState flooredAt(const AppVersion& version) const;
  bool hasFailed(const AppVersion& version) const;

  friend bool operator==(const UpdaterState&, const UpdaterState&) = default;

 private:
  UpdaterState _copyWith(std::optional<std::vector<AppVersion>> failedVersions,
                         std::optional<AppVersion> highestSeenVersion) const;
};

// Which version to start and which to fall back to.
struct CurrentPointer {
  std::int64_t schema = 1;
  AppVersion version;
  std::optional<AppVersion> previousVersion;

  static CurrentPointer of(const AppVersion& version, std::optional<AppVersion> previousVersion);

  // The document as an ordered object: schema, version, previousVersion (null when none).
  json::Value toJson() const;

  // This pointer, or one without fall-back when the fall-back equals `version` or is not complete.
  CurrentPointer reconciled(const std::function<bool(const AppVersion&)>& isComplete) const;

  friend bool operator==(const CurrentPointer&, const CurrentPointer&) = default;
};

// Exactly one of `state` and `detail` is set.
struct StateParseResult {
  std::optional<UpdaterState> state;
  std::optional<std::string> detail;

  StateParseResult(std::optional<UpdaterState> state, std::optional<std::string> detail)
      : state(std::move(state)), detail(std::move(detail)) {
    requireExactlyOne(this->state, this->detail, "StateParseResult");
  }
};

// Exactly one of `pointer` and `detail` is set.
struct PointerParseResult {
  std::optional<CurrentPointer> pointer;
  std::optional<std::string> detail;

  PointerParseResult(std::optional<CurrentPointer> pointer, std::optional<std::string> detail)
      : pointer(std::move(pointer)), detail(std::move(detail)) {
    requireExactlyOne(this->pointer, this->detail, "PointerParseResult");
  }

  [[nodiscard]] static PointerParseResult _invalid(std::string detail);
};

// The raw bytes of "state.json": over 65536 bytes or malformed UTF-8 are refused before decoding.
[[nodiscard]] StateParseResult parseUpdaterStateBytes(std::string_view bytes);
// The decoded text of "state.json" (UTF-8; a malformed sequence makes it unparseable).
[[nodiscard]] StateParseResult parseUpdaterState(std::string_view text);

// The raw bytes of "current.json": over 4096 bytes or malformed UTF-8 are refused before decoding.
[[nodiscard]] PointerParseResult parseCurrentPointerBytes(std::string_view bytes);
// The decoded text of "current.json" (UTF-8; a malformed sequence makes it unparseable).
[[nodiscard]] PointerParseResult parseCurrentPointer(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Update decision
// ---------------------------------------------------------------------------------------------

// Apply the manifest's version. clearsFailedVersions: it is newer than every failed version (or
// none failed), so a successful commit empties the failed list.
struct ApplyUpdate {
  bool clearsFailedVersions = false;
  friend bool operator==(const ApplyUpdate&, const ApplyUpdate&) = default;
};

// Leave the install as it is; the transaction logs the code and detail.
struct SkipUpdate {
  UpdateCode code;
  std::optional<std::string> detail;
  friend bool operator==(const SkipUpdate&, const SkipUpdate&) = default;
};

using UpdateDecision = std::variant<ApplyUpdate, SkipUpdate>;

// Whether the verified manifest is to be applied over the running version `local`: its URL must
// pass the URL guard, it must be coherent, it must not go below the running version or either
// ratchet, its version must not have failed before, and it must not be one of `revoked` (the
// versions the verified revocation list of this run names; FAILED_VERSION_REFUSED "revoked"),
// so a channel that lags its revocation list never installs a revoked build. The first rule that
// refuses wins.
[[nodiscard]] UpdateDecision decideUpdate(const AppVersion& local, const UpdateManifest& manifest,
                                          const UpdaterState& state,
                                          std::span<const AppVersion> revoked = {});

// The state that records an accepted manifest: both ratchets raised (never lowered), and the
// manifest's minimum supported version taken as it is.
UpdaterState advanceRatchet(const AppVersion& local, const UpdateManifest& manifest,
                            const UpdaterState& state);

// The ratchets once a newer key generation was accepted: a retired key may have been stolen, and
// the documents it signed may have raised the ratchets so high that the new keys could never
// publish again. The version ratchet falls back to the running version (the "belowLocal" rule
// still refuses any downgrade), the publication-time ratchet to the new generation's signing
// time if it was above, and the minimum supported version no higher than the running one. The
// failed versions stay.
[[nodiscard]] UpdaterState rebaseRatchets(const AppVersion& local, const UpdaterState& state,
                                          std::int64_t rotatedAt);

// Whether `version` is below the minimum supported version of the last accepted manifest.
bool isUrgentPending(const AppVersion& version, const UpdaterState& state);

}  // namespace varnel2::launcher
