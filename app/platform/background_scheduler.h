#pragma once

// Background sync on Linux: a systemd user service and timer that run
// `korvel --korvel-background-sync` every 15 minutes while an account is
// signed in. Where no user manager answers, nothing is written or started.

#include <QString>
#include <string>

#include <qcoro/qcorotask.h>

namespace korvel::app {

struct SystemdUnits {
  std::string service;  // "korvel-sync.service"
  std::string timer;    // "korvel-sync.timer"
};

// The two unit files for the host program at `executable` (an absolute
// path). Throws std::invalid_argument for a path that a unit file cannot
// carry (a line break or a control character).
[[nodiscard]] SystemdUnits backgroundSyncUnits(const QString& executable);

// The folder of the user's own units: $XDG_CONFIG_HOME/systemd/user, or
// ~/.config/systemd/user.
[[nodiscard]] QString systemdUserFolder();

// Enabled: writes both units and enables the timer; disabled: disables the
// timer and removes both. Runs `systemctl` (the program may be replaced for
// tests) with "--user" and gives up on each call after a few seconds.
// Does nothing when no user manager answers.
QCoro::Task<void> configureBackgroundSync(bool enabled, QString executable,
                                          QString systemctl = QStringLiteral("systemctl"));

}  // namespace korvel::app
