#pragma once

#include "korvel/channel/value.h"
#include "korvel/host/host_system.h"
#include "korvel/host/native_store.h"
#include "korvel/host/reminder_reports.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host {

// Delivery states of a reminder on this device, stored in its alarm record.
namespace alarm_status {
inline constexpr std::string_view kRegistering = "registering";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kPresenting = "presenting";
inline constexpr std::string_view kFired = "fired";
inline constexpr std::string_view kSnoozed = "snoozed";
inline constexpr std::string_view kDismissed = "dismissed";
inline constexpr std::string_view kCancelling = "cancelling";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
}  // namespace alarm_status

// The desired state the application sends for each reminder after every
// refresh, compared with the host's alarm record: only a change acts, so
// repeated requests are cheap and leave no trace. Every operation runs with
// the native lock held by the caller and answers the reminder result map
// ("status", "id", "revision").
class ReminderMachine {
 public:
  ReminderMachine(NativeStore& store, HostSystem& system, ReminderScheduler& scheduler,
                  ReminderReports& reports);

  // "scheduleReminder": keeps, updates in place, or (re)registers the task.
  channel::Map schedule(const channel::Map& request);
  // "cancelReminder": the task deleted and the record kept as "cancelled".
  channel::Map cancel(const channel::Map& request);
  // "respondToReminder": the user's dismiss or snooze given in the
  // application; refusals answer "not_active", "stale" or "expired".
  channel::Map respond(const channel::Map& request);

 private:
  channel::Map rejectResponse(channel::Map& record, const channel::Map& state,
                              const channel::Map& request, std::string_view status,
                              std::string_view code);

  NativeStore& store_;
  HostSystem& system_;
  ReminderScheduler& scheduler_;
  ReminderReports& reports_;
};

// The receipt state reporting a delivery state: "scheduled" is reported as
// "scheduled_local", the others as they are.
[[nodiscard]] std::string_view reportedState(std::string_view status);

}  // namespace korvel::host
