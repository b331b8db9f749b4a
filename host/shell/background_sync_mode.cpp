/*
 * Runs one background job in a QML object: its platform calls pass through an in-process messenger
 * to a dispatcher on a worker, while this thread runs the event loop until the job reports its end
 * or the time limit passes. The exit code is then read from the object's result property. The
 * worker is stopped on both ways out, before the dispatcher that its tasks refer to is destroyed.
 */
#include "background_sync_mode.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "korvel/channel/messenger.h"
#include "korvel/channel/method_channel.h"
#include "korvel/channel/qt_metatype.h"
#include "korvel/host/host_system.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/serial_worker.h"

namespace korvel::host {

namespace {

constexpr int kDone = 0;
constexpr int kTryAgain = 75;  // EX_TEMPFAIL
// A run that hangs (a server that never answers in full) still ends.
constexpr int kRunLimitMs = 10 * 60 * 1000;

}  // namespace

int runBackgroundSync(int argc, char* argv[]) {
  // Nothing is shown: the module's types need a GUI application, not a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Korvel"));
  QGuiApplication::setOrganizationName(QStringLiteral("Korvel"));

  channel::InProcessMessenger messenger;
  // Receipts of this run reach a running main instance's application.
  PlatformDispatcher dispatcher{platform::makeNativeBackends(),
                                std::make_unique<NoShell>(platform::makeSingleInstance())};
  auto platformWorker = std::make_shared<SerialWorker>();
  dispatcher.flushSchedulerWhenIdle();
  platformWorker->setIdleTask(kSchedulerFlushQuiet, [&dispatcher] { dispatcher.flushScheduler(); });
  channel::MethodChannel(messenger.hostSide(), PlatformDispatcher::kChannelName)
      .setMethodCallHandler(
          [&dispatcher](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
            dispatcher.handle(std::move(call), std::move(replier));
          },
          platformWorker, &PlatformDispatcher::ignoresArguments);

  // Pessimistic start: only a result that is set and true turns 75 into 0, so a timeout counts as
  // unfinished.
  int result = kTryAgain;
  {
    // This scope destroys the entry object, then the component and engine, while messenger,
    // dispatcher and worker still exist.
    QQmlEngine engine;
    engine.addImportPath(QDir(QCoreApplication::applicationDirPath()).filePath("data"));
    QQmlComponent component(&engine);
    component.setData("import Korvel.App\nBackgroundSync {}\n", QUrl());
    std::unique_ptr<QObject> entry(component.createWithInitialProperties(
        {{"messenger", QVariant::fromValue(&messenger.applicationSide())}}));
    if (!entry) {
      std::fprintf(stderr, "korvel: %s\n", qPrintable(component.errorString()));
      platformWorker->stop();
      return kTryAgain;
    }
    // Queued, because run may emit finished before exec() has started, and a direct quit() would
    // then be lost. The signal's bool is not used. The string form is needed since the signal is
    // known only at run time.
    QObject::connect(entry.get(), SIGNAL(finished(bool)), &application, SLOT(quit()),
                     Qt::QueuedConnection);
    QTimer::singleShot(kRunLimitMs, &application, &QCoreApplication::quit);
    QMetaObject::invokeMethod(entry.get(), "run", Q_ARG(QString, QStringLiteral("korvel.sync")));
    QGuiApplication::exec();
    // Unset while the run has not ended (the time limit passed).
    const QVariant done = entry->property("result");
    if (done.isValid() && done.toBool()) result = kDone;
  }
  platformWorker->stop();
  return result;
}

}  // namespace korvel::host
