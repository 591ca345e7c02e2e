// The service's log lines in the Windows Application log.
#include <memory>

#include "base/win.h"
#include "svc/svc_internal.h"

namespace ostrel::svc {

base::Result<base::Logger::Sink> eventLogSink(std::string_view source) {
  HANDLE h = RegisterEventSourceW(nullptr, base::win::Widen(source).c_str());
  if (h == nullptr) return base::Fail(base::Wrap("svc: ", base::win::LastError("RegisterEventSourceW")));
  // Shared by every copy of the sink; the last one deregisters the source.
  std::shared_ptr<void> src(h, [](HANDLE s) { DeregisterEventSource(s); });
  return base::Logger::Sink([src](base::Severity sev, std::string_view msg) {
    std::wstring text = base::win::Widen(msg);
    LPCWSTR strings[1] = {text.c_str()};
    WORD type = EVENTLOG_INFORMATION_TYPE;
    switch (EventTypeOf(sev)) {
      case EventType::Warning:
        type = EVENTLOG_WARNING_TYPE;
        break;
      case EventType::Error:
        type = EVENTLOG_ERROR_TYPE;
        break;
      case EventType::Information:
        break;
    }
    // A line that cannot be reported still went to standard error.
    ReportEventW(src.get(), type, 0, kEventLogLine, nullptr, 1, 0, strings, nullptr);
  });
}

}  // namespace ostrel::svc
