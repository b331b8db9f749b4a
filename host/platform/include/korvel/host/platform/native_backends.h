#pragma once

#include <chrono>
#include <string>

#include "korvel/host/platform_dispatcher.h"

namespace korvel::host::platform {

// How long every native-store user waits for another process's lock.
inline constexpr std::chrono::milliseconds kNativeLockWait{10000};

// The native store, lock and system services of this machine for the current
// user. Locations are resolved now; nothing is created or checked until used,
// so this never fails: problems surface as errors of the first operation.
[[nodiscard]] HostBackends makeNativeBackends(std::chrono::milliseconds lockWait = kNativeLockWait);

// The text that names the current account in per-user names: the SID text on
// Windows, the numeric user id on Linux. Fails with "Cannot identify Windows
// account" when the system cannot tell.
[[nodiscard]] std::string accountIdentity();

}  // namespace korvel::host::platform
