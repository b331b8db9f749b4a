#pragma once

#include "korvel/channel/value.h"
#include "korvel/host/native_store.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host {

// "activateProfile": makes the store belong to one profile and epoch. Alarms
// (with their tasks), receipts and the pending action of other profiles go;
// those of the same profile are re-stamped with the new epoch; guest
// reminders named in "transferReminderIds" move into a newly connected
// account. Validation happens before anything is written. The caller holds
// the native lock.
void activateProfile(const channel::Map& request, NativeStore& store, ReminderScheduler& scheduler);

}  // namespace korvel::host
