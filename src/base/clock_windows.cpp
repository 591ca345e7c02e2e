#include "base/clock.h"
#include "base/win.h"

namespace ostrel::base {

// Fills LocalTime from the Windows local clock, in whole seconds.
LocalTime LocalNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

}  // namespace ostrel::base
