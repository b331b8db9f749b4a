#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <memory>

#include "korvel/channel/event_channel.h"
#include "korvel/channel/messenger.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/serial_worker.h"
#include "qt_task_runner.h"

namespace korvel::host {

// The main instance: the channel link with the application module, the
// platform worker that answers its calls, the UI engine and the main window.
class HostShell : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kEventChannelName = "korvel/events";

  HostShell();
  ~HostShell() override;

  // Loads the application module from `dataDirectory` and creates the main
  // window. False, with the engine's errors in `error`, when that fails.
  bool createMainWindow(const QString& dataDirectory, QString& error);

  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }

  // Fires the alarms other processes spooled while no user manager runs.
  void startAlarmSpool();

 private:
  void registerPlatformChannels();

  channel::InProcessMessenger messenger_;
  std::shared_ptr<QtTaskRunner> uiRunner_ = std::make_shared<QtTaskRunner>(*this);
  // No tray icon exists yet, so the dispatcher reports none.
  PlatformDispatcher dispatcher_{platform::makeNativeBackends(), std::make_unique<NoShell>()};
  std::shared_ptr<SerialWorker> platformWorker_ = std::make_shared<SerialWorker>();
  // The application's event listener; set while it listens.
  std::shared_ptr<channel::EventSink> eventSink_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QObject> alarmSpool_;
};

}  // namespace korvel::host
