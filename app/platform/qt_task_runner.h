#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "korvel/channel/messenger.h"

namespace korvel::app {

// Runs tasks posted from any thread on the event loop of a QObject's thread
// (the UI thread), in posting order. The context must outlive the runner's use
// from other threads; tasks posted after it is gone are dropped.
class QtTaskRunner final : public channel::TaskRunner {
 public:
  explicit QtTaskRunner(QObject& context) : context_(&context) {}

  void post(std::function<void()> task) override {
    if (context_ == nullptr) return;
    QMetaObject::invokeMethod(context_.data(), std::move(task), Qt::QueuedConnection);
  }

 private:
  QPointer<QObject> context_;
};

}  // namespace korvel::app
