#include "base/win32_event_log.h"

#include <windows.h>

#include "win32_text.h"

namespace varnel2::launcher {

WindowsEventLog::~WindowsEventLog() {
  if (source_) DeregisterEventSource(static_cast<HANDLE>(source_));
}

void WindowsEventLog::report(const AdminEvent& event, const std::string& text) noexcept {
  try {
    if (!opened_) {
      opened_ = true;
      // Succeeds for a source no package registered too: the event is written, and Event Viewer
      // shows its text without a description of its own.
      source_ = RegisterEventSourceW(nullptr, kEventSourceName);
    }
    if (!source_) return;
    const std::wstring wide = win32::tryWiden(text).value_or(L"");
    const WORD type = event.severity == EventSeverity::error     ? EVENTLOG_ERROR_TYPE
                      : event.severity == EventSeverity::warning ? EVENTLOG_WARNING_TYPE
                                                                 : EVENTLOG_INFORMATION_TYPE;
    LPCWSTR strings[] = {wide.c_str()};
    (void)ReportEventW(static_cast<HANDLE>(source_), type, 0, event.id, nullptr, 1, 0, strings,
                       nullptr);
  } catch (...) {
  }
}

}  // namespace varnel2::launcher
