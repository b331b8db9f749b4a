#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "alarm_sound.h"
#include "korvel/host/alarm_mode.h"

class QDialog;

namespace korvel::host {

// The Qt platforms for the alarm process, in the order they are to be tried
// (the form of QT_QPA_PLATFORM): Wayland and X11 where their sockets are
// there, then "offscreen", so that a display that is gone (a variable left
// over from an earlier session) leaves the alarm to the desktop notification
// instead of Qt ending the process. A platform `given` by the user comes
// first, followed by "offscreen". Empty when there is no display at all: the
// process then needs no widgets.
QByteArray alarmPlatforms(const QByteArray& given, const QByteArray& display,
                          const QByteArray& waylandDisplay, const QByteArray& runtimeDirectory);

// Whether the alarm process may start the program to open a task: a new
// main instance needs a display (without one Qt ends it at once), while a
// main instance already running (`mainInstance`, its process id, 0 when
// none is recorded) is reached by a start that only hands over. Without
// either the pending action waits for the program's next start.
bool mainInstanceCanOpen(const QByteArray& display, const QByteArray& waylandDisplay,
                         const QByteArray& runtimeDirectory, std::int64_t mainInstance);

// One way of putting the alarm before the user: the dialog window, a
// desktop notification.
class AlarmSurface : public QObject {
  Q_OBJECT

 public:
  // Puts the alarm up with the reminder's title; false when it cannot be
  // shown this way.
  virtual bool open(const QString& title) = 0;
  // Takes it down without an answer: another surface was answered, or the
  // alarm went stale. Nothing is signalled afterwards.
  virtual void close() = 0;

 Q_SIGNALS:
  // The user's answer.
  void answered(korvel::host::AlarmAnswer answer);
  // Gone without an answer (a notification the desktop or the user cleared):
  // the alarm ends as if it had timed out.
  void withdrawn();
};

// The alarm dialog window: the texts, buttons and right-to-left layout of the
// task dialog, kept above other windows where the desktop allows it. Built
// ahead of the record checks, so that an alarm started ahead of its time
// only has to fill in the title and map it at the time. Needs a widgets
// application.
class AlarmWindow final : public AlarmSurface {
  Q_OBJECT

 public:
  AlarmWindow();
  ~AlarmWindow() override;
  bool open(const QString& title) override;
  void close() override;
  // The window itself, for tests.
  [[nodiscard]] QDialog* widget() const;

 private:
  class Widget;
  std::unique_ptr<Widget> widget_;
};

// Presents the alarm on every surface at once and rings it until the first
// answer; the others are then taken down. Ticks the checks of AlarmDialog
// while open. Fails when no surface could be opened; ends unanswered when
// every surface was withdrawn.
class DesktopAlarmDialog final : public AlarmDialog {
 public:
  DesktopAlarmDialog(std::vector<std::unique_ptr<AlarmSurface>> surfaces,
                     std::unique_ptr<AlarmRinger> ringer);
  ~DesktopAlarmDialog() override;

  AlarmAnswer show(const std::string& title,
                   const std::function<bool(bool created)>& stillCurrent) override;

 private:
  std::vector<std::unique_ptr<AlarmSurface>> surfaces_;
  std::unique_ptr<AlarmRinger> ringer_;
};

}  // namespace korvel::host
