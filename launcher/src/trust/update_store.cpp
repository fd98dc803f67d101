/*
 * Reads and writes the launcher's updater state, current pointer and install id through UpdaterFs,
 * at paths from UpdateLayout and within the byte caps given at construction. Writes go through
 * writeAtomic. settleInterruptedWrites handles the temporaries that a cut-short atomic write can
 * leave. Running it before readState promotes a parseable state temporary or deletes it, where
 * deletion is allowed; a temporary left in place makes readState report absent:tornTmpSibling
 * instead of the first-run state.
 */
#include "trust/update_store.h"

#include "base/install_id.h"
#include "base/launcher_json.h"
#include "base/update_paths.h"
#include "disk/update_hold.h"

namespace varnel2::launcher {

PointerSnapshot PointerSnapshot::absent() {
  // The only snapshot with fileAbsent set; its detail is body:absent.
  return {std::nullopt, std::string("body:absent"), true};
}

bool PointerSnapshot::sameAs(const PointerSnapshot& other) const {
  // Snapshots with different fileAbsent values, or with a pointer in only one of them, are never
  // the same.
  if (fileAbsent != other.fileAbsent || pointer.has_value() != other.pointer.has_value())
    return false;
  // Pointers compare by schema, version and fall-back; without pointers the defects must match.
  return pointer ? *pointer == *other.pointer : detail == other.detail;
}

UpdateStore::UpdateStore(UpdateLayout layout, UpdaterFs& fs, std::uint64_t maxPointerBytes,
                         std::uint64_t maxStateBytes)
    : layout_(std::move(layout)),
      fs_(fs),
      maxPointerBytes_(maxPointerBytes),
      maxStateBytes_(maxStateBytes) {}

StateSnapshot UpdateStore::readState() const {
  try {
    const std::optional<Bytes> bytes = fs_.readCapped(layout_.statePath(), maxStateBytes_);
    if (!bytes) {
      // A leftover temporary means a write was cut short: the real state may be lost, and starting
      // over from the first-run state would drop the ratchets.
      if (fs_.kindOf(layout_.statePathTmp()) != FsEntryKind::absent)
        return {std::nullopt, "absent:tornTmpSibling"};
      // No state file and no temporary means a first run, not a defect.
      return {UpdaterState::firstRun(), std::nullopt};
    }
    // The size is checked again against the cap and reported as overCap rather than parsed.
    if (bytes->size() > maxStateBytes_) return {std::nullopt, "body:overCap"};
    StateParseResult parsed = parseUpdaterStateBytes(*bytes);
    return {std::move(parsed.state), std::move(parsed.detail)};
  } catch (...) {
    return {std::nullopt, "body:unreadable"};
  }
}

void UpdateStore::writeState(const UpdaterState& state) const {
  fs_.writeAtomic(layout_.statePath(), json::writeCompact(state.toJson()));
}

// Each cleanup has its own try, so a failure while settling the state temporary does not skip the
// pointer temporary.
std::optional<std::string> UpdateStore::settleInterruptedWrites() const noexcept {
  std::optional<std::string> found;
  const auto removeIfFile = [this](const std::string& path) {
    if (fs_.kindOf(path) == FsEntryKind::file && isDeletionAllowed(layout_.installRoot, path))
      fs_.deleteEntity(path);
  };
  try {
    const std::string tmp = layout_.statePathTmp();
    // A temporary next to an existing state file is never promoted; it is only deleted below.
    if (fs_.kindOf(tmp) == FsEntryKind::file &&
        fs_.kindOf(layout_.statePath()) == FsEntryKind::absent) {
      found = "absent:tornTmpSibling";
      const std::optional<Bytes> bytes = fs_.readCapped(tmp, maxStateBytes_);
      // Only a temporary within the cap that parses as state is promoted; otherwise it is left for
      // removeIfFile, and found is still set.
      if (bytes && bytes->size() <= maxStateBytes_ && parseUpdaterStateBytes(*bytes).state) {
        fs_.renameEntity(tmp, layout_.statePath());
      }
    }
    // After a rename the temporary is gone and this does nothing; otherwise it is deleted if
    // isDeletionAllowed permits.
    removeIfFile(tmp);
  } catch (...) {
  }
  try {
    // The pointer temporary is only removed, never promoted.
    removeIfFile(atomicTempPath(layout_.pointerPath()));
  } catch (...) {
  }
  // Reports absent:tornTmpSibling even when the temporary was promoted.
  return found;
}

PointerSnapshot UpdateStore::readPointer() const {
  const std::optional<Bytes> bytes = fs_.readCapped(layout_.pointerPath(), maxPointerBytes_);
  if (!bytes) return PointerSnapshot::absent();
  if (bytes->size() > maxPointerBytes_) return {std::nullopt, "body:overCap", false};
  PointerParseResult parsed = parseCurrentPointerBytes(*bytes);
  return {std::move(parsed.pointer), std::move(parsed.detail), false};
}

void UpdateStore::writePointer(const CurrentPointer& pointer) const {
  fs_.writeAtomic(layout_.pointerPath(), json::writeCompact(pointer.toJson()));
}

CurrentPointer UpdateStore::reconcile(const CurrentPointer& pointer) const {
  // The pointer is reconciled against which version directories isCompleteVersionDir finds
  // complete on disk.
  return pointer.reconciled(
      [this](const AppVersion& v) { return isCompleteVersionDir(fs_, layout_, v.toString()); });
}

std::optional<AppVersion> UpdateStore::readHold() const {
  return varnel2::launcher::readHold(fs_, layout_);
}

std::optional<std::string> UpdateStore::readOrCreateInstallId(
    const std::function<std::string()>& generate) const {
  const std::optional<Bytes> bytes = fs_.readCapped(layout_.installIdPath(), kMaxInstallIdBytes);
  if (bytes) {
    // An id that exists and parses is returned as is; a missing or unparseable one is replaced.
    if (std::optional<std::string> id = parseInstallId(std::string_view(*bytes))) return id;
  }
  std::string fresh;
  try {
    fresh = generate();
  } catch (...) {
    return std::nullopt;
  }
  std::optional<std::string> id = parseInstallId(std::string_view(fresh));
  // A generated id that fails parseInstallId gives no id, and nothing is written.
  if (!id) return std::nullopt;
  try {
    fs_.writeAtomic(layout_.installIdPath(), *id + "\n");
  } catch (...) {
    // This run still has its id; the next one makes another.
  }
  return id;
}

}  // namespace varnel2::launcher
