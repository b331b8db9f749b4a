#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <optional>

#include "alarm_presentation.h"

namespace korvel::host {

// The session bus address for a process started without one (a systemd
// user service has XDG_RUNTIME_DIR but often no DBUS_SESSION_BUS_ADDRESS):
// the user's bus socket in the runtime folder. Nothing when the address is
// already given, or the folder is not an absolute path, or no socket of
// this user is there.
std::optional<QByteArray> derivedSessionBusAddress(const QByteArray& givenAddress,
                                                   const QByteArray& runtimeDirectory);

// Sets DBUS_SESSION_BUS_ADDRESS from the runtime folder where it is missing,
// before the session bus is first used. True when a session bus is known.
bool knowSessionBus();

// The alarm as a critical desktop notification (org.freedesktop.Notifications)
// with the dialog's texts and its three answers as actions: where the dialog
// cannot be shown (no display) or kept above other windows (Wayland).
class AlarmNotification final : public AlarmSurface {
  Q_OBJECT

 public:
  // Action keys of the three answers.
  static constexpr const char* kStopAction = "stop";
  static constexpr const char* kSnoozeAction = "snooze";
  static constexpr const char* kOpenTaskAction = "open-task";

  explicit AlarmNotification(QDBusConnection bus);
  ~AlarmNotification() override;

  // False when no notification service answers.
  bool open(const QString& title) override;
  void close() override;

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  void disconnectSignals();

  QDBusConnection bus_;
  uint id_ = 0;
  bool listening_ = false;
};

}  // namespace korvel::host
