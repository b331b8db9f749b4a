#pragma once

#include <optional>

#include "korvel/channel/value.h"
#include "korvel/host/native_store.h"

namespace korvel::host {

// The store side of what the main window does for the user and the
// application. Callers hold the native lock.

// The tray's "add task": stores an "add_task" pending action for the active
// profile and epoch; nothing when no profile was ever activated.
void addTaskAction(NativeStore& store);

// The event the main window sends when asked to deliver a pending action: the
// stored action when it belongs to the active profile and epoch, which is then
// consumed; nothing otherwise (an action of another profile stays stored).
[[nodiscard]] std::optional<channel::Map> takePendingActionEvent(NativeStore& store);

// The event announcing that a receipt was recorded.
[[nodiscard]] channel::Map receiptEvent();

}  // namespace korvel::host
