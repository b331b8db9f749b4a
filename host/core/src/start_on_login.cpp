#include "korvel/host/start_on_login.h"

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"

namespace korvel::host {

void NoShell::setStartOnLoginEntry(bool) { throw HostError("Windows tray is unavailable"); }

void setStartOnLogin(NativeStore& store, ShellState& shell, bool enabled) {
  shell.setStartOnLoginEntry(enabled);
  channel::Map settings = store.readRecord(record_keys::kSettings);
  settings["startOnLogin"] = enabled;
  store.writeRecord(record_keys::kSettings, settings);
}

void reapplyStartOnLogin(NativeStore& store, ShellState& shell) {
  const bool wanted = readFlag(store.readRecord(record_keys::kSettings), "startOnLogin", false);
  setStartOnLogin(store, shell, wanted);
}

}  // namespace korvel::host
