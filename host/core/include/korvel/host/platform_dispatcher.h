#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "korvel/channel/method_channel.h"
#include "korvel/host/host_system.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/native_store.h"
#include "korvel/host/record_sealer.h"
#include "korvel/host/record_storage.h"
#include "korvel/host/reminder_machine.h"
#include "korvel/host/reminder_reports.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host {

// The platform services the native logic runs on, one implementation per
// operating system (or in-memory fakes in tests).
struct HostBackends {
  std::unique_ptr<RecordStorage> storage;
  std::unique_ptr<RecordSealer> sealer;
  std::unique_ptr<NativeMutex> mutex;
  std::unique_ptr<HostSystem> system;
  std::unique_ptr<ReminderScheduler> scheduler;
};

// Answers the calls of the "korvel/platform" channel, one at a time, each
// under the native lock from before reading its arguments until its reply has
// been sent. The scheduler's slow work (systemd reloading its units) follows
// after the lock is released. Every failure becomes one "platform_error" reply carrying the
// failing step's text; methods the host does not provide get the
// not-implemented reply, which the application treats as absent.
class PlatformDispatcher {
 public:
  static constexpr const char* kChannelName = "korvel/platform";
  static constexpr std::string_view kUnsupportedMessage =
      "هذه الوظيفة غير متاحة على Windows؛ استخدم الإدخال المكتوب أو الصوت السحابي المتاح لحسابك.";

  PlatformDispatcher(HostBackends backends, std::unique_ptr<ShellState> shell);

  void handle(channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier);

  // Methods answered without looking at their arguments (the widget's task
  // list among them): the channel need not build those.
  static bool ignoresArguments(std::string_view method);

  // Runs the main window's own store work (recording the window, the tray's
  // commands, preparing events) under the same lock as the calls, on the same
  // worker, so that it never lands in the middle of a call. Errors propagate.
  void withNativeStore(const std::function<void(NativeStore&, ShellState&)>& work);

  // By default every call ends with the scheduler's changes carried out and
  // its records on disk. A host that calls flushScheduler() once the calls
  // pause (a pass of a thousand reminders comes one call at a time) asks for
  // this instead: then calls carry the scheduler's changes out only when a
  // start is due soon or they waited long, and the store synchronises its
  // records at the pause (or after a bounded number of changes), each record
  // still replaced whole.
  void flushSchedulerWhenIdle();
  void flushScheduler();

 private:
  channel::MethodResult run(const channel::MethodCall& call);

  NativeStore store_;
  std::unique_ptr<NativeMutex> mutex_;
  std::unique_ptr<HostSystem> system_;
  std::unique_ptr<ShellState> shell_;
  std::unique_ptr<ReminderScheduler> scheduler_;
  ReminderReports reports_;
  ReminderMachine reminders_;
  bool flushWhenIdle_ = false;
};

}  // namespace korvel::host
