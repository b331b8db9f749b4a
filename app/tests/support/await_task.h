#pragma once

// Waits for a coroutine from plain test or benchmark code, as a caller on the
// UI thread would await it: runs a local event loop until the task ends, then
// hands back its value or rethrows its exception unchanged. (QCoro 0.8's own
// waitFor never returns when the task throws.)

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace korvel::app::testing {

// The application object that event loops need, made once when the program
// has none of its own.
inline void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "korvel-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

// Gives up with a fatal message after `limitMs`, so that a task that never
// ends fails the program instead of hanging it.
template <class T>
T await(QCoro::Task<T> task, int limitMs = 20000) {
  ensureApplication();
  QEventLoop loop;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        value = true;
      } else {
        value.emplace(co_await task);
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = runner();
  if (!done) {
    // A timer of this call's own, gone with it. (A single-shot timer bound to
    // the loop would stay registered until it fires, long after the loop:
    // thousands of them in a benchmark, and every timer started or stopped
    // by the code under test then walks them all.)
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout,
                     [] { qFatal("an awaited task did not finish in time"); });
    limit.start(limitMs);
    loop.exec();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace korvel::app::testing
