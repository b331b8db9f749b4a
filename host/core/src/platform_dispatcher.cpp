#include "korvel/host/platform_dispatcher.h"

#include <optional>
#include <utility>

#include "korvel/host/capabilities.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"
#include "korvel/host/profile_activation.h"
#include "korvel/host/start_on_login.h"

namespace korvel::host {

namespace {
using channel::List;
using channel::Map;
using channel::MethodError;
using channel::MethodResult;
using channel::Success;
using channel::Value;

// A missing or null argument counts as an empty map. Read in place: a copy
// would double a large argument.
const Map& readArguments(const Value& arguments) {
  static const Map empty;
  if (arguments.isNull()) return empty;
  const auto* map = arguments.as<Map>();
  if (map == nullptr) throw HostError("Expected platform arguments");
  return *map;
}

MethodError platformError(std::string message) {
  return {"platform_error", std::move(message), nullptr};
}
}  // namespace

PlatformDispatcher::PlatformDispatcher(HostBackends backends, std::unique_ptr<ShellState> shell)
    : store_(std::move(backends.storage), std::move(backends.sealer)),
      mutex_(std::move(backends.mutex)),
      system_(std::move(backends.system)),
      shell_(std::move(shell)),
      scheduler_(std::move(backends.scheduler)),
      reports_(store_, *system_, [this] { shell_->receiptRecorded(store_); }),
      reminders_(store_, *system_, *scheduler_, reports_) {}

void PlatformDispatcher::handle(channel::MethodCall call,
                                std::unique_ptr<channel::MethodReplier> replier) {
  {
    // Outside the try: an error is answered under the lock as well.
    std::optional<NativeLock> lock;
    try {
      lock.emplace(*mutex_);
      // Encoding the reply can fail too (a value too large for the codec); the
      // replier is still unanswered then and gets the error below.
      replier->reply(run(call));
    } catch (const std::exception& error) {
      replier->error(platformError(error.what()));
    } catch (...) {
      replier->error(platformError("Unexpected native failure"));
    }
  }
  // Outside the lock: an alarm process waiting for it must not wait for the
  // system's scheduler as well.
  scheduler_->flush(flushWhenIdle_);
}

void PlatformDispatcher::withNativeStore(
    const std::function<void(NativeStore&, ShellState&)>& work) {
  {
    const NativeLock lock(*mutex_);
    work(store_, *shell_);
  }
  scheduler_->flush(flushWhenIdle_);
}

void PlatformDispatcher::flushSchedulerWhenIdle() {
  flushWhenIdle_ = true;
  store_.deferDurability();
}

void PlatformDispatcher::flushScheduler() {
  try {
    store_.sync();
  } catch (const std::exception&) {
    // Tried again at the next pause; the records are whole either way.
  }
  scheduler_->flush(false);
}

bool PlatformDispatcher::ignoresArguments(std::string_view method) {
  return method == "updateWidget" || method == "deleteNotificationCandidate";
}

MethodResult PlatformDispatcher::run(const channel::MethodCall& call) {
  const Map& arguments = readArguments(call.arguments);
  const std::string_view method = call.method;

  if (method == "getCapabilities") {
    return Success{capabilities(*system_, *shell_, *scheduler_)};
  }
  if (method == "activateProfile") {
    activateProfile(arguments, store_, *scheduler_);
    return Success{nullptr};
  }
  if (method == "scheduleReminder") return Success{reminders_.schedule(arguments)};
  if (method == "cancelReminder") return Success{reminders_.cancel(arguments)};
  if (method == "respondToReminder") return Success{reminders_.respond(arguments)};
  if (method == "getReminderReceipts") return Success{reports_.receipts()};
  if (method == "acknowledgeReminderReceipts") {
    reports_.acknowledgeReceipts(arguments);
    return Success{nullptr};
  }
  if (method == "getReminderSnapshot") return Success{reports_.snapshot()};
  if (method == "getPendingAction") return Success{reports_.takePendingAction()};
  if (method == "configureLifecycle") {
    // Without a tray icon a hidden start could never be opened again.
    if (!shell_->trayAvailable()) throw HostError("Windows tray is unavailable");
    setStartOnLogin(store_, *shell_, readFlag(arguments, "startOnLogin", false));
    return Success{nullptr};
  }

  // Facilities this desktop host does not have: answered so that the
  // application shows nothing, or shows the "unsupported" text.
  if (method == "getNotificationInbox" || method == "getNotificationSources") {
    return Success{List{}};
  }
  if (ignoresArguments(method)) return Success{nullptr};
  if (method == "requestNotifications" || method == "requestExactAlarm") return Success{true};
  if (method == "openNotificationAccess" || method == "setNotificationSources" ||
      method == "startSpeechRecognition") {
    return MethodError{"unsupported", std::string(kUnsupportedMessage), nullptr};
  }
  return channel::NotImplemented{};
}

}  // namespace korvel::host
