#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QAbstractNativeEventFilter;

namespace korvel::host {

// Follows the host of the notification area after the icon was added. Qt
// looks for a tray once, when the icon is made, but a panel or shell restart
// takes the icon away, and the host that comes back knows nothing of it.
// On Linux the host is the StatusNotifier watcher on the session bus when one
// was there at the start (Qt then shows the icon through it for the rest of
// the run), else the owner of the display's XEmbed tray selection.
class TrayWatch : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
  // Long enough for a panel to restart, short enough that the user is not
  // left looking for the window.
  static constexpr std::chrono::milliseconds kGrace{5000};

  // The tray Qt uses in this session, on the session bus or the display.
  explicit TrayWatch(QObject* parent = nullptr);
  // The StatusNotifier watcher on `bus`.
  TrayWatch(const QDBusConnection& bus, std::chrono::milliseconds grace, QObject* parent = nullptr);
  ~TrayWatch() override;

  // Whether a tray could show the icon at the last change.
  [[nodiscard]] bool available() const { return available_; }

 signals:
  // A tray host came, came back or took over: the icon must be added again.
  void appeared();
  // The tray host went away, and the icon with it.
  void disappeared();
  // No tray host came back within the grace period after one went away.
  void stayedAway();

 private:
  void setUpGrace(std::chrono::milliseconds grace);
  void watchBus(const QDBusConnection& bus);
  void watchDisplay();
  // `newHost`: the host is another one even if a tray was there before.
  void recheck(bool newHost);

  std::function<bool()> probe_;
  bool available_ = false;
  QTimer grace_;
  // X11 events come in bursts; one look after they settled is enough, and
  // it comes after Qt has seen them too.
  QTimer settle_;
  std::unique_ptr<QAbstractNativeEventFilter> displayEvents_;
};

}  // namespace korvel::host
