#include "alarm_process.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "korvel/host/alarm_mode.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host {

namespace {

// A desktop without a display cannot show the dialog; Qt would abort.
bool displayAvailable() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// The session's lock state where the desktop reports one: the screen saver
// service of the session bus, else logind's lock hint; unlocked otherwise.
class DesktopSession final : public AlarmSession {
 public:
  // Connects to the buses before the first question. A session bus is asked
  // only where one is known: without an address, libdbus would launch a new
  // bus for the display, on which no screen saver can be listening.
  DesktopSession() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
        (!runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime + "/bus")))) {
      session_ = QDBusConnection::sessionBus();
    }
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
  void openMainInstance(std::int64_t /*mainWindow*/) override {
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

class AlarmWidget final : public QDialog {
 public:
  explicit AlarmWidget(const QString& title) {
    setWindowTitle(QString::fromUtf8(AlarmDialog::kWindowTitle));
    setLayoutDirection(Qt::RightToLeft);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* instruction = new QLabel(QString::fromUtf8(AlarmDialog::kInstruction), this);
    QFont bold = instruction->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    instruction->setFont(bold);
    layout->addWidget(instruction);
    content_ = new QLabel(title, this);
    content_->setWordWrap(true);
    content_->setTextFormat(Qt::PlainText);
    layout->addWidget(content_);
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    stop_ = addButton(buttons, AlarmDialog::kStop, AlarmAnswer::Stop);
    addButton(buttons, AlarmDialog::kSnooze, AlarmAnswer::Snooze);
    addButton(buttons, AlarmDialog::kOpenTask, AlarmAnswer::OpenTask);
    stop_->setDefault(true);
    stop_->setFocus();
  }

  [[nodiscard]] AlarmAnswer answer() const { return answer_; }

  void setContent(const QString& title) {
    content_->setText(title);
    adjustSize();
  }

 private:
  QPushButton* addButton(QHBoxLayout* row, const char* text, AlarmAnswer answer) {
    auto* button = new QPushButton(QString::fromUtf8(text), this);
    row->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, answer] {
      answer_ = answer;
      accept();
    });
    return button;
  }

  QLabel* content_ = nullptr;
  QPushButton* stop_ = nullptr;
  // Esc and the close button stop, like the first button.
  AlarmAnswer answer_ = AlarmAnswer::Stop;
};

class WidgetsAlarmDialog final : public AlarmDialog {
 public:
  // Builds the window, its fonts and its native window ahead of the record
  // checks, so that an alarm started ahead of its time only has to fill in
  // the title and map it at the time.
  void prepare() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
    widget_ = std::make_unique<AlarmWidget>(QString());
    widget_->ensurePolished();
    widget_->adjustSize();
    (void)widget_->winId();
  }

  AlarmAnswer show(const std::string& title,
                   const std::function<bool(bool created)>& stillCurrent) override {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      return AlarmAnswer::Failed;
    }
    if (!widget_) prepare();
    AlarmWidget& widget = *widget_;
    widget.setContent(QString::fromStdString(title));
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(kCheckIntervalMs);
    const auto closeIfStale = [&](bool created) {
      if (!stillCurrent(created)) {
        ticks.stop();
        widget.reject();
        return false;
      }
      return true;
    };
    QObject::connect(&ticks, &QTimer::timeout, &widget, [&] { closeIfStale(false); });
    QTimer::singleShot(0, &widget, [&] {
      widget.raise();
      widget.activateWindow();
      if (closeIfStale(true)) {
        QApplication::beep();
        ticks.start();
      }
    });
    widget.show();
    widget.exec();
    return widget.answer();
  }

 private:
  std::unique_ptr<AlarmWidget> widget_;
};

}  // namespace

int runAlarmProcess(int& argc, char** argv, const StartMode& mode) {
  // Without a display the dialog fails (recorded as such) instead of Qt
  // ending the process; the session bus is still asked for the lock state.
  std::unique_ptr<QCoreApplication> application;
  if (displayAvailable()) {
    application = std::make_unique<QApplication>(argc, argv);
  } else {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  auto backends = platform::makeNativeBackends();
  // The scheduler is chosen now (asking for a user manager starts a
  // program), while an alarm started ahead of its time can still afford it.
  (void)backends.scheduler->reach();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  // Every receipt written here reaches the running application through its
  // main window.
  NoShell mainWindow(platform::makeSingleInstance());
  ReminderReports reports(store, *backends.system, [&] { mainWindow.receiptRecorded(store); });
  DesktopSession session;
  WidgetsAlarmDialog dialog;
  dialog.prepare();
  runAlarmMode(mode,
               AlarmServices{store, *backends.mutex, *backends.system, *backends.scheduler, reports,
                             session},
               dialog);
  return 0;
}

}  // namespace korvel::host
