/*
 * Takes a reminder through its states by keeping its stored record and the system scheduler's task
 * in step. schedule, cancel and respond check the request against the State record, then store the
 * changed record before they touch the task, so an interrupted change still shows in the stored
 * status. Revisions decide whether a request is newer or stale, and a new generation tells a task
 * from one made for an earlier record. Outcomes go to ReminderReports as receipts, refused
 * responses included.
 */
#include "korvel/host/reminder_machine.h"

#include <algorithm>
#include <string>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"

namespace korvel::host {

namespace {
using channel::Map;
using channel::Value;
namespace status = alarm_status;

constexpr std::size_t kMaxTitleBytes = 2000;
// How far ahead an application-side answer may still be carried out, and how
// far a snooze may reach.
constexpr std::int64_t kMaxActionLifetimeMs = 120000;
constexpr std::int64_t kMaxSnoozeMs = 86400000;

Value int64(std::int64_t number) { return Value(number); }

Map reminderResult(std::string_view state, std::string_view id, std::int64_t revision) {
  return Map{
      {"status", std::string(state)}, {"id", std::string(id)}, {"revision", int64(revision)}};
}

// The checks every reminder method starts with: the request belongs to the
// active profile and epoch, and names a reminder.
std::string commonChecks(const Map& request, const Map& state) {
  if (!matchesState(request, state)) {
    throw HostError("This reminder belongs to an inactive profile");
  }
  return requireId(request, "id");
}

// The lower end is excluded and the upper end included: with now 1000 and reach 500, 1001 to 1500
// pass, while 1000 and 1501 do not.
bool within(std::int64_t value, std::int64_t now, std::int64_t reach) {
  return now < value && value <= now + reach;
}
}  // namespace

// Only the scheduled state has another name in reports. Other states come back as the view passed
// in, so the caller's string must outlive the result.
std::string_view reportedState(std::string_view state) {
  return state == status::kScheduled ? "scheduled_local" : state;
}

ReminderMachine::ReminderMachine(NativeStore& store, HostSystem& system,
                                 ReminderScheduler& scheduler, ReminderReports& reports)
    : store_(store), system_(system), scheduler_(scheduler), reports_(reports) {}

Map ReminderMachine::schedule(const Map& request) {
  const Map state = store_.readRecord(record_keys::kState);
  const std::string id = commonChecks(request, state);
  const std::int64_t at = readNumber(request, "atEpochMs", 0);
  const std::int64_t revision = readNumber(request, "revision", 0);
  const std::string title = readText(request, "title", true);
  const std::string taskId = readText(request, "taskId");
  if (title.empty() || title.size() > kMaxTitleBytes || revision <= 0 ||
      (!taskId.empty() && !isUuid(taskId))) {
    throw HostError("Invalid reminder fields");
  }
  const std::int64_t serverRevision = readNumber(request, "serverRevision", 0);

  const std::string key = alarmKey(id);
  Map record = store_.readRecord(key);
  if (matchesState(record, state)) {
    const std::int64_t old = readNumber(record, "revision", 0);
    if (revision < old) throw HostError("Stale reminder revision");
    const std::string current = readText(record, "status");
    const bool sameTime = readNumber(record, "originalAtEpochMs", 0) == at;
    // Asked last, as it asks the system's scheduler.
    const auto scheduledAndLive = [&] {
      return current == status::kScheduled && scheduler_.taskEnabled(id);
    };
    const bool serverChanged = readNumber(record, "serverRevision", 0) != serverRevision;
    // Holds record by reference, so it must run after serverRevision is set for the receipt to
    // carry the new number.
    const auto noteServerRevision = [&] {
      if (serverChanged && current != status::kPresenting) {
        reports_.addReceipt(record, reportedState(current), nullptr, "", "");
      }
    };

    // Cancelled is absent from this list but present in the one for equal revisions. With a
    // cancelled record at revision 3, a request with revision 4 for the same time registers a new
    // task, while an unchanged request with revision 3 is answered as cancelled.
    if (revision > old && sameTime &&
        (current == status::kFired || current == status::kDismissed ||
         current == status::kSnoozed || current == status::kPresenting || scheduledAndLive())) {
      // A newer revision at the same time: the task stays as it is.
      record["revision"] = int64(revision);
      record["serverRevision"] = int64(serverRevision);
      // atEpochMs is not touched, so a snoozed reminder keeps the time it was snoozed to.
      record["title"] = title;
      record["taskId"] = taskId;
      store_.writeRecord(key, record);
      noteServerRevision();
      return reminderResult(current, id, revision);
    }
    if (revision == old) {
      if (readText(record, "title") != title || !sameTime) {
        throw HostError("Changed reminder requires a new revision");
      }
      if (current == status::kFired || current == status::kDismissed ||
          current == status::kCancelled || current == status::kPresenting ||
          current == status::kSnoozed || scheduledAndLive()) {
        if (serverChanged) {
          record["serverRevision"] = int64(serverRevision);
          store_.writeRecord(key, record);
          noteServerRevision();
        }
        return reminderResult(current, id, old);
      }
    }
    // Anything else (a new time, a task that is gone or never registered, a
    // cancelled reminder enabled again) registers afresh.
  }

  // Requests answered above do not get here, so repeating the request for a reminder that has
  // already fired is not refused for its time. A time equal to now counts as past. The isoUtc
  // result is discarded: reminderTask formats the same time later, so an error from it comes up
  // here, before anything is stored.
  if (system_.nowMs() >= at) throw HostError("Reminder time is in the past");
  (void)isoUtc(at);
  // A fresh record drops the response memory of an earlier one.
  Map fresh = request;
  fresh["generation"] = system_.newIdentifier();
  fresh["originalAtEpochMs"] = int64(at);
  fresh["status"] = std::string(status::kRegistering);
  fresh["occurrenceId"] = std::string();
  // Stored before the task exists: if the process ends during registration, the record stays at
  // registering, which no shortcut above accepts, so the same request sent again registers afresh
  // while its time is still ahead. A failed record can be retried in the same way.
  store_.writeRecord(key, fresh);
  try {
    scheduler_.registerTask(reminderTask(fresh));
  } catch (const std::exception&) {
    fresh["status"] = std::string(status::kFailed);
    store_.writeRecord(key, fresh);
    reports_.addReceipt(fresh, status::kFailed, nullptr, "", "");
    throw;
  }
  fresh["status"] = std::string(status::kScheduled);
  store_.writeRecord(key, fresh);
  reports_.addReceipt(fresh, "scheduled_local", nullptr, "", "");
  return reminderResult(status::kScheduled, id, revision);
}

Map ReminderMachine::cancel(const Map& request) {
  const Map state = store_.readRecord(record_keys::kState);
  const std::string id = commonChecks(request, state);
  const std::int64_t revision = readNumber(request, "revision", 0);
  if (revision <= 0) throw HostError("Invalid cancellation revision");
  const std::int64_t serverRevision = readNumber(request, "serverRevision", 0);

  const std::string key = alarmKey(id);
  Map record = store_.readRecord(key);
  // Only a lower revision is stale: against a record at 5, a cancel with 4 is refused, while 5 and
  // 6 go on.
  if (!record.empty() && readNumber(record, "revision", 0) > revision) {
    throw HostError("Stale reminder cancellation");
  }
  // A repeated cancel with nothing left to do stores the revision and adds no second receipt. If
  // the task is still enabled, or the server revision differs, the whole cancellation runs again.
  if (!record.empty() && readText(record, "status") == status::kCancelled &&
      readNumber(record, "serverRevision", 0) == serverRevision && !scheduler_.taskEnabled(id)) {
    record["revision"] = int64(revision);
    store_.writeRecord(key, record);
    return reminderResult(status::kCancelled, id, revision);
  }

  // A cancel for an unknown reminder leaves a record of its own. After a cancel with revision 7, a
  // schedule that arrives late with revision 6 is refused as stale, while revision 8 can register.
  if (record.empty()) record = request;
  record["revision"] = int64(revision);
  record["serverRevision"] = int64(serverRevision);
  record["status"] = std::string(status::kCancelling);
  // A dialog on screen for this reminder sees the new generation and closes.
  record["generation"] = system_.newIdentifier();
  store_.writeRecord(key, record);
  // A failure leaves the record "cancelling"; the next cancel repeats this.
  scheduler_.deleteTask(id);
  record["status"] = std::string(status::kCancelled);
  store_.writeRecord(key, record);
  reports_.addReceipt(record, status::kCancelled, nullptr, "", "");
  return reminderResult(status::kCancelled, id, revision);
}

// Malformed requests throw and leave the record unchanged, while well-formed ones that no longer
// fit go through rejectResponse, which adds a receipt and returns the refusal. The replay check
// comes before the state checks, because an accepted command changes the record and could fail
// them when sent again.
Map ReminderMachine::respond(const Map& request) {
  const Map state = store_.readRecord(record_keys::kState);
  const std::string id = commonChecks(request, state);
  const std::string key = alarmKey(id);
  Map record = store_.readRecord(key);
  const std::string commandId = requireId(request, "commandId");
  const std::string action = readText(request, "action", true);
  const std::string occurrenceId = requireId(request, "occurrenceId");
  const std::int64_t serverRevision = readNumber(request, "serverRevision", 0);
  const std::int64_t revision = readNumber(request, "revision", 0);
  if (serverRevision <= 0 || revision <= 0) {
    throw HostError("Invalid reminder response revision");
  }

  // A replayed command answers what it answered the first time.
  if (!record.empty() && readText(record, "lastCommandId") == commandId) {
    if (readText(record, "lastAction") != action ||
        readNumber(record, "serverRevision", 0) != serverRevision) {
      throw HostError("Changed reminder response cannot reuse its identifier");
    }
    const std::string lastOccurrence = readText(record, "lastRequestedOccurrence");
    if (!lastOccurrence.empty() && lastOccurrence != occurrenceId) {
      throw HostError("Changed occurrence cannot reuse its command identifier");
    }
    const std::string last = readText(record, "lastResponseStatus");
    // An empty value means the command was accepted, so the record's current status is the answer.
    // A remembered refusal, such as stale, is returned as it was stored.
    return reminderResult(last.empty() ? readText(record, "status") : last, id,
                          readNumber(record, "revision", 0));
  }

  if (!matchesState(record, state)) {
    return rejectResponse(record, state, request, "not_active", "not_active");
  }
  if (readText(record, "occurrenceId") != occurrenceId) {
    return rejectResponse(record, state, request, "stale", "stale_occurrence");
  }
  const std::string current = readText(record, "status");
  if (current != status::kFired && current != status::kSnoozed) {
    return rejectResponse(record, state, request, "not_active", "not_active");
  }
  // The defaults differ on purpose of the comparison: a request without actionBaseRevision gives
  // -1 and a record without serverRevision gives 0, so two missing fields do not match.
  if (readNumber(request, "actionBaseRevision", -1) != readNumber(record, "serverRevision", 0)) {
    return rejectResponse(record, state, request, "stale", "stale_revision");
  }
  const std::int64_t now = system_.nowMs();
  // An expiry too far ahead is refused like one that has passed: with now at 1000000, only 1000001
  // to 1120000 is accepted.
  if (!within(readNumber(request, "expiresAtEpochMs", 0), now, kMaxActionLifetimeMs)) {
    return rejectResponse(record, state, request, "expired", "expired_action");
  }
  if (revision < readNumber(record, "revision", 0)) {
    return rejectResponse(record, state, request, "stale", "stale_revision");
  }
  if (action != "dismiss" && action != "snooze") throw HostError("Unknown reminder response");
  const std::int64_t snoozedUntil = readNumber(request, "snoozedUntilEpochMs", 0);
  if (action == "snooze" && !within(snoozedUntil, now, kMaxSnoozeMs)) {
    return rejectResponse(record, state, request, "expired", "invalid_snooze_time");
  }

  record["revision"] = int64(revision);
  record["serverRevision"] = int64(serverRevision);
  record["lastCommandId"] = commandId;
  record["lastAction"] = action;
  record["lastRequestedOccurrence"] = occurrenceId;
  record["lastResponseStatus"] = std::string();
  record["generation"] = system_.newIdentifier();

  if (action == "dismiss") {
    record["status"] = std::string(status::kCancelling);
    store_.writeRecord(key, record);
    try {
      scheduler_.deleteTask(id);
    } catch (const std::exception&) {
      // The command identifier is stored with the failure, so a replay answers failed and does not
      // try the deletion again.
      record["status"] = std::string(status::kFailed);
      store_.writeRecord(key, record);
      reports_.addReceipt(record, status::kFailed, &request, "native_cancel_failed",
                          status::kFailed);
      throw;
    }
    record["status"] = std::string(status::kDismissed);
    store_.writeRecord(key, record);
    reports_.addReceipt(record, status::kDismissed, nullptr, "", "");
  } else {
    // Time has moved since the first check (the lock may have been waited for).
    const std::int64_t later = system_.nowMs();
    // Nothing has been stored yet, so throwing here leaves the old record and its generation in
    // place.
    if (!within(snoozedUntil, later, kMaxSnoozeMs)) throw HostError("Invalid snooze time");
    // reminderTask and the snoozed receipt both read this field, so it is set before them.
    // originalAtEpochMs stays, which lets schedule still recognise the time first asked for.
    record["atEpochMs"] = int64(snoozedUntil);
    record["status"] = std::string(status::kSnoozed);
    store_.writeRecord(key, record);
    try {
      scheduler_.registerTask(reminderTask(record));
    } catch (const std::exception&) {
      record["status"] = std::string(status::kFailed);
      store_.writeRecord(key, record);
      reports_.addReceipt(record, status::kFailed, &request, "native_schedule_failed",
                          status::kFailed);
      throw;
    }
    reports_.addReceipt(record, status::kSnoozed, nullptr, "", "");
  }
  return reminderResult(readText(record, "status"), id, revision);
}

Map ReminderMachine::rejectResponse(Map& record, const Map& state, const Map& request,
                                    std::string_view refusal, std::string_view code) {
  const bool active = matchesState(record, state);
  // The receipt describes the stored reminder when it is active. Otherwise it is built from the
  // request, without the occurrenceId, which no active record confirms.
  Map source = active ? record : request;
  if (!active) source.erase("occurrenceId");
  std::string actual = active ? readText(record, "status") : std::string(status::kFailed);
  actual = std::string(reportedState(actual));
  // States in between, such as registering, cancelling or presenting, are reported as failed.
  if (actual != status::kFired && actual != status::kSnoozed && actual != status::kDismissed &&
      actual != status::kCancelled && actual != "scheduled_local") {
    actual = status::kFailed;
  }
  const std::int64_t serverRevision = readNumber(request, "serverRevision", 0);
  const std::int64_t revision = readNumber(request, "revision", 0);
  source["serverRevision"] = int64(serverRevision);
  source["revision"] = int64(revision);

  // A response with a lower server revision is not remembered: with 8 in the record, 9 is stored
  // but 6 is not, so a replay of 6 goes through the checks again.
  if (active && serverRevision >= readNumber(record, "serverRevision", 0)) {
    // Remembered so that a replay answers the same refusal; the delivery
    // state, generation and task stay as they are.
    record["serverRevision"] = int64(serverRevision);
    // The stored revision does not go down: a request with 3 leaves a 5 as it is.
    record["revision"] = int64(std::max(revision, readNumber(record, "revision", 0)));
    record["lastCommandId"] = readText(request, "commandId");
    record["lastAction"] = readText(request, "action");
    record["lastRequestedOccurrence"] = readText(request, "occurrenceId");
    record["lastResponseStatus"] = std::string(refusal);
    store_.writeRecord(alarmKey(readText(request, "id")), record);
  }
  reports_.addReceipt(source, status::kFailed, &request, code, actual);
  return reminderResult(refusal, readText(request, "id"), revision);
}

}  // namespace korvel::host
