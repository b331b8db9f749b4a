#pragma once

// Drives a coroutine to its end on a nested event loop and hands back its
// result or rethrows its failure. QCoro 0.8's waitFor keeps a failure inside
// the task and never returns, so tests of refusals use this instead.

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace korvel::app::testing {

template <typename T>
T runTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  QEventLoop loop;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  auto drive = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto driver = drive();
  if (!done) {
    QTimer::singleShot(limit, &loop, [&loop] { loop.quit(); });
    loop.exec();
  }
  if (!done) {
    // The coroutine still refers to this frame: stopping here is the only
    // safe way out.
    std::fputs("the coroutine did not end within the test's time limit\n", stderr);
    std::abort();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

}  // namespace korvel::app::testing
