#include "host_shell.h"

#include <QGuiApplication>
#include <QQmlComponent>

#include "korvel/channel/method_channel.h"
#include "korvel/channel/qt_metatype.h"
#ifndef _WIN32
#include "alarm_spool_watcher.h"
#include "korvel/host/platform/posix_backends.h"
#endif

namespace korvel::host {

HostShell::HostShell() { registerPlatformChannels(); }

HostShell::~HostShell() {
  // No call may still be answered while the window and the module go away.
  platformWorker_->stop();
  window_.reset();
  engine_.reset();
}

void HostShell::registerPlatformChannels() {
  channel::EventChannel(messenger_.hostSide(), kEventChannelName)
      .setStreamHandler({[this](const channel::Value&, std::shared_ptr<channel::EventSink> sink) {
                           eventSink_ = std::move(sink);
                           return std::optional<channel::MethodError>{};
                         },
                         [this](const channel::Value&) {
                           eventSink_.reset();
                           return std::optional<channel::MethodError>{};
                         }},
                        uiRunner_);

  channel::MethodChannel(messenger_.hostSide(), PlatformDispatcher::kChannelName)
      .setMethodCallHandler(
          [this](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
            dispatcher_.handle(std::move(call), std::move(replier));
          },
          platformWorker_);
}

void HostShell::startAlarmSpool() {
#ifndef _WIN32
  auto watcher = std::make_unique<AlarmSpoolWatcher>(
      platform::nativeLocations("/run/user").alarmSpool, QCoreApplication::applicationFilePath());
  // Without a usable folder alarms still fire where a user manager runs.
  if (watcher->start()) alarmSpool_ = std::move(watcher);
#endif
}

bool HostShell::createMainWindow(const QString& dataDirectory, QString& error) {
  engine_ = std::make_unique<QQmlEngine>();
  engine_->addImportPath(dataDirectory);
  QObject::connect(engine_.get(), &QQmlEngine::quit, QGuiApplication::instance(),
                   &QCoreApplication::quit, Qt::QueuedConnection);

  QQmlComponent component(engine_.get());
  component.setData("import Korvel.App\nMain {}\n", QUrl());
  std::unique_ptr<QObject> root(component.createWithInitialProperties({
      {"messenger", QVariant::fromValue(&messenger_.applicationSide())},
      {"x", 10},
      {"y", 10},
      {"width", 1280},
      {"height", 720},
      {"title", QStringLiteral("Korvel")},
  }));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    error = component.errorString();
    if (error.isEmpty()) error = QStringLiteral("The application module did not create a window");
    return false;
  }
  root.release();
  window_.reset(window);
  return true;
}

}  // namespace korvel::host
