#pragma once

#include <string>
#include <vector>

namespace korvel::host {

// How this process was started, told apart by the command line alone before
// any window exists.
struct StartMode {
  enum class Kind {
    Normal,   // anything else: the main instance, or a hand-over to it
    Startup,  // exactly "--korvel-startup": start hidden in the tray
    Alarm,    // "--korvel-alarm <id> <generation>": present one reminder and end
  };

  Kind kind = Kind::Normal;
  // Alarm starts only; both empty unless exactly two values followed the switch.
  std::string reminderId;
  std::string generation;
};

// `arguments` includes the program path as its first element. Switches are
// case-sensitive.
[[nodiscard]] StartMode parseStartMode(const std::vector<std::string>& arguments);

}  // namespace korvel::host
