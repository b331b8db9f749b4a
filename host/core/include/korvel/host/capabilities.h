#pragma once

#include "korvel/channel/value.h"
#include "korvel/host/host_system.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host {

// What this host can do, asked afresh on every request so that the
// application sees a changed time zone or start-on-login choice at once.
// Exactly 11 entries; only the time-zone lookup may fail.
[[nodiscard]] channel::Map capabilities(HostSystem& system, ShellState& shell,
                                        ReminderScheduler& scheduler);

}  // namespace korvel::host
