/*
 * Measures how long the current process has existed, by subtracting its creation time from the
 * system time.
 */
#include <windows.h>

#include "korvel/host/platform/process_clock.h"

namespace korvel::host::platform {

namespace {
std::uint64_t toTicks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
}  // namespace

std::optional<std::chrono::milliseconds> timeSinceProcessStart() {
  FILETIME created{}, exited{}, kernel{}, user{};
  // Both times are UTC ticks on the same scale, so 25000000 ticks of difference give 2500 ms.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100-nanosecond intervals.
  return std::chrono::milliseconds((toTicks(now) - toTicks(created)) / 10000);
}

}  // namespace korvel::host::platform
