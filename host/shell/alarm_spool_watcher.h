#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace korvel::host {

// Tells when the wall clock was set or the computer resumed from sleep: a
// timer on CLOCK_REALTIME that is cancelled by either (TFD_TIMER_CANCEL_ON_SET).
// Timers of the event loop count monotonic time, which neither moves with a
// clock change nor runs while the computer sleeps.
class WallClockWatch {
 public:
  explicit WallClockWatch(std::function<void()> changed);
  ~WallClockWatch();
  WallClockWatch(const WallClockWatch&) = delete;
  WallClockWatch& operator=(const WallClockWatch&) = delete;

  // False when the system offers no such timer.
  bool start();

 private:
  bool arm();
  void readable();

  std::function<void()> changed_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Fires the alarms spooled by any process of the user while no user manager
// runs: watches the spool folder and starts `<executable> --korvel-alarm <id>
// <generation>` as a child process shortly before each alarm's time, so that
// it is loaded by then; the alarm process waits for the time itself, checks
// the record and deletes the spool file.
class AlarmSpoolWatcher : public QObject {
  Q_OBJECT

 public:
  AlarmSpoolWatcher(std::filesystem::path folder, QString executable, QObject* parent = nullptr);

  // Creates the folder when needed and arms every alarm in it; false when
  // the folder cannot be watched.
  bool start();

  // Milliseconds since the epoch; tests set a clock they can move.
  using WallClock = std::function<std::int64_t()>;
  void setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

  // Arms the alarms afresh for a wall clock that was set or jumped ahead
  // over a sleep: a wait measured before would end at the wrong time. Called
  // by the clock watch, or by tests in its place.
  void wallClockChanged();

 private:
  using Activation = std::pair<std::string, std::string>;  // id, generation

  void rescan();
  void rescanSoon();
  void armNext();
  void fireDue();

  std::int64_t nowMs() const;

  std::filesystem::path folder_;
  QString executable_;
  WallClock wallClock_;
  QFileSystemWatcher watcher_;
  WallClockWatch clockWatch_;
  // Changes of the folder come in bursts (every record written makes a
  // temporary file and renames it; a start may register a thousand alarms):
  // one rescan follows a burst instead of one per change.
  QTimer rescanTimer_;
  // The alarms waiting for their start, with their times, and the one
  // timer set for the earliest of them.
  std::map<Activation, std::int64_t> armed_;
  QTimer alarmTimer_;
  // Started once per activation, so a spool file left behind by an alarm
  // that ended early is not fired again.
  std::set<Activation> fired_;
};

// The watcher on a thread of its own, so that a busy window (loading its
// screens, a long layout) never holds up an alarm.
class AlarmSpoolThread final : public QObject {
 public:
  AlarmSpoolThread(std::filesystem::path folder, QString executable);
  ~AlarmSpoolThread() override;
  AlarmSpoolThread(const AlarmSpoolThread&) = delete;
  AlarmSpoolThread& operator=(const AlarmSpoolThread&) = delete;

  // Starts the thread and the watcher on it; false when the folder cannot be
  // watched (the thread is stopped again).
  bool start();

 private:
  void stop();

  QThread thread_;
  // Lives on thread_ and is deleted there.
  AlarmSpoolWatcher* watcher_;
};

}  // namespace korvel::host
