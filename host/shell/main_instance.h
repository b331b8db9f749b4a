#pragma once

#include <string>
#include <vector>

namespace korvel::host {

// Before anything of Qt exists: true when another main instance of this user
// runs and was asked to show itself (or, for a start on login, simply runs),
// so this process ends; false when this process is now the main instance.
// On Linux, raises HostError naming the reason when the guard cannot be made
// (no usable private folder).
[[nodiscard]] bool handOverToRunningInstance(const std::vector<std::string>& arguments);

}  // namespace korvel::host
