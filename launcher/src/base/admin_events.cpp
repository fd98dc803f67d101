/*
 * Maps each update log code to the Windows event it also raises, giving the fixed id and severity
 * an administrator filters on. Codes that need no action map to nothing.
 */
#include "base/admin_events.h"

namespace varnel2::launcher {

std::optional<AdminEvent> adminEventFor(UpdateCode code) {
  using enum EventSeverity;
  // Ids stay fixed once published; the range 100-199 fits the message file the package
  // registers the source with (every id's text is the event's own string).
  switch (code) {
    case UpdateCode::updatesDisabled: return AdminEvent{101, information};
    case UpdateCode::policyRefused: return AdminEvent{102, warning};
    case UpdateCode::policyHeldBack: return AdminEvent{103, information};
    case UpdateCode::holdUnreadable: return AdminEvent{104, warning};
    case UpdateCode::updateHeld: return AdminEvent{105, warning};
    // These two codes share id 110 with error severity, so a filter on 110 catches either.
    case UpdateCode::sigFail:
    case UpdateCode::revocationMalformed: return AdminEvent{110, error};
    // Four codes share 111 as a warning; only the log line's text tells them apart.
    case UpdateCode::noManifest:
    case UpdateCode::httpStatus:
    case UpdateCode::notJson:
    case UpdateCode::redirectRefused: return AdminEvent{111, warning};
    // Three codes share 112 as an error; for example, hashMismatch yields {112, error}.
    case UpdateCode::downloadFailed:
    case UpdateCode::sizeMismatch:
    case UpdateCode::hashMismatch: return AdminEvent{112, error};
    case UpdateCode::rolloutWait: return AdminEvent{113, warning};
    case UpdateCode::urgentPending: return AdminEvent{114, warning};
    case UpdateCode::launcherPromoted: return AdminEvent{120, information};
    case UpdateCode::launcherSelfCheckFailed: return AdminEvent{121, warning};
    case UpdateCode::revocationRolledBack: return AdminEvent{130, warning};
    case UpdateCode::revocationStuck: return AdminEvent{131, error};
    case UpdateCode::stateUnreadable: return AdminEvent{140, error};
    case UpdateCode::ioFailed: return AdminEvent{141, warning};
    // Every other code raises no event. Ids 100 and 150 come from the header constants, not from
    // this switch.
    default: return std::nullopt;
  }
}

}  // namespace varnel2::launcher
