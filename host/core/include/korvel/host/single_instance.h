#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel/channel/value.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/native_store.h"

namespace korvel::host {

// What another process of the same user may ask of the running main
// instance. On Windows these are the window messages 0x817D (as a tray click),
// 0x817E and 0x817F; on Linux one byte each over the instance's socket.
enum class MainInstanceRequest : std::uint8_t {
  Show,           // restore and activate the main window, then deliver a pending action
  PendingAction,  // a pending action was stored: deliver it on the event channel
  Receipt,        // a receipt was recorded: tell the application
};

// The per-user guard that lets only one main instance run, and the way to
// reach that instance. One implementation per operating system.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Tries to become the main instance and, on success, stays it for the rest
  // of the process's life. False when another main instance runs; raises
  // HostError when the guard cannot be made at all.
  virtual bool becomeMainInstance() = 0;
  // Hands `request` to the main instance recorded as `mainWindow` (the window
  // handle on Windows, the process id on Linux) after checking that it is a
  // process of this user running this executable. False when it is not, or
  // when it cannot be reached; never raises.
  virtual bool send(std::int64_t mainWindow, MainInstanceRequest request) = 0;
};

// The "mainWindow" value of the State record: a 64- or 32-bit integer, 0 when
// absent; any other value is "Invalid numeric field".
[[nodiscard]] std::int64_t mainWindowOf(const channel::Map& state);

// Records this process's main window (or process id) in the State record.
void recordMainWindow(NativeStore& store, std::int64_t mainWindow);

// How a second start hands over to the running instance.
struct HandOver {
  static constexpr int kAttempts = 30;
  static constexpr std::chrono::milliseconds kRetryDelay{100};

  SingleInstance& instance;
  NativeStore& store;
  NativeMutex& mutex;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// True when another main instance runs and this process must end: a start on
// login ("--korvel-startup" alone) ends at once; any other start asks the
// running instance to show itself, retrying 30 times 100 ms while its record
// is missing or unconfirmed, and ends even when none answered. False when this
// process is the first instance, or when the guard or the native store fails,
// so that the process starts on its own.
[[nodiscard]] bool forwardToRunningInstance(const std::vector<std::string>& arguments,
                                            const HandOver& handOver);

// Tells the main instance recorded in the State record about `request`;
// every failure is ignored. Callers hold the native lock.
void postToMainWindow(NativeStore& store, SingleInstance& instance, MainInstanceRequest request);

}  // namespace korvel::host
