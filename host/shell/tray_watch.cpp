#include "tray_watch.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdint>

namespace korvel::host {

namespace {
bool watcherRegistered(const QDBusConnection& bus) {
  return bus.isConnected() && bus.interface() != nullptr &&
         bus.interface()->isServiceRegistered(QString::fromLatin1(TrayWatch::kWatcherService));
}

// The X11 events after which the tray selection may have changed hands: a
// window destroyed (the tray manager's among them) and a client message (a
// new manager's announcement on the root window).
class DisplayEvents final : public QAbstractNativeEventFilter {
 public:
  // Event codes of the X protocol.
  static constexpr int kDestroyNotify = 17;
  static constexpr int kClientMessage = 33;

  explicit DisplayEvents(std::function<void()> changed) : changed_(std::move(changed)) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    // An X event starts with its code; the top bit marks one sent by a client.
    const int kind = *static_cast<const std::uint8_t*>(message) & 0x7f;
    if (kind == kDestroyNotify || kind == kClientMessage) changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

constexpr std::chrono::milliseconds kSettle{100};
}  // namespace

TrayWatch::TrayWatch(QObject* parent) : QObject(parent) {
  setUpGrace(kGrace);
  // Qt takes the StatusNotifier way when the watcher is there the first time
  // it looks, and keeps to it; the same test tells which host to follow.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (watcherRegistered(bus)) {
    watchBus(bus);
  } else {
    watchDisplay();
  }
}

TrayWatch::TrayWatch(const QDBusConnection& bus, std::chrono::milliseconds grace, QObject* parent)
    : QObject(parent) {
  setUpGrace(grace);
  watchBus(bus);
}

TrayWatch::~TrayWatch() {
  if (displayEvents_) QCoreApplication::instance()->removeNativeEventFilter(displayEvents_.get());
}

void TrayWatch::setUpGrace(std::chrono::milliseconds grace) {
  grace_.setSingleShot(true);
  // Never before the period is over: a coarse timer may fire 5% early.
  grace_.setTimerType(Qt::PreciseTimer);
  grace_.setInterval(grace);
  QObject::connect(&grace_, &QTimer::timeout, this, &TrayWatch::stayedAway);
}

void TrayWatch::watchBus(const QDBusConnection& bus) {
  probe_ = [bus] { return watcherRegistered(bus); };
  if (bus.isConnected()) {
    // Registration, loss and a new owner all count: a watcher that took over
    // from another one has no icons either.
    auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(kWatcherService), bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this] { recheck(true); });
  }
  available_ = probe_();
}

void TrayWatch::watchDisplay() {
  // Qt's own answer, which asks the display for the selection's owner.
  probe_ = &QSystemTrayIcon::isSystemTrayAvailable;
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettle);
    // Qt docks its icon again with a new tray manager by itself; only the
    // tray's coming and going matter here.
    QObject::connect(&settle_, &QTimer::timeout, this, [this] { recheck(false); });
    displayEvents_ = std::make_unique<DisplayEvents>([this] {
      if (!settle_.isActive()) settle_.start();
    });
    QCoreApplication::instance()->installNativeEventFilter(displayEvents_.get());
  }
  available_ = probe_();
}

void TrayWatch::recheck(bool newHost) {
  if (probe_()) {
    grace_.stop();
    const bool back = !available_;
    available_ = true;
    if (back || newHost) emit appeared();
  } else if (available_) {
    available_ = false;
    grace_.start();
    emit disappeared();
  }
}

}  // namespace korvel::host
