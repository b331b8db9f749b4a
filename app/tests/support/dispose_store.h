#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <memory>

#include "app_store.h"

namespace korvel::app::testing {

// Disposes the store and frees it once its last operation has ended, as the
// root screen does: a sync cycle the store started may still be waiting on a
// server, and freeing the store under it would crash the test.
inline void disposeStore(std::unique_ptr<AppStore>& store) {
  if (!store) return;
  store->dispose();
  const QDeadlineTimer deadline(10000);
  while (store->runningOperations() > 0 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (store->runningOperations() > 0) {
    ADD_FAILURE() << "store operations still running 10 s after dispose";
    (void)store.release();  // left to the process's end rather than freed under them
    return;
  }
  store.reset();
}

}  // namespace korvel::app::testing
