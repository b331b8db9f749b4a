/*
 * Turns reminders into Windows scheduled tasks, and deletes or queries them by name. TaskScheduler
 * supplies the account SID and the executable path, reminderTaskDefinition gathers the plain
 * values, and applyTaskDefinition carries them over to COM objects. The free functions also work
 * on their own with a finished definition or name. Each operation opens its own COM scope and
 * scheduler connection, so none of them depends on an earlier call.
 */
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <vector>

#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_scheduler.h"
#include "task_scheduler_com.h"

namespace korvel::host::platform {

namespace {

// COM's true is -1 rather than 1, so a bool must not be passed on directly.
VARIANT_BOOL flag(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

}  // namespace

// SID S-1-5-21-7 and reminder r1 give Korvel-S-1-5-21-7-r1. Registering, deleting and querying
// must build the same name, or existing tasks are no longer found.
std::wstring reminderTaskName(std::wstring_view sid, std::string_view reminderId) {
  return L"Korvel-" + std::wstring(sid) + L"-" + toUtf16(reminderId);
}

TaskDefinition reminderTaskDefinition(const ReminderTask& task, std::wstring_view sid,
                                      std::wstring_view executable) {
  TaskDefinition definition;
  definition.name = reminderTaskName(sid, task.reminderId);
  definition.userId = std::wstring(sid);
  definition.startBoundary = toUtf16(task.startBoundary);
  definition.path = std::wstring(executable);
  definition.arguments = toUtf16(alarmArguments(task));
  return definition;
}

// A result as long as the buffer means the path was cut, so the buffer doubles from 260 to 520 and
// so on; the last size tried is 16640.
std::wstring exePathWide() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (buffer.size() <= 32768) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) break;
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  throw HostError("Cannot locate Korvel executable");
}

// Builds the whole task in memory first; the scheduler stores nothing before
// RegisterTaskDefinition, so an error in an earlier step leaves the registered tasks as they were.
void applyTaskDefinition(const TaskDefinition& definition) {
  // Declared first and therefore destroyed last, after all the interface pointers below have been
  // released.
  const ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  openTaskFolder(service, folder, definition.folder);
  Com<ITaskDefinition> task;
  check(service->NewTask(0, task.out()), "Create reminder task");

  Com<IRegistrationInfo> registration;
  check(task->get_RegistrationInfo(registration.out()), "Read registration info");
  check(registration->put_Author(Bstr(definition.author)), "Set task author");

  Com<IPrincipal> principal;
  check(task->get_Principal(principal.out()), "Read task principal");
  check(principal->put_UserId(Bstr(definition.userId)), "Set task account");
  check(principal->put_LogonType(static_cast<TASK_LOGON_TYPE>(definition.logonType)),
        "Set interactive task");
  check(principal->put_RunLevel(static_cast<TASK_RUNLEVEL_TYPE>(definition.runLevel)),
        "Set normal user task");

  Com<ITaskSettings> settings;
  check(task->get_Settings(settings.out()), "Read task settings");
  check(settings->put_StartWhenAvailable(flag(definition.startWhenAvailable)),
        "Set missed-alarm policy");
  check(settings->put_DisallowStartIfOnBatteries(flag(definition.disallowStartIfOnBatteries)),
        "Set battery policy");
  check(settings->put_StopIfGoingOnBatteries(flag(definition.stopIfGoingOnBatteries)),
        "Set battery continuation");
  check(settings->put_WakeToRun(flag(definition.wakeToRun)), "Set awake-only behavior");
  check(settings->put_MultipleInstances(
            static_cast<TASK_INSTANCES_POLICY>(definition.multipleInstances)),
        "Set task launch policy");
  check(settings->put_ExecutionTimeLimit(Bstr(definition.executionTimeLimit)),
        "Set task time limit");

  Com<ITriggerCollection> triggers;
  check(task->get_Triggers(triggers.out()), "Read triggers");
  Com<ITrigger> trigger;
  check(triggers->Create(TASK_TRIGGER_TIME, trigger.out()), "Create time trigger");
  Com<ITimeTrigger> timeTrigger;
  check(trigger->QueryInterface(IID_ITimeTrigger, timeTrigger.outVoid()), "Read time trigger");
  check(timeTrigger->put_StartBoundary(Bstr(definition.startBoundary)), "Set reminder time");

  Com<IActionCollection> actions;
  check(task->get_Actions(actions.out()), "Read actions");
  Com<IAction> action;
  check(actions->Create(TASK_ACTION_EXEC, action.out()), "Create executable action");
  Com<IExecAction> exec;
  // The collection returns the general action interface; path and arguments exist only on the
  // executable one.
  check(action->QueryInterface(IID_IExecAction, exec.outVoid()), "Read executable action");
  check(exec->put_Path(Bstr(definition.path)), "Set Korvel executable");
  check(exec->put_Arguments(Bstr(definition.arguments)), "Set opaque alarm activation");

  VARIANT user;
  VariantInit(&user);
  user.vt = VT_BSTR;
  user.bstrVal = SysAllocString(definition.userId.c_str());
  Com<IRegisteredTask> registered;
  const HRESULT result = folder->RegisterTaskDefinition(
      Bstr(definition.name), task.get(), definition.registrationFlags, user, emptyVariant(),
      static_cast<TASK_LOGON_TYPE>(definition.logonType), emptyVariant(), registered.out());
  // Frees the account string before check, which may throw, so that it is released on failure too.
  VariantClear(&user);
  check(result, "Register reminder");
}

// A task that does not exist counts as deleted, so cancelling the same reminder twice is not an
// error.
void deleteTaskNamed(const std::wstring& name) {
  const ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  openTaskFolder(service, folder, L"\\");
  const HRESULT result = folder->DeleteTask(Bstr(name), 0);
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
      result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return;
  }
  check(result, "Cancel scheduled reminder");
}

// A task that is missing or cannot be read counts as not enabled.
bool taskNamedEnabled(const std::wstring& name) {
  const ComScope com;
  Com<ITaskService> service;
  Com<ITaskFolder> folder;
  openTaskFolder(service, folder, L"\\");
  Com<IRegisteredTask> task;
  if (FAILED(folder->GetTask(Bstr(name), task.out()))) return false;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  return SUCCEEDED(task->get_Enabled(&enabled)) && enabled == VARIANT_TRUE;
}

// The path is that of the running program, so a task starts the copy that registered it.
void TaskScheduler::registerTask(const ReminderTask& task) {
  applyTaskDefinition(reminderTaskDefinition(task, accountSid(), exePathWide()));
}

void TaskScheduler::deleteTask(std::string_view reminderId) {
  deleteTaskNamed(reminderTaskName(accountSid(), reminderId));
}

bool TaskScheduler::taskEnabled(std::string_view reminderId) {
  // Failing to get the SID or to reach the scheduler is reported as "not enabled" instead of an
  // error.
  try {
    return taskNamedEnabled(reminderTaskName(accountSid(), reminderId));
  } catch (const HostError&) {
    return false;
  }
}

SchedulerReach TaskScheduler::reach() {
  // One connection attempt answers both fields of the result.
  const bool reachable = taskSchedulerReachable();
  return {reachable, reachable};
}

}  // namespace korvel::host::platform
