#include "alarm_spool_watcher.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "korvel/host/alarm_mode.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host {

namespace {
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// QTimer takes an int; far alarms are re-armed on the way.
constexpr std::int64_t kLongestWaitMs = 86400000;
// An alarm process needs a few hundred milliseconds to load and connect to
// the display, so it starts this much ahead of the time and waits for it
// itself (never showing early). It stays below the second before the time
// from which an alarm process accepts its start.
constexpr std::int64_t kStartAheadMs = 900;
static_assert(kStartAheadMs < AlarmTiming::kTooEarlyMs);
// How long a change of the folder may wait for the ones that follow it.
constexpr int kRescanDelayMs = 200;
}  // namespace

WallClockWatch::WallClockWatch(std::function<void()> changed) : changed_(std::move(changed)) {}

WallClockWatch::~WallClockWatch() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool WallClockWatch::start() {
  if (fd_ >= 0) return true;
  fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd_ < 0) return false;
  if (!arm()) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
  return true;
}

// Armed at a time that never comes: the timer only ever ends by a change.
bool WallClockWatch::arm() {
  itimerspec far{};
  far.it_value.tv_sec = std::numeric_limits<std::int32_t>::max();
  return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

void WallClockWatch::readable() {
  std::uint64_t expirations = 0;
  const ssize_t size = ::read(fd_, &expirations, sizeof expirations);
  if (size < 0 && errno == EAGAIN) return;
  // ECANCELED: the clock was set. The timer is armed again either way, so
  // that the next change is seen too.
  (void)arm();
  changed_();
}

AlarmSpoolWatcher::AlarmSpoolWatcher(std::filesystem::path folder, QString executable,
                                     QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      executable_(std::move(executable)),
      wallClock_(systemNowMs),
      watcher_(this),
      clockWatch_([this] { wallClockChanged(); }),
      rescanTimer_(this),
      alarmTimer_(this) {
  rescanTimer_.setSingleShot(true);
  rescanTimer_.setInterval(kRescanDelayMs);
  connect(&rescanTimer_, &QTimer::timeout, this, &AlarmSpoolWatcher::rescan);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &AlarmSpoolWatcher::rescanSoon);
  alarmTimer_.setSingleShot(true);
  // Coarse timers were measured firing early; an alarm must never be early.
  alarmTimer_.setTimerType(Qt::PreciseTimer);
  connect(&alarmTimer_, &QTimer::timeout, this, &AlarmSpoolWatcher::fireDue);
}

bool AlarmSpoolWatcher::start() {
  if (!platform::prepareSpoolFolder(folder_)) return false;
  if (!watcher_.addPath(QString::fromStdString(folder_.string()))) return false;
  // Without it alarms still ring, late after a clock change or a sleep.
  if (!clockWatch_.start()) qWarning("alarm spool: wall clock changes cannot be watched");
  rescan();
  return true;
}

std::int64_t AlarmSpoolWatcher::nowMs() const { return wallClock_(); }

void AlarmSpoolWatcher::wallClockChanged() {
  // The plan stays; only the waits are measured again. A time that passed
  // meanwhile fires at once, and the alarm process judges how late it is.
  armNext();
}

void AlarmSpoolWatcher::rescanSoon() {
  // Left running while it runs: the changes meanwhile wait for the same scan.
  if (!rescanTimer_.isActive()) rescanTimer_.start();
}

void AlarmSpoolWatcher::rescan() {
  std::map<Activation, std::int64_t> present;
  for (const auto& entry : platform::readSpool(folder_)) {
    present.emplace(Activation{entry.reminderId, entry.generation}, entry.atEpochMs);
  }
  // Rescheduled, snoozed or cancelled alarms leave the plan.
  std::erase_if(armed_, [&](const auto& item) { return !present.contains(item.first); });
  std::erase_if(fired_, [&](const Activation& item) { return !present.contains(item); });
  const std::int64_t now = nowMs();
  for (const auto& [activation, at] : present) {
    if (armed_.contains(activation) || fired_.contains(activation)) continue;
    // A start missed while no main instance ran is not made up, as on Windows.
    if (now - at > AlarmTiming::kMissedMs) continue;
    armed_.emplace(activation, at);
  }
  armNext();
}

// One timer for the earliest start of all armed alarms (a timer each cost
// about a kilobyte, a megabyte for a thousand alarms).
void AlarmSpoolWatcher::armNext() {
  if (armed_.empty()) {
    alarmTimer_.stop();
    return;
  }
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const auto& item : armed_) earliest = std::min(earliest, item.second);
  const std::int64_t wait =
      std::clamp<std::int64_t>(earliest - kStartAheadMs - nowMs(), 0, kLongestWaitMs);
  alarmTimer_.start(static_cast<int>(wait));
}

void AlarmSpoolWatcher::fireDue() {
  // Woken before a start (or a long wait in steps): the rest waits for the
  // next round.
  const std::int64_t now = nowMs();
  std::vector<Activation> due;
  for (const auto& [activation, at] : armed_) {
    if (now >= at - kStartAheadMs) due.push_back(activation);
  }
  for (const Activation& activation : due) {
    armed_.erase(activation);
    fired_.insert(activation);
    QProcess::startDetached(
        executable_, {QStringLiteral("--korvel-alarm"), QString::fromStdString(activation.first),
                      QString::fromStdString(activation.second)});
  }
  armNext();
}

AlarmSpoolThread::AlarmSpoolThread(std::filesystem::path folder, QString executable)
    : watcher_(new AlarmSpoolWatcher(std::move(folder), std::move(executable))) {
  thread_.setObjectName(QStringLiteral("alarm spool"));
  watcher_->moveToThread(&thread_);
}

AlarmSpoolThread::~AlarmSpoolThread() { stop(); }

bool AlarmSpoolThread::start() {
  thread_.start();
  bool started = false;
  QMetaObject::invokeMethod(
      watcher_, [this, &started] { started = watcher_->start(); }, Qt::BlockingQueuedConnection);
  if (!started) stop();
  return started;
}

void AlarmSpoolThread::stop() {
  if (watcher_ != nullptr && thread_.isRunning()) {
    QMetaObject::invokeMethod(
        watcher_, [watcher = watcher_] { delete watcher; }, Qt::BlockingQueuedConnection);
  } else {
    delete watcher_;
  }
  watcher_ = nullptr;
  thread_.quit();
  thread_.wait();
}

}  // namespace korvel::host
