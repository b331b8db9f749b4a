#pragma once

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

  // Finishes the running task, drops the queued ones and joins the thread.
  // Tasks posted afterwards are dropped.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel::host
