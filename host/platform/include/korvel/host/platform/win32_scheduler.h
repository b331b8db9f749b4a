#pragma once

// One Windows scheduled task per reminder through the Task Scheduler 2.0 COM
// interfaces. The definition is built as plain data first, so that it can be
// checked without the Task Scheduler (Wine cannot create time triggers).

#include <string>
#include <string_view>

#include "korvel/host/reminder_scheduler.h"

namespace korvel::host::platform {

// Everything Korvel sets in a reminder's task; all other settings keep the
// Task Scheduler's defaults.
struct TaskDefinition {
  std::wstring folder = L"\\";
  std::wstring name;  // "Korvel-" + SID + "-" + reminder id
  std::wstring author = L"Korvel";
  std::wstring userId;              // the account SID
  int logonType = 3;                // TASK_LOGON_INTERACTIVE_TOKEN: the user's session only
  int runLevel = 0;                 // TASK_RUNLEVEL_LUA: not elevated
  bool startWhenAvailable = false;  // a start missed while off is not made up
  bool disallowStartIfOnBatteries = false;
  bool stopIfGoingOnBatteries = false;
  bool wakeToRun = false;
  int multipleInstances = 0;  // TASK_INSTANCES_PARALLEL
  std::wstring executionTimeLimit = L"PT10M";
  std::wstring startBoundary;  // isoUtc of the firing time
  std::wstring path;           // the running executable
  std::wstring arguments;      // "--korvel-alarm <id> <generation>"
  int registrationFlags = 6;   // TASK_CREATE_OR_UPDATE
};

// "Korvel-" + sid + "-" + reminder id.
[[nodiscard]] std::wstring reminderTaskName(std::wstring_view sid, std::string_view reminderId);

[[nodiscard]] TaskDefinition reminderTaskDefinition(const ReminderTask& task, std::wstring_view sid,
                                                    std::wstring_view executable);

// The running executable's full path; "Cannot locate Korvel executable".
[[nodiscard]] std::wstring exePathWide();

// Registers (or replaces) the task through COM, each call a named step whose
// failure raises StepError.
void applyTaskDefinition(const TaskDefinition& definition);
// Deletes a task by name; a missing task is success.
void deleteTaskNamed(const std::wstring& name);
// True when the task exists and is enabled.
[[nodiscard]] bool taskNamedEnabled(const std::wstring& name);

class TaskScheduler final : public ReminderScheduler {
 public:
  void registerTask(const ReminderTask& task) override;
  void deleteTask(std::string_view reminderId) override;
  bool taskEnabled(std::string_view reminderId) override;
  SchedulerReach reach() override;
};

}  // namespace korvel::host::platform
