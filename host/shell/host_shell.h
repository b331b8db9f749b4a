#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <memory>

#include "channel_trace.h"
#include "korvel/channel/event_channel.h"
#include "korvel/channel/messenger.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/serial_worker.h"
#include "korvel/host/single_instance.h"
#include "korvel/host/start_mode.h"
#include "qt_task_runner.h"

class QMenu;
class QAction;
class QSystemTrayIcon;
class QAbstractNativeEventFilter;

namespace korvel::host {

class ShellLifecycleState;
class TrayWatch;
namespace platform {
class MainInstanceServer;
}

// The main instance: the channel link with the application module, the
// platform worker that answers its calls and prepares its events, the UI
// engine, the main window, the tray icon and the requests of other processes.
class HostShell : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kEventChannelName = "korvel/events";

  explicit HostShell(StartMode::Kind startKind = StartMode::Kind::Normal);
  ~HostShell() override;

  // Loads the application module from `dataDirectory` and creates the main
  // window, not shown yet. False, with the engine's errors in `error`, when
  // that fails.
  bool createMainWindow(const QString& dataDirectory, QString& error);

  // Adds the tray icon, shows the window unless this is a start on login with
  // a tray to open it from, records the window for other processes and starts
  // taking their requests.
  void start();

  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }
  [[nodiscard]] bool trayAvailable() const;

  // Clears a hidden start, shows and activates the window, then delivers a
  // pending action (a tray click, a second start, an alarm's open-task answer).
  void restoreMainWindow();
  // The tray's commands.
  void addTaskFromTray();
  void toggleStartOnLogin();
  void exitFromTray();
  // A request of another process of this user (a second start, an alarm).
  void handleRequest(MainInstanceRequest request);
  // Fires the alarms other processes spooled while no user manager runs.
  void startAlarmSpool();

  // The application's end of the channel link, which the module receives.
  [[nodiscard]] channel::BinaryMessenger& applicationSide() { return messenger_.applicationSide(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void registerPlatformChannels();
  void setUpTray();
#ifndef _WIN32
  // The tray host came back (the icon is added again), went away (closing
  // the window ends the program meanwhile), or stayed away past the grace
  // period (a hidden window is shown).
  void trayAppeared();
  void trayDisappeared();
  void trayStayedAway();
#endif
  void refreshStartOnLoginCheck();
  void startTakingRequests();
  // Event work runs on the platform worker under the native lock; only the
  // finished event comes back to this thread, which sends it.
  void deliverPendingAction();
  void deliverReceipt();

  ChannelTrace trace_;
  StartMode::Kind startKind_;
  bool startHidden_ = false;
  bool quitting_ = false;
  std::shared_ptr<ShellLifecycleState> lifecycle_;
  channel::InProcessMessenger messenger_;
  std::shared_ptr<QtTaskRunner> uiRunner_ = std::make_shared<QtTaskRunner>(*this);
  std::unique_ptr<PlatformDispatcher> dispatcher_;
  std::shared_ptr<SerialWorker> platformWorker_ = std::make_shared<SerialWorker>();
  // The application's event listener; set while it listens.
  std::shared_ptr<channel::EventSink> eventSink_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QObject> alarmSpool_;
  std::unique_ptr<QMenu> trayMenu_;
  QPointer<QAction> startOnLoginAction_;
  std::unique_ptr<QSystemTrayIcon> tray_;
#ifdef _WIN32
  // The messages other processes post to the main window.
  std::unique_ptr<QAbstractNativeEventFilter> windowMessages_;
#else
  std::unique_ptr<platform::MainInstanceServer> requests_;
  std::unique_ptr<TrayWatch> trayWatch_;
#endif
};

}  // namespace korvel::host
