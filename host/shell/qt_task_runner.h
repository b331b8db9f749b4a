#pragma once

#include <QMetaObject>
#include <QObject>

#include "korvel/channel/messenger.h"

namespace korvel::host {

// Runs tasks on the thread of a QObject's event loop, in posting order. The
// context must outlive every task posted through the runner.
class QtTaskRunner final : public channel::TaskRunner {
 public:
  explicit QtTaskRunner(QObject& context) : context_(context) {}

  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
  }

 private:
  QObject& context_;
};

}  // namespace korvel::host
