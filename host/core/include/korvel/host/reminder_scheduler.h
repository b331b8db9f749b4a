#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/channel/value.h"

namespace korvel::host {

// What the system's scheduler needs to start one alarm process at a
// reminder's time, taken from its alarm record and checked before the system
// is touched.
struct ReminderTask {
  std::string reminderId;
  // Carried on the alarm's command line; the alarm process acts only while it
  // still equals the record's.
  std::string generation;
  std::int64_t atEpochMs = 0;
  // isoUtc(atEpochMs).
  std::string startBoundary;
};

// Reads "atEpochMs" (default 0), "generation" and "id" of an alarm record;
// fails with "Unsupported reminder time", the missing-field error or
// "Invalid reminder identifier".
[[nodiscard]] ReminderTask reminderTask(const channel::Map& record);

// The alarm command line after the program: "--korvel-alarm <id> <generation>".
[[nodiscard]] std::string alarmArguments(const ReminderTask& task);

// What the scheduler can promise right now.
struct SchedulerReach {
  // Alarms start at their time (never early).
  bool exact = false;
  // Alarms also start while the main window is not running.
  bool persistent = false;
};

// One system task per reminder that starts `korvel --korvel-alarm <id>
// <generation>` at the reminder's time. Callers hold the native lock for
// registerTask and deleteTask, and call flush() after releasing it.
// Failures raise HostError (StepError texts on Windows).
class ReminderScheduler {
 public:
  virtual ~ReminderScheduler() = default;

  // Creates the reminder's task, replacing an earlier one of the same reminder.
  virtual void registerTask(const ReminderTask& task) = 0;
  // Removes the reminder's task; a missing task is fine.
  virtual void deleteTask(std::string_view reminderId) = 0;
  // True when the reminder's task exists and will start; never fails.
  virtual bool taskEnabled(std::string_view reminderId) = 0;
  // Probes the scheduler; never fails.
  virtual SchedulerReach reach() = 0;

  // Carries out what registerTask and deleteTask left to be done once for
  // many reminders (systemd reads its unit files once, then starts or stops
  // all changed timers together), so that the slow part runs without the
  // native lock. With `onlyUrgent` it waits for the end of a burst of calls
  // unless a start is due soon or the changes have waited long. Never fails:
  // what could not be done is tried again at the next flush. Schedulers that
  // act at once (Task Scheduler, the spool) have nothing to do.
  virtual void flush(bool onlyUrgent) { (void)onlyUrgent; }
};

}  // namespace korvel::host
