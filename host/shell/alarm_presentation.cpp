/*
 * Picks the Qt platforms an alarm process can use by looking for display sockets, and shows an
 * alarm on several surfaces at once. DesktopAlarmDialog opens the surfaces, then waits in a nested
 * event loop that ends with the first answer, the last withdrawal or a failed currency check. The
 * window surface keeps one dialog for its whole life, hidden until it is presented, and turns the
 * dialog's finish into the answered signal. Everything runs on the thread of the Qt event loop.
 */
#include "alarm_presentation.h"

#include <signal.h>
#include <sys/stat.h>

#include <limits>

#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel::host {

namespace {

// Only the file type is checked and nothing connects, so a socket left behind by a dead server
// still counts.
bool isSocket(const QByteArray& path) {
  struct stat status {};
  return ::stat(path.constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A local X display (":N", ":N.S", "unix:N") is there when its socket is;
// one on another host is tried as given.
bool xDisplayThere(const QByteArray& display) {
  const qsizetype colon = display.lastIndexOf(':');
  if (colon < 0) return false;
  const QByteArray host = display.left(colon);
  if (!host.isEmpty() && host != "unix") return true;
  // For ":1.0" the screen part is dropped and /tmp/.X11-unix/X1 is looked up; a display without a
  // number is refused.
  QByteArray number = display.mid(colon + 1);
  const qsizetype dot = number.indexOf('.');
  if (dot >= 0) number.truncate(dot);
  bool numeric = false;
  (void)number.toUInt(&numeric);
  return numeric && isSocket("/tmp/.X11-unix/X" + number);
}

// WAYLAND_DISPLAY names a socket in the runtime folder, or is a path.
bool waylandThere(const QByteArray& name, const QByteArray& runtimeDirectory) {
  if (name.isEmpty()) return false;
  if (name.startsWith('/')) return isSocket(name);
  return runtimeDirectory.startsWith('/') && isSocket(runtimeDirectory + '/' + name);
}

}  // namespace

QByteArray alarmPlatforms(const QByteArray& given, const QByteArray& display,
                          const QByteArray& waylandDisplay, const QByteArray& runtimeDirectory) {
  QByteArrayList platforms;
  // A given list skips the socket checks: "xcb" becomes "xcb;offscreen". Without one, two live
  // sockets give "wayland;xcb;offscreen".
  if (!given.isEmpty()) {
    platforms = given.split(';');
  } else {
    if (waylandThere(waylandDisplay, runtimeDirectory)) platforms << "wayland";
    if (xDisplayThere(display)) platforms << "xcb";
    if (platforms.isEmpty()) return {};
  }
  if (!platforms.contains("offscreen")) platforms << "offscreen";
  return platforms.join(';');
}

bool mainInstanceCanOpen(const QByteArray& display, const QByteArray& waylandDisplay,
                         const QByteArray& runtimeDirectory, std::int64_t mainInstance) {
  // The given platform is left empty on purpose, as a non-empty one would yield a list even
  // without a display.
  if (!alarmPlatforms({}, display, waylandDisplay, runtimeDirectory).isEmpty()) return true;
  // Signal 0 delivers nothing and only tests that the process can be signalled. The lower bound
  // matters because kill treats 0 and negative ids as process groups, the upper one because the
  // cast could change the id.
  return mainInstance > 0 && mainInstance <= std::numeric_limits<pid_t>::max() &&
         ::kill(static_cast<pid_t>(mainInstance), 0) == 0;
}

class AlarmWindow::Widget final : public QDialog {
 public:
  explicit Widget(AlarmWindow& surface) : surface_(surface) {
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
    content_ = new QLabel(this);
    content_->setWordWrap(true);
    // Keeps a title that contains markup from being interpreted as rich text.
    content_->setTextFormat(Qt::PlainText);
    layout->addWidget(content_);
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    QPushButton* stop = addButton(buttons, AlarmDialog::kStop, AlarmAnswer::Stop);
    addButton(buttons, AlarmDialog::kSnooze, AlarmAnswer::Snooze);
    addButton(buttons, AlarmDialog::kOpenTask, AlarmAnswer::OpenTask);
    stop->setDefault(true);
    stop->setFocus();
    // Esc and the close button stop, like the first button; a close made
    // by the alarm itself answers nothing.
    connect(this, &QDialog::finished, this, [this] {
      if (!closing_) Q_EMIT surface_.answered(answer_);
    });
    ensurePolished();
    adjustSize();
    (void)winId();
  }

  void present(const QString& title) {
    content_->setText(title);
    adjustSize();
    // The dialog is reused, so an earlier Snooze must not become the answer when this showing is
    // closed with Esc.
    answer_ = AlarmAnswer::Stop;
    closing_ = false;
    show();
    raise();
    activateWindow();
  }

  void withdraw() {
    // Set before reject(), which emits finished at once. DesktopAlarmDialog also closes the
    // surface that answered, and the flag keeps that from answering again.
    closing_ = true;
    reject();
  }

 private:
  QPushButton* addButton(QHBoxLayout* row, const char* text, AlarmAnswer answer) {
    auto* button = new QPushButton(QString::fromUtf8(text), this);
    row->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, answer] {
      // Stored before accept(), because finished is emitted inside that call and reads it.
      answer_ = answer;
      accept();
    });
    return button;
  }

