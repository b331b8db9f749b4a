/*
 * Picks the start kind from exact argument positions; a command line that matches neither form
 * keeps StartMode's defaults.
 */
#include "korvel/host/start_mode.h"

namespace korvel::host {

StartMode parseStartMode(const std::vector<std::string>& arguments) {
  StartMode mode;
  if (arguments.size() >= 2 && arguments[1] == "--korvel-alarm") {
    mode.kind = StartMode::Kind::Alarm;
    // With any other count the kind is still Alarm, but both fields keep their defaults.
    if (arguments.size() == 4) {
      mode.reminderId = arguments[2];
      mode.generation = arguments[3];
    }
  } else if (arguments.size() == 2 && arguments[1] == "--korvel-startup") {
    mode.kind = StartMode::Kind::Startup;
  }
  return mode;
}

}  // namespace korvel::host
