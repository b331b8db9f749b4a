/*
 * Changes the login entry through ShellState and mirrors the choice in the stored settings record.
 */
#include "korvel/host/start_on_login.h"

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"
#include "korvel/host/single_instance.h"

namespace korvel::host {

NoShell::NoShell() = default;
NoShell::NoShell(std::unique_ptr<SingleInstance> mainInstance)
    : mainInstance_(std::move(mainInstance)) {}
NoShell::~NoShell() = default;

void NoShell::setStartOnLoginEntry(bool) { throw HostError("Windows tray is unavailable"); }

void NoShell::receiptRecorded(NativeStore& store) {
  // Without a main instance the receipt is dropped silently.
  if (mainInstance_) postToMainWindow(store, *mainInstance_, MainInstanceRequest::Receipt);
}

void setStartOnLogin(NativeStore& store, ShellState& shell, bool enabled) {
  // The entry goes first: if it throws, as NoShell's does, the stored setting stays unchanged.
  shell.setStartOnLoginEntry(enabled);
  // Starts from the stored map so that the other settings survive the write.
  channel::Map settings = store.readRecord(record_keys::kSettings);
  settings["startOnLogin"] = enabled;
  store.writeRecord(record_keys::kSettings, settings);
}

void reapplyStartOnLogin(NativeStore& store, ShellState& shell) {
  const bool wanted = readFlag(store.readRecord(record_keys::kSettings), "startOnLogin", false);
  // Also writes the settings record again, even when the wish is unchanged.
  setStartOnLogin(store, shell, wanted);
}

}  // namespace korvel::host
