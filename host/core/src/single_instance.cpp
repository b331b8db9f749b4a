#include "korvel/host/single_instance.h"

#include "korvel/host/field_readers.h"
#include "korvel/host/start_mode.h"

namespace korvel::host {

std::int64_t mainWindowOf(const channel::Map& state) { return readNumber(state, "mainWindow", 0); }

void recordMainWindow(NativeStore& store, std::int64_t mainWindow) {
  channel::Map state = store.readRecord(record_keys::kState);
  state["mainWindow"] = mainWindow;
  store.writeRecord(record_keys::kState, state);
}

bool forwardToRunningInstance(const std::vector<std::string>& arguments, const HandOver& handOver) {
  try {
    if (handOver.instance.becomeMainInstance()) return false;
  } catch (...) {
    // No guard: this process runs on without single-instance protection.
    return false;
  }
  // A start on login while the program runs stays silent.
  if (parseStartMode(arguments).kind == StartMode::Kind::Startup) return true;

  for (int attempt = 0; attempt < HandOver::kAttempts; ++attempt) {
    std::int64_t mainWindow = 0;
    try {
      const NativeLock lock(handOver.mutex);
      mainWindow = mainWindowOf(handOver.store.readRecord(record_keys::kState));
    } catch (...) {
      // The running window cannot be looked up: start on our own.
      return false;
    }
    if (mainWindow != 0 && handOver.instance.send(mainWindow, MainInstanceRequest::Show)) {
      return true;
    }
    // The running instance may not have recorded its window yet.
    handOver.sleep(HandOver::kRetryDelay);
  }
  return true;
}

void postToMainWindow(NativeStore& store, SingleInstance& instance, MainInstanceRequest request) {
  try {
    const std::int64_t mainWindow = mainWindowOf(store.readRecord(record_keys::kState));
    if (mainWindow != 0) (void)instance.send(mainWindow, request);
  } catch (...) {
    // Telling the window is best effort; the caller's work is done either way.
  }
}

}  // namespace korvel::host
