// The outcomes an administrator must act on, as events of the Windows Application log under the
// source "Varnel2": each outcome has a stable event id (documented for administrators, who filter
// and forward by it) and a severity; the event's text is the log line.
#pragma once

#include <cstdint>
#include <optional>

#include "base/update_code.h"

namespace varnel2::launcher {

inline constexpr const wchar_t* kEventSourceName = L"Varnel2";

enum class EventSeverity { information, warning, error };

struct AdminEvent {
  std::uint16_t id = 0;
  EventSeverity severity = EventSeverity::information;
  bool operator==(const AdminEvent&) const = default;
};

// An update was installed; its text is the UPDATE_INSTALLED log line, which raises no event itself.
inline constexpr AdminEvent kUpdateInstalledEvent{100, EventSeverity::information};

// A maintenance phase reached the update server and acted on its answer (up to date, installed,
// held back by policy, waiting for its rollout stage). A machine without this event for days
// has stopped checking, which otherwise looks the same as a machine that is current.
inline constexpr AdminEvent kUpdateCheckedEvent{150, EventSeverity::information};

// The event a log code also raises, or none for codes an administrator need not act on.
[[nodiscard]] std::optional<AdminEvent> adminEventFor(UpdateCode code);

}  // namespace varnel2::launcher
