/*
 * Runs timers against a counter instead of real time, so callbacks happen only inside advance, on
 * its caller's thread. The caller owns what create returns, while the factory keeps a raw pointer
 * that the timer's destructor removes, so the factory must outlive its timers.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "store_timer.h"

namespace korvel::app::testing {

// Timers on a hand-driven clock: nothing fires until the test advances time.
class FakeTimers final : public TimerFactory {
 public:
  using Ms = std::chrono::milliseconds;

  std::unique_ptr<StoreTimer> create() override {
    auto timer = std::make_unique<Timer>(*this);
    timers_.push_back(timer.get());
    return timer;
  }

  // Moves the clock forward, firing every timer that falls due on the way,
  // in time order.
  void advance(Ms by) {
    const Ms end = now_ + by;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* timer : timers_) {
        // The strict comparison lets the timer created first win when two fall due together.
        if (timer->active && timer->due <= end && (next == nullptr || timer->due < next->due)) {
          next = timer;
        }
      }
      if (next == nullptr) break;
      now_ = next->due;
      if (next->periodic) {
        // With a 10 ms interval started at 0, advance(25) fires at 10 and 20, then leaves due at
        // 30 and the clock at 25.
        next->due += next->interval;
      } else {
        next->active = false;
      }
      // The copy keeps the function alive if the callback restarts or destroys its own timer.
      auto callback = next->onTimeout;
      callback();
    }
    now_ = end;
  }

  [[nodiscard]] Ms now() const { return now_; }
  [[nodiscard]] int activeCount() const {
    return static_cast<int>(
        std::count_if(timers_.begin(), timers_.end(), [](const Timer* t) { return t->active; }));
  }

 private:
  struct Timer final : StoreTimer {
    explicit Timer(FakeTimers& timers) : owner(timers) {}
    ~Timer() override { std::erase(owner.timers_, this); }
    void start(Ms newInterval, bool newPeriodic, std::function<void()> callback) override {
      interval = newInterval;
      periodic = newPeriodic;
      onTimeout = std::move(callback);
      due = owner.now_ + interval;
      active = true;
    }
    void stop() override { active = false; }

    FakeTimers& owner;
    Ms interval{0};
    Ms due{0};
    bool periodic = false;
    bool active = false;
    std::function<void()> onTimeout;
  };

  Ms now_{0};
  std::vector<Timer*> timers_;
};

}  // namespace korvel::app::testing
