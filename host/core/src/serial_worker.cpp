/*
 * Runs posted tasks one at a time, in order, on a thread of its own, and runs an idle task after a
 * quiet spell. One mutex guards the queue and flags, but tasks run with it released, so they can
 * post more work.
 */
#include "korvel/host/serial_worker.h"

namespace korvel::host {

SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    // Once stopping, new tasks are dropped without notice.
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialWorker::stop() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_one();
  // Dropped outside the lock: destroying a task may answer a call.
  dropped.clear();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::setIdleTask(std::chrono::milliseconds quiet, std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    idleQuiet_ = quiet;
    idleTask_ = std::move(task);
  }
  wake_.notify_one();
}

void SerialWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      const auto woken = [this] { return stopping_ || !tasks_.empty(); };
      if (idleDue_ && idleTask_) {
        // False means the quiet time passed with nothing queued. Clearing idleDue_ keeps the idle
        // task from repeating until another posted task has been taken.
        if (!wake_.wait_for(lock, idleQuiet_, woken)) {
          idleDue_ = false;
          task = idleTask_;
        }
      } else {
        wake_.wait(lock, woken);
      }
      if (stopping_) return;
      if (!task) {
        if (tasks_.empty()) continue;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        idleDue_ = true;
      }
    }
    task();
  }
}

}  // namespace korvel::host
