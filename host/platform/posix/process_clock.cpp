/*
 * Tells how long this process has been running, as the time since boot now less the time since
 * boot at its start. Neither side uses the wall clock, so setting it does not disturb the result.
 */
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "korvel/host/platform/process_clock.h"

namespace korvel::host::platform {

std::optional<std::chrono::milliseconds> timeSinceProcessStart() {
  // Field 22 of /proc/self/stat is the start time in clock ticks after boot.
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in field 2 may hold spaces; count fields after its ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it: "12 (my app) S 1" leaves "S 1", which is why the
  // count starts at field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long startTicks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      startTicks = std::stoull(field);
      break;
    }
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  timespec now{};
  // startTicks is still zero when the field was not reached. CLOCK_BOOTTIME includes time spent
  // suspended, as the kernel's start time does.
  if (startTicks == 0 || ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return std::nullopt;
  }
  const auto nowMs =
      std::chrono::seconds(now.tv_sec) +
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
  // Multiplied before dividing to keep the fraction of a second: 12345 ticks at 100 per second
  // give 123450 ms, not 123000.
  const auto startMs = std::chrono::milliseconds(startTicks * 1000 /
                                                 static_cast<unsigned long long>(ticksPerSecond));
  return std::chrono::duration_cast<std::chrono::milliseconds>(nowMs) - startMs;
}

}  // namespace korvel::host::platform
