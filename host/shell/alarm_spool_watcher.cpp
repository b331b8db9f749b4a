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
// How long a change of the folder may wait for the ones that follow it.
constexpr int kRescanDelayMs = 200;
}  // namespace

AlarmSpoolWatcher::AlarmSpoolWatcher(std::filesystem::path folder, QString executable,
                                     QObject* parent)
    : QObject(parent), folder_(std::move(folder)), executable_(std::move(executable)) {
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
  const std::int64_t wait = std::clamp<std::int64_t>(atEpochMs - nowMs(), 0, kLongestWaitMs);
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
  if (nowMs() < atEpochMs) {
    // Woken before the time (or a long wait in steps): wait for the rest.
    arm(activation, atEpochMs);
    return;
  }
  fired_.insert(activation);
  QProcess::startDetached(
      executable_, {QStringLiteral("--korvel-alarm"), QString::fromStdString(activation.first),
                    QString::fromStdString(activation.second)});
}

}  // namespace korvel::host
