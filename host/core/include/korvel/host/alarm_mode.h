#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "korvel/host/host_system.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/native_store.h"
#include "korvel/host/reminder_reports.h"
#include "korvel/host/reminder_scheduler.h"
#include "korvel/host/start_mode.h"

namespace korvel::host {

// The answers of the alarm dialog.
enum class AlarmAnswer {
  Stop,      // "إيقاف", Esc or the close button
  Snooze,    // "غفوة 10 دقائق"
  OpenTask,  // "فتح المهمة"
  Failed,    // the dialog could not be shown
  // Gone without an answer (a desktop notification the desktop or the user
  // cleared): recorded like a dialog that timed out, which is not at all.
  Unanswered,
};

// The native alarm dialog: title "Korvel | كورفل", instruction "موعد المنبّه",
// the reminder's title as content, stop as the default, right to left.
class AlarmDialog {
 public:
  // Texts shared by every dialog implementation.
  static constexpr const char* kWindowTitle = "Korvel | كورفل";
  static constexpr const char* kInstruction = "موعد المنبّه";
  static constexpr const char* kStop = "إيقاف";
  static constexpr const char* kSnooze = "غفوة 10 دقائق";
  static constexpr const char* kOpenTask = "فتح المهمة";
  // How often an open dialog checks that it is still current.
  static constexpr int kCheckIntervalMs = 200;

  virtual ~AlarmDialog() = default;

  // Shows the dialog and waits for the answer. `stillCurrent(true)` is called
  // once the dialog is on screen (then it plays a short warning sound when the
  // answer is true), `stillCurrent(false)` about every 200 ms afterwards; when
  // either answers false the dialog closes at once as if stopped.
  virtual AlarmAnswer show(const std::string& title,
                           const std::function<bool(bool created)>& stillCurrent) = 0;
};

// What the alarm process asks of the user's session.
class AlarmSession {
 public:
  virtual ~AlarmSession() = default;
  // False while the workstation is locked (or another desktop has the input).
  virtual bool desktopUnlocked() = 0;
  // Returns once the system clock (HostSystem::nowMs) has reached
  // `epochMs`, never before. Called without the native lock.
  virtual void waitUntil(std::int64_t epochMs) = 0;
  // Brings up the main instance after a pending action was stored: the
  // running one (`mainWindow` from the State record, 0 when none is
  // recorded) shows its window and delivers it, else a new one starts.
  // Called with the native lock held.
  virtual void openMainInstance(std::int64_t mainWindow) = 0;
};

// Timing of an alarm start, in milliseconds.
struct AlarmTiming {
  static constexpr std::int64_t kTooEarlyMs = 1000;      // before "atEpochMs": ignored
  static constexpr std::int64_t kMissedMs = 120000;      // after: a missed alarm
  static constexpr std::int64_t kSnoozeMs = 600000;      // ten minutes
  static constexpr std::int64_t kDialogLifeMs = 300000;  // an unanswered dialog closes
};

struct AlarmServices {
  NativeStore& store;
  NativeMutex& mutex;
  HostSystem& system;
  ReminderScheduler& scheduler;
  ReminderReports& reports;
  AlarmSession& session;
};

// `korvel --korvel-alarm <id> <generation>`: presents one reminder when the
// activation is still current and records the answer. A start up to a second
// before the reminder's time (one started ahead so that the dialog is ready
// at the time) waits for the time, then checks the record again: the dialog
// never comes early. Never fails: any error
// ends the alarm quietly with what was written so far. Holds the native lock
// only for its own reads and writes, never while the dialog waits.
void runAlarmMode(const StartMode& mode, AlarmServices services, AlarmDialog& dialog);

}  // namespace korvel::host
