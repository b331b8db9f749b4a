#include "alarm_spool_watcher.h"

#include <QProcess>
#include <chrono>

#include "korvel/host/alarm_mode.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host {

namespace {
std::int64_t nowMs() {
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

AlarmSpoolWatcher::AlarmSpoolWatcher(std::filesystem::path folder, QString executable,
                                     QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      executable_(std::move(executable)),
      watcher_(this),
      rescanTimer_(this) {
  rescanTimer_.setSingleShot(true);
  rescanTimer_.setInterval(kRescanDelayMs);
  connect(&rescanTimer_, &QTimer::timeout, this, &AlarmSpoolWatcher::rescan);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &AlarmSpoolWatcher::rescanSoon);
}

bool AlarmSpoolWatcher::start() {
  if (!platform::prepareSpoolFolder(folder_)) return false;
  if (!watcher_.addPath(QString::fromStdString(folder_.string()))) return false;
  rescan();
  return true;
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
  // Rescheduled, snoozed or cancelled alarms lose their old timer.
  std::erase_if(armed_, [&](const auto& item) { return !present.contains(item.first); });
  std::erase_if(fired_, [&](const Activation& item) { return !present.contains(item); });
  const std::int64_t now = nowMs();
  for (const auto& [activation, at] : present) {
    if (armed_.contains(activation) || fired_.contains(activation)) continue;
    // A start missed while no main instance ran is not made up, as on Windows.
    if (now - at > AlarmTiming::kMissedMs) continue;
    arm(activation, at);
  }
}

void AlarmSpoolWatcher::arm(const Activation& activation, std::int64_t atEpochMs) {
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  // Coarse timers were measured firing early; an alarm must never be early.
  timer->setTimerType(Qt::PreciseTimer);
  const std::int64_t wait =
      std::clamp<std::int64_t>(atEpochMs - kStartAheadMs - nowMs(), 0, kLongestWaitMs);
  timer->setInterval(static_cast<int>(wait));
  connect(timer.get(), &QTimer::timeout, this,
          [this, activation, atEpochMs] { fire(activation, atEpochMs); });
  timer->start();
  armed_[activation] = std::move(timer);
}

void AlarmSpoolWatcher::fire(const Activation& activation, std::int64_t atEpochMs) {
  // This runs inside the timer's own signal: let it go later.
  if (auto found = armed_.find(activation); found != armed_.end()) {
    found->second.release()->deleteLater();
    armed_.erase(found);
  }
  if (nowMs() < atEpochMs - kStartAheadMs) {
    // Woken before the start (or a long wait in steps): wait for the rest.
    arm(activation, atEpochMs);
    return;
  }
  fired_.insert(activation);
  QProcess::startDetached(
      executable_, {QStringLiteral("--korvel-alarm"), QString::fromStdString(activation.first),
                    QString::fromStdString(activation.second)});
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
