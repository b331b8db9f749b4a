#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace korvel::app {

// A one-shot or periodic timer on the UI thread. The store asks a factory for
// its timers so that tests can drive time by hand.
class StoreTimer {
 public:
  virtual ~StoreTimer() = default;
  // (Re)starts the timer; `onTimeout` runs after `interval`, and again every
  // `interval` when `periodic`.
  virtual void start(std::chrono::milliseconds interval, bool periodic,
                     std::function<void()> onTimeout) = 0;
  virtual void stop() = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  virtual std::unique_ptr<StoreTimer> create() = 0;
};

// Qt's precise timers on the thread that creates them.
class QtTimerFactory final : public TimerFactory {
 public:
  std::unique_ptr<StoreTimer> create() override;
};

}  // namespace korvel::app
