// Where the persisted update state meets the disk: the state and pointer documents read with fixed
// caps and replaced atomically, pointer snapshots compared to notice another launcher's change,
// the pointer reconciled with the version directories that exist, the hold and the install id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "base/app_version.h"
#include "base/exactly_one.h"
#include "disk/update_layout.h"
#include "disk/updater_fs.h"
#include "trust/update_decision.h"

namespace varnel2::launcher {

inline constexpr std::uint64_t kMaxInstallIdBytes = 128;

// Exactly one of the two is set.
struct StateSnapshot {
  std::optional<UpdaterState> state;
  std::optional<std::string> detail;

  StateSnapshot(std::optional<UpdaterState> state, std::optional<std::string> detail)
      : state(std::move(state)), detail(std::move(detail)) {
    requireExactlyOne(this->state, this->detail, "StateSnapshot");
  }
};

struct PointerSnapshot {
  std::optional<CurrentPointer> pointer;
  std::optional<std::string> detail;  // set when pointer is not
  bool fileAbsent = false;            // no pointer file existed

  // No pointer file: detail "body:absent".
  [[nodiscard]] static PointerSnapshot absent();

  // Whether both say the same: equal absence, and equal pointers or equal details. The maintenance
  // phase uses it to notice that another launcher moved the pointer since this run read it.
  bool sameAs(const PointerSnapshot& other) const;
};

class UpdateStore {
 public:
  UpdateStore(UpdateLayout layout, UpdaterFs& fs, std::uint64_t maxPointerBytes = kMaxPointerBytes,
              std::uint64_t maxStateBytes = kMaxStateBytes);

  const UpdateLayout& layout() const { return layout_; }

  // Never throws. A missing document is a first run only when no temporary sibling of an
  // interrupted write lies beside it; an unreadable, torn or defective one gives a detail.
  [[nodiscard]] StateSnapshot readState() const;
  void writeState(const UpdaterState& state) const;
  // Under the updater lock only: settles what a write cut short (a killed launcher, a power cut)
  // left beside the documents. Every write is flushed before its rename, so a temporary state that
  // parses where no state document exists lacked only its rename and is completed; any other
  // temporary state or pointer is a write that never took effect and is removed. Never throws: what
  // fails here is tried again by the next maintenance phase. Returns what readState() said of the
  // state before (its detail) when it found a torn state write, so that the repair is reported.
  std::optional<std::string> settleInterruptedWrites() const noexcept;

  // Throws UpdaterFsError when the pointer file exists but cannot be read.
  [[nodiscard]] PointerSnapshot readPointer() const;
  void writePointer(const CurrentPointer& pointer) const;

  // The pointer without its fall-back when that version's directory is not complete. Not written.
  CurrentPointer reconcile(const CurrentPointer& pointer) const;

  [[nodiscard]] std::optional<AppVersion> readHold() const;

  // The install id from "updater\install-id", or a fresh one from `generate` written there (a
  // failed write only means a new id next time). None when the generator fails or gives no valid
  // id. Throws when the file exists but cannot be read.
  [[nodiscard]] std::optional<std::string> readOrCreateInstallId(
      const std::function<std::string()>& generate) const;

 private:
  UpdateLayout layout_;
  UpdaterFs& fs_;
  std::uint64_t maxPointerBytes_;
  std::uint64_t maxStateBytes_;
};

}  // namespace varnel2::launcher
