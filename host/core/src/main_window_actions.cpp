/*
 * Stores an "add_task" action stamped with the active profile and epoch, or nothing while no
 * profile is active, and hands a pending action out once by deleting its record as it is taken.
 */
#include "korvel/host/main_window_actions.h"

#include "korvel/host/field_readers.h"

namespace korvel::host {

void addTaskAction(NativeStore& store) {
  const channel::Map state = store.readRecord(record_keys::kState);
  const std::string profile = readText(state, "profileId");
  if (profile.empty()) return;
  store.writeRecord(record_keys::kPending,
                    channel::Map{{"action", "add_task"},
                                 {"profileId", profile},
                                 {"activationEpoch", readNumber(state, "activationEpoch", 0)}});
}

std::optional<channel::Map> takePendingActionEvent(NativeStore& store) {
  channel::Map pending = store.readRecord(record_keys::kPending);
  // An action of another profile or epoch is withheld, but its record stays.
  if (!matchesState(pending, store.readRecord(record_keys::kState))) return std::nullopt;
  store.deleteRecord(record_keys::kPending);
  return pending;
}

channel::Map receiptEvent() { return channel::Map{{"type", "reminder_receipt"}}; }

}  // namespace korvel::host
