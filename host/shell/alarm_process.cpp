#include "alarm_process.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "alarm_presentation.h"
#include "alarm_sound.h"
#include "desktop_notification.h"
#include "korvel/host/alarm_mode.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host {

namespace {

// Whether the dialog window can be seen and kept above other windows. A
// Wayland compositor ignores "stay on top" from ordinary clients; the
// platforms without a display show nothing to anybody.
bool windowKeptOnTop() {
  const QString platform = QGuiApplication::platformName();
  return !platform.isEmpty() && !platform.startsWith(QLatin1String("wayland")) &&
         !platform.startsWith(QLatin1String("offscreen")) &&
         !platform.startsWith(QLatin1String("minimal")) &&
         !platform.startsWith(QLatin1String("vnc"));
}

// The session's lock state where the desktop reports one: the screen saver
// service of the session bus, else logind's lock hint; unlocked otherwise.
class DesktopSession final : public AlarmSession {
 public:
  // Connects to the buses before the first question. A session bus is asked
  // only where one is known: without an address, libdbus would launch a new
  // bus for the display, on which no screen saver can be listening.
  explicit DesktopSession(bool sessionBusKnown) {
    if (sessionBusKnown) session_ = QDBusConnection::sessionBus();
    system_ = QDBusConnection::systemBus();
  }

  bool desktopUnlocked() override {
    if (session_ && session_->isConnected()) {
      const QDBusMessage reply = ask(
          *session_, QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                                    QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                    QStringLiteral("org.freedesktop.ScreenSaver"),
                                                    QStringLiteral("GetActive")));
      if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
        return !reply.arguments().front().toBool();
      }
    }
    if (system_ && system_->isConnected()) {
      QDBusMessage get = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.login1"),
          QStringLiteral("/org/freedesktop/login1/session/auto"),
          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
      const QDBusMessage reply = ask(*system_, get);
      if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
        return !qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toBool();
      }
    }
    return true;
  }

  // The wall clock the record's time is read against, slept on until that
  // instant: a start ahead of the time shows its dialog at the time, never before.
  void waitUntil(std::int64_t epochMs) override {
    const timespec until{static_cast<time_t>(epochMs / 1000),
                         static_cast<long>(epochMs % 1000) * 1000000L};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  // A normal start: it hands over to a running main instance, which shows its
  // window and delivers the stored pending action, or becomes the main instance.
  void openMainInstance(std::int64_t mainWindow) override {
    if (!mainInstanceCanOpen(qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"),
                             qgetenv("XDG_RUNTIME_DIR"), mainWindow)) {
      return;
    }
    QProcess::startDetached(QString::fromStdString(platform::executablePath().string()), {});
  }

 private:
  // Plain calls: an interface object would first ask the service to
  // describe itself, one more round trip on every tick.
  static QDBusMessage ask(QDBusConnection& bus, const QDBusMessage& call) {
    return bus.call(call, QDBus::Block, kBusTimeoutMs);
  }

  // Checked on every dialog tick: a bus that does not answer must not hold it up.
  static constexpr int kBusTimeoutMs = 100;
  std::optional<QDBusConnection> session_;
  std::optional<QDBusConnection> system_;
};

}  // namespace

int runAlarmProcess(int& argc, char** argv, const StartMode& mode) {
  // Without a display Qt would end the process in the widgets application:
  // the alarm then goes to the desktop's notifications alone. The platforms
  // chosen here are this process's own: a main instance it starts chooses
  // afresh.
  const QByteArray given = qgetenv("QT_QPA_PLATFORM");
  const QByteArray platforms = alarmPlatforms(given, qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"),
                                              qgetenv("XDG_RUNTIME_DIR"));
  std::unique_ptr<QCoreApplication> application;
  if (platforms.isEmpty()) {
    application = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    qputenv("QT_QPA_PLATFORM", platforms);
    application = std::make_unique<QApplication>(argc, argv);
    if (given.isEmpty()) {
      qunsetenv("QT_QPA_PLATFORM");
    } else {
      qputenv("QT_QPA_PLATFORM", given);
    }
  }
  // Before anything asks for the session bus.
  const bool sessionBus = knowSessionBus();
  std::vector<std::unique_ptr<AlarmSurface>> surfaces;
  // The window is built now, ahead of the record checks.
  if (qobject_cast<QApplication*>(application.get()) != nullptr) {
    surfaces.push_back(std::make_unique<AlarmWindow>());
  }
  if (sessionBus && !windowKeptOnTop()) {
    surfaces.push_back(std::make_unique<AlarmNotification>(QDBusConnection::sessionBus()));
  }
  std::vector<std::unique_ptr<AlarmSoundPlayer>> players;
  players.push_back(makeThemeSoundPlayer());
  players.push_back(makeBellPlayer());
  DesktopAlarmDialog dialog(std::move(surfaces), std::make_unique<AlarmRinger>(std::move(players)));

  auto backends = platform::makeNativeBackends();
  // The scheduler is chosen now (asking for a user manager starts a
  // program), while an alarm started ahead of its time can still afford it.
  (void)backends.scheduler->reach();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  // Every receipt written here reaches the running application through its
  // main window.
  NoShell mainWindow(platform::makeSingleInstance());
  ReminderReports reports(store, *backends.system, [&] { mainWindow.receiptRecorded(store); });
  DesktopSession session(sessionBus);
  runAlarmMode(mode,
               AlarmServices{store, *backends.mutex, *backends.system, *backends.scheduler, reports,
                             session},
               dialog);
  return 0;
}

}  // namespace korvel::host
