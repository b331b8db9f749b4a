#pragma once

#include <chrono>
#include <optional>

namespace korvel::host::platform {

// Time since the operating system created this process, when it can tell.
// Used to report start-up time including loading the executable and libraries.
[[nodiscard]] std::optional<std::chrono::milliseconds> timeSinceProcessStart();

}  // namespace korvel::host::platform
