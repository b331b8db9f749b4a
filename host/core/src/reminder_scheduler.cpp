/*
 * Turns a stored reminder record into the task to register, and that task into the command line
 * arguments that carry its reminder identifier and generation.
 */
#include "korvel/host/reminder_scheduler.h"

#include "korvel/host/field_readers.h"

namespace korvel::host {

ReminderTask reminderTask(const channel::Map& record) {
  ReminderTask task;
  task.atEpochMs = readNumber(record, "atEpochMs", 0);
  task.startBoundary = isoUtc(task.atEpochMs);
  task.generation = requireId(record, "generation");
  task.reminderId = requireId(record, "id");
  return task;
}

std::string alarmArguments(const ReminderTask& task) {
  return "--korvel-alarm " + task.reminderId + " " + task.generation;
}

}  // namespace korvel::host
