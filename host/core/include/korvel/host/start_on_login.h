#pragma once

#include "korvel/host/host_system.h"
#include "korvel/host/native_store.h"

namespace korvel::host {

// Turns starting at login on or off: the login entry first, then the wish in
// the Settings record ("startOnLogin"). Callers hold the native lock.
void setStartOnLogin(NativeStore& store, ShellState& shell, bool enabled);

// Applies the stored wish again, so that the login entry follows the Settings
// record: an entry added by hand goes, a moved executable gets its new path.
// Callers hold the native lock.
void reapplyStartOnLogin(NativeStore& store, ShellState& shell);

}  // namespace korvel::host
