/*
 * Wraps one QTimer whose timeout connection, made once at construction, calls whichever callback
 * start() stored last.
 */
#include "store_timer.h"

namespace korvel::app {

namespace {

class QtStoreTimer final : public StoreTimer {
 public:
  QtStoreTimer() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Copied: the callback may restart or stop this timer.
      auto callback = onTimeout_;
      if (callback) callback();
    });
  }

  void start(std::chrono::milliseconds interval, bool periodic,
             std::function<void()> onTimeout) override {
    onTimeout_ = std::move(onTimeout);
    timer_.setSingleShot(!periodic);
    // Starting a running QTimer restarts it, so the interval counts from here.
    timer_.start(interval);
  }

  // The callback, with whatever it captured, stays stored after stopping.
  void stop() override { timer_.stop(); }

 private:
  QTimer timer_;
  std::function<void()> onTimeout_;
};

}  // namespace

std::unique_ptr<StoreTimer> QtTimerFactory::create() { return std::make_unique<QtStoreTimer>(); }

}  // namespace korvel::app
