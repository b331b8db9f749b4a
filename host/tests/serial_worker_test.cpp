#include "korvel/host/serial_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::host {
namespace {

using namespace std::chrono_literals;

// Every wait on the worker is bounded: a lost task fails the test instead of
// holding it until ctest's limit.
template <class Future>
bool arrives(Future& future) {
  return future.wait_for(10s) == std::future_status::ready;
}

TEST(SerialWorkerTest, RunsTasksOneAtATimeInPostingOrderOffTheCallersThread) {
  SerialWorker worker;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id workerThread;
  std::promise<void> finished;
  for (int i = 0; i < 100; ++i) {
    worker.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      workerThread = std::this_thread::get_id();
      running.fetch_sub(1);
      if (i == 99) finished.set_value();
    });
  }
  auto done = finished.get_future();
  ASSERT_TRUE(arrives(done));
  EXPECT_FALSE(overlapped);
  EXPECT_NE(workerThread, std::this_thread::get_id());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

TEST(SerialWorkerTest, StopFinishesTheRunningTaskAndDropsTheRest) {
  SerialWorker worker;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  worker.post([&] {
    started.set_value();
    if (released.wait_for(10s) == std::future_status::ready) ++ran;
  });
  // The queued task lets the running one finish only when stop() drops it.
  std::shared_ptr<void> releaseWhenDropped(nullptr, [&](void*) { release.set_value(); });
  worker.post([&ran, releaseWhenDropped] { ++ran; });
  releaseWhenDropped.reset();
  auto running = started.get_future();
  ASSERT_TRUE(arrives(running));
  worker.stop();
  worker.post([&] { ++ran; });
  EXPECT_EQ(ran.load(), 1);
}

// The idle task follows a burst of tasks once, after the quiet time, and
// never runs while tasks keep coming or before any task ran.
TEST(SerialWorkerTest, IdleTaskRunsOnceAfterEachBurst) {
  SerialWorker worker;
  std::mutex mutex;
  std::vector<std::string> log;
  const auto note = [&](std::string entry) {
    const std::lock_guard guard(mutex);
    log.push_back(std::move(entry));
  };
  worker.setIdleTask(150ms, [&] { note("idle"); });
  std::this_thread::sleep_for(300ms);
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < 5; ++i) {
      worker.post([&, i] { note(std::to_string(i)); });
      std::this_thread::sleep_for(20ms);  // well inside the quiet time
    }
    std::this_thread::sleep_for(600ms);
  }
  worker.stop();
  const std::lock_guard guard(mutex);
  EXPECT_THAT(log, ::testing::ElementsAre("0", "1", "2", "3", "4", "idle", "0", "1", "2", "3", "4",
                                          "idle"));
}

}  // namespace
}  // namespace korvel::host
