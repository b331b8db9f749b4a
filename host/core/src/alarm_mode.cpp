#include "korvel/host/alarm_mode.h"

#include <optional>

#include "korvel/host/field_readers.h"
#include "korvel/host/reminder_machine.h"
#include "korvel/host/single_instance.h"

namespace korvel::host {

namespace {
using channel::Map;
using channel::Value;
namespace status = alarm_status;

// The alarm record, when it still belongs to the active profile and epoch and
// carries the generation this process was started for.
std::optional<Map> currentRecord(NativeStore& store, const std::string& key,
                                 const std::string& generation) {
  Map record = store.readRecord(key);
  const Map state = store.readRecord(record_keys::kState);
  if (!matchesState(record, state) || readText(record, "generation") != generation) {
    return std::nullopt;
  }
  return record;
}

void deleteTaskQuietly(ReminderScheduler& scheduler, const std::string& id) {
  try {
    scheduler.deleteTask(id);
  } catch (const std::exception&) {
    // The record no longer names this task's generation; a late start ends.
  }
}

void openTaskAction(AlarmServices& services, const Map& record) {
  Map pending{{"action", "open_task"},
              {"taskId", readText(record, "taskId")},
              {"profileId", readText(record, "profileId")},
              {"activationEpoch", Value(readNumber(record, "activationEpoch", 0))}};
  services.store.writeRecord(record_keys::kPending, pending);
  services.session.openMainInstance(mainWindowOf(services.store.readRecord(record_keys::kState)));
}

// What the checks before the dialog decided.
struct StartDecision {
  std::optional<std::string> title;  // present this
  std::int64_t waitUntil = 0;        // else, when not 0: wait for this time, then check again
};

// Steps before the dialog, under the lock.
StartDecision checkStart(AlarmServices& services, const std::string& id,
                         const std::string& generation) {
  NativeLock lock(services.mutex);
  const std::string key = alarmKey(id);
  auto record = currentRecord(services.store, key, generation);
  if (!record) return {};
  const std::string current = readText(*record, "status");
  if (current != status::kScheduled && current != status::kSnoozed) return {};

  const std::int64_t at = readNumber(*record, "atEpochMs", 0);
  const std::int64_t late = services.system.nowMs() - at;
  if (late < -AlarmTiming::kTooEarlyMs) return {};
  // Started ahead of the time: the dialog waits for it.
  if (late < 0) return {std::nullopt, at};
  if (late > AlarmTiming::kMissedMs || !services.session.desktopUnlocked()) {
    (*record)["status"] = std::string(status::kFailed);
    services.store.writeRecord(key, *record);
    services.reports.addReceipt(*record, status::kFailed, nullptr, "", "");
    deleteTaskQuietly(services.scheduler, id);
    return {};
  }
  std::string title = readText(*record, "title");
  (*record)["status"] = std::string(status::kPresenting);
  services.store.writeRecord(key, *record);
  deleteTaskQuietly(services.scheduler, id);
  return {std::move(title), 0};
}

// The title to show, or nothing when this start does not present anything.
std::optional<std::string> takeForPresentation(AlarmServices& services, const std::string& id,
                                               const std::string& generation) {
  StartDecision decision = checkStart(services, id, generation);
  // After a wait the record is checked afresh: it may have changed meanwhile.
  while (!decision.title && decision.waitUntil != 0) {
    services.session.waitUntil(decision.waitUntil);
    decision = checkStart(services, id, generation);
  }
  return std::move(decision.title);
}
}  // namespace

void runAlarmMode(const StartMode& mode, AlarmServices services, AlarmDialog& dialog) {
  const std::string& id = mode.reminderId;
  const std::string& generation = mode.generation;
  // The task deleted before the dialog, or the snooze's new one, reaches the
  // system's scheduler at the end, with no lock held and no dialog waiting.
  struct FlushAtEnd {
    ReminderScheduler& scheduler;
    ~FlushAtEnd() { scheduler.flush(false); }
  } flushAtEnd{services.scheduler};
  if (!isUuid(id) || !isUuid(generation)) return;
  try {
    const auto title = takeForPresentation(services, id, generation);
    if (!title) return;

    const std::string key = alarmKey(id);
    bool closedByHost = false;
    std::int64_t createdAt = 0;
    const auto stillCurrent = [&](bool created) {
      try {
        const std::int64_t now = services.system.nowMs();
        if (created) createdAt = now;
        NativeLock lock(services.mutex);
        auto record = currentRecord(services.store, key, generation);
        if (!record || !services.session.desktopUnlocked() ||
            (!created && now - createdAt > AlarmTiming::kDialogLifeMs)) {
          closedByHost = true;
          return false;
        }
        if (created) {
          (*record)["status"] = std::string(status::kFired);
          (*record)["occurrenceId"] = services.system.newIdentifier();
          services.store.writeRecord(key, *record);
          services.reports.addReceipt(*record, status::kFired, nullptr, "", "");
        }
        return true;
      } catch (const std::exception&) {
        closedByHost = true;
        return false;
      }
    };
    const AlarmAnswer answer = dialog.show(*title, stillCurrent);

    NativeLock lock(services.mutex);
    auto record = currentRecord(services.store, key, generation);
    if (!record || closedByHost) return;
    switch (answer) {
      case AlarmAnswer::Unanswered:
        // The record stays "fired": the application can still answer it.
        break;
      case AlarmAnswer::Failed:
        (*record)["status"] = std::string(status::kFailed);
        services.store.writeRecord(key, *record);
        services.reports.addReceipt(*record, status::kFailed, nullptr, "", "");
        break;
      case AlarmAnswer::Snooze: {
        (*record)["generation"] = services.system.newIdentifier();
        (*record)["atEpochMs"] = Value(services.system.nowMs() + AlarmTiming::kSnoozeMs);
        (*record)["status"] = std::string(status::kSnoozed);
        services.store.writeRecord(key, *record);
        try {
          services.scheduler.registerTask(reminderTask(*record));
        } catch (const std::exception&) {
          (*record)["status"] = std::string(status::kFailed);
          services.store.writeRecord(key, *record);
          services.reports.addReceipt(*record, status::kFailed, nullptr, "", "");
          break;
        }
        services.reports.addReceipt(*record, status::kSnoozed, nullptr, "", "");
        break;
      }
      case AlarmAnswer::Stop:
      case AlarmAnswer::OpenTask:
        (*record)["status"] = std::string(status::kDismissed);
        services.store.writeRecord(key, *record);
        services.reports.addReceipt(*record, status::kDismissed, nullptr, "", "");
        if (answer == AlarmAnswer::OpenTask) openTaskAction(services, *record);
        break;
    }
  } catch (const std::exception&) {
    // An alarm ends quietly; the records keep what was written.
  }
}

}  // namespace korvel::host
