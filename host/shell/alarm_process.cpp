#include "alarm_process.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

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
  bool desktopUnlocked() override {
    auto session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
      QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"),
                           QStringLiteral("/org/freedesktop/ScreenSaver"),
                           QStringLiteral("org.freedesktop.ScreenSaver"), session);
      saver.setTimeout(kBusTimeoutMs);
      const QDBusReply<bool> active = saver.call(QStringLiteral("GetActive"));
      if (active.isValid()) return !active.value();
    }
    auto system = QDBusConnection::systemBus();
    if (system.isConnected()) {
      QDBusInterface login(QStringLiteral("org.freedesktop.login1"),
                           QStringLiteral("/org/freedesktop/login1/session/auto"),
                           QStringLiteral("org.freedesktop.DBus.Properties"), system);
      login.setTimeout(kBusTimeoutMs);
      const QDBusReply<QVariant> hint =
          login.call(QStringLiteral("Get"), QStringLiteral("org.freedesktop.login1.Session"),
                     QStringLiteral("LockedHint"));
      if (hint.isValid()) return !hint.value().toBool();
    }
    return true;
  }

  // A normal start: it hands over to a running main instance, which shows its
  // window and delivers the stored pending action, or becomes the main instance.
  void openMainInstance() override {
    QProcess::startDetached(QString::fromStdString(platform::executablePath().string()), {});
  }

 private:
  // Checked on every dialog tick: a bus that does not answer must not hold it up.
  static constexpr int kBusTimeoutMs = 100;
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
    auto* content = new QLabel(title, this);
    content->setWordWrap(true);
    content->setTextFormat(Qt::PlainText);
    layout->addWidget(content);
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    stop_ = addButton(buttons, AlarmDialog::kStop, AlarmAnswer::Stop);
    addButton(buttons, AlarmDialog::kSnooze, AlarmAnswer::Snooze);
    addButton(buttons, AlarmDialog::kOpenTask, AlarmAnswer::OpenTask);
    stop_->setDefault(true);
    stop_->setFocus();
  }

  [[nodiscard]] AlarmAnswer answer() const { return answer_; }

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

  QPushButton* stop_ = nullptr;
  // Esc and the close button stop, like the first button.
  AlarmAnswer answer_ = AlarmAnswer::Stop;
};

class WidgetsAlarmDialog final : public AlarmDialog {
 public:
  AlarmAnswer show(const std::string& title,
                   const std::function<bool(bool created)>& stillCurrent) override {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      return AlarmAnswer::Failed;
    }
    AlarmWidget widget(QString::fromStdString(title));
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
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  // Every receipt written here reaches the running application through its
  // main window.
  NoShell mainWindow(platform::makeSingleInstance());
  ReminderReports reports(store, *backends.system, [&] { mainWindow.receiptRecorded(store); });
  DesktopSession session;
  WidgetsAlarmDialog dialog;
  runAlarmMode(mode,
               AlarmServices{store, *backends.mutex, *backends.system, *backends.scheduler, reports,
                             session},
               dialog);
  return 0;
}

}  // namespace korvel::host
