#pragma once

#include "korvel/host/start_mode.h"

namespace korvel::host {

// The short-lived alarm process: presents one reminder in a small widgets
// dialog (no UI engine, no main window, no single-instance lock) and ends.
// Always returns the exit code 0.
int runAlarmProcess(int& argc, char** argv, const StartMode& mode);

}  // namespace korvel::host
