#pragma once

#include <memory>
#include <string>

#include "korvel/host/single_instance.h"
#include "korvel/host/start_on_login.h"

namespace korvel::host::platform {

// The full path of the running executable; fails with "Cannot locate Korvel
// executable".
[[nodiscard]] std::string exePath();

// The single-instance guard of this user and the way to the running main
// instance (window messages on Windows, the instance socket on Linux).
[[nodiscard]] std::unique_ptr<SingleInstance> makeSingleInstance();

// The login entry of this user for this executable.
[[nodiscard]] std::unique_ptr<LoginEntry> makeLoginEntry();

}  // namespace korvel::host::platform
