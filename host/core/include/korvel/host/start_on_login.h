#pragma once

#include "korvel/host/host_system.h"
#include "korvel/host/native_store.h"

namespace korvel::host {

// The entry that starts this executable hidden at login: the Run value on
// Windows, the autostart file on Linux.
class LoginEntry {
 public:
  virtual ~LoginEntry() = default;

  // True only when the entry holds exactly the command that starts this
  // executable with "--korvel-startup"; false when it is missing or unreadable.
  virtual bool enabled() = 0;
  // Writes or removes the entry; a missing entry is already removed. Fails
  // with "Native reminder storage is unavailable".
  virtual void set(bool enabled) = 0;
};

// Turns starting at login on or off: the login entry first, then the wish in
// the Settings record ("startOnLogin"). Callers hold the native lock.
void setStartOnLogin(NativeStore& store, ShellState& shell, bool enabled);

// Applies the stored wish again, so that the login entry follows the Settings
// record: an entry added by hand goes, a moved executable gets its new path.
// Callers hold the native lock.
void reapplyStartOnLogin(NativeStore& store, ShellState& shell);

}  // namespace korvel::host