  AlarmWindow& surface_;
  QLabel* content_ = nullptr;
  AlarmAnswer answer_ = AlarmAnswer::Stop;
  bool closing_ = false;
};

AlarmWindow::AlarmWindow() : widget_(std::make_unique<Widget>(*this)) {}

// Defined here, where Widget is a complete type, as unique_ptr needs to delete it.
AlarmWindow::~AlarmWindow() = default;

bool AlarmWindow::open(const QString& title) {
  widget_->present(title);
  return true;
}

void AlarmWindow::close() { widget_->withdraw(); }

QDialog* AlarmWindow::widget() const { return widget_.get(); }

DesktopAlarmDialog::DesktopAlarmDialog(std::vector<std::unique_ptr<AlarmSurface>> surfaces,
                                       std::unique_ptr<AlarmRinger> ringer)
    : surfaces_(std::move(surfaces)), ringer_(std::move(ringer)) {}

DesktopAlarmDialog::~DesktopAlarmDialog() = default;

// Blocks until the alarm ends while still processing events. A stale alarm and one withdrawn
// everywhere both return Unanswered; Failed is returned before stillCurrent is ever called.
AlarmAnswer DesktopAlarmDialog::show(const std::string& title,
                                     const std::function<bool(bool created)>& stillCurrent) {
  const QString text = QString::fromStdString(title);
  std::vector<AlarmSurface*> open;
  for (const auto& surface : surfaces_) {
    if (surface->open(text)) open.push_back(surface.get());
  }
  if (open.empty()) return AlarmAnswer::Failed;

  QEventLoop loop;
  AlarmAnswer answer = AlarmAnswer::Unanswered;
  std::size_t withdrawn = 0;
  std::vector<QMetaObject::Connection> connections;
  for (AlarmSurface* surface : open) {
    connections.push_back(
        QObject::connect(surface, &AlarmSurface::answered, &loop, [&](AlarmAnswer given) {
          // The first answer wins, even when another one comes before the loop ends.
          if (answer == AlarmAnswer::Unanswered) answer = given;
          loop.quit();
        }));
    connections.push_back(QObject::connect(surface, &AlarmSurface::withdrawn, &loop, [&] {
      // With two surfaces open, the first withdrawal leaves the alarm ringing and the second ends
      // it.
      if (++withdrawn == open.size()) loop.quit();
    }));
  }
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  ticks.setInterval(kCheckIntervalMs);
  QObject::connect(&ticks, &QTimer::timeout, &loop, [&] {
    if (!stillCurrent(false)) loop.quit();
  });
  // The first check waits for the loop to run, since quit() before exec() would have no effect.
  // Ringing and ticking begin only once it passes, so a stale alarm makes no sound.
  QTimer::singleShot(0, &loop, [&] {
    if (!stillCurrent(true)) {
      loop.quit();
      return;
    }
    if (ringer_) ringer_->start();
    ticks.start();
  });
  loop.exec();

  ticks.stop();
  if (ringer_) ringer_->stop();
  // Disconnected before the surfaces close, so nothing they signal while closing can alter the
  // answer.
  for (const auto& connection : connections) QObject::disconnect(connection);
  for (AlarmSurface* surface : open) surface->close();
  return answer;
}

}  // namespace korvel::host
