/*
 * Builds the answer to the "getCapabilities" call: what the scheduler reaches, the time zone, the
 * tray and the login start are asked for anew on each call, while the other entries are fixed.
 */
#include "korvel/host/capabilities.h"

namespace korvel::host {

channel::Map capabilities(HostSystem& system, ShellState& shell, ReminderScheduler& scheduler) {
  const SchedulerReach reach = scheduler.reach();
  channel::Map map;
  map["exactAlarm"] = reach.exact;
  map["persistentAlarms"] = reach.persistent;
  map["alarmMode"] = "task_scheduler_interactive";
  map["notifications"] = true;
  map["notificationAccess"] = false;
  map["speechRecognition"] = false;
  map["widget"] = false;
  map["lockedDesktop"] = false;
  map["timeZoneId"] = system.timeZoneId();
  map["tray"] = shell.trayAvailable();
  map["startOnLogin"] = shell.startOnLoginEnabled();
  return map;
}

}  // namespace korvel::host
