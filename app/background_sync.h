#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "data/local_database.h"
#include "korvel/channel/qt_metatype.h"
#include "platform/platform_bridge.h"
#include "platform/secure_store.h"

namespace korvel::app {

// The one piece of background work the module knows.
inline constexpr const char* kBackgroundSyncTask = "korvel.sync";

struct BackgroundServices {
  PlatformBridge& platform;
  SecureStore& secureStore;
  std::function<QCoro::Task<std::unique_ptr<LocalDatabase>>()> openDatabase = LocalDatabase::open;
};

// One run of background work `task` with its own database connection and
// its own store, which never raises the activation epoch: true when done,
// false when the scheduler should try again later. Other task names are done
// at once.
QCoro::Task<bool> runBackgroundTask(std::string task, BackgroundServices services);

// The entry a background start of the host creates through the UI engine:
// it receives the host's end of the channel link, runs one task and reports
// the result through `finished`.
class BackgroundSync : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger)
  // Unset until the run has ended, then whether it is done.
  Q_PROPERTY(QVariant result READ result NOTIFY finished)

 public:
  explicit BackgroundSync(QObject* parent = nullptr);
  ~BackgroundSync() override;

  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger) { messenger_ = messenger; }

  [[nodiscard]] QVariant result() const { return result_; }

  Q_INVOKABLE void run(const QString& task);

 signals:
  void finished(bool done);

 private:
  struct Run;

  void finish(bool done);

  channel::BinaryMessenger* messenger_ = nullptr;
  QVariant result_;
};

}  // namespace korvel::app
