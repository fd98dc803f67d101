// Writes administrator events to the Windows Application log (admin_events.h). advapi32 is bound
// at the first event, which only the maintenance phase raises, so no start waits for it. Wine
// keeps no event log: its ReportEventW only traces the event (WINEDEBUG=+eventlog).
#pragma once

#include <string>

#include "base/admin_events.h"

namespace varnel2::launcher {

class WindowsEventLog {
 public:
  WindowsEventLog() = default;
  ~WindowsEventLog();
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  // One event with `text` (UTF-8) as its only string; an event that cannot be written is lost.
  void report(const AdminEvent& event, const std::string& text) noexcept;

 private:
  void* source_ = nullptr;  // the event source handle, opened at the first event
  bool opened_ = false;
};

}  // namespace varnel2::launcher
