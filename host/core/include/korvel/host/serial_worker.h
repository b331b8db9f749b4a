#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "korvel/channel/messenger.h"

namespace korvel::host {

// One worker thread that runs posted tasks one at a time, in posting order.
// The host handles every platform-channel call here, so a long wait for the
// native lock never freezes the window.
class SerialWorker final : public channel::TaskRunner {
 public:
  SerialWorker();
  ~SerialWorker() override;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> task) override;

  // Runs `task` on the worker once no task has come for `quiet` after the
  // last one ran: work best done once after a burst of calls.
  void setIdleTask(std::chrono::milliseconds quiet, std::function<void()> task);

  // Finishes the running task, drops the queued ones and joins the thread.
  // Tasks posted afterwards are dropped.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::function<void()> idleTask_;
  std::chrono::milliseconds idleQuiet_{0};
  // A task ran since the idle task last did.
  bool idleDue_ = false;
  std::thread thread_;
};

// How long the platform calls must pause before the scheduler's collected
// changes are carried out: longer than the application takes between the
// answer to one call of a pass and the next call.
inline constexpr std::chrono::milliseconds kSchedulerFlushQuiet{250};

}  // namespace korvel::host
