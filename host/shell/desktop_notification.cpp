#include "desktop_notification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace korvel::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The notification is put up before the dialog counts as shown; a service
// started on demand gets this long to answer.
constexpr int kNotifyTimeoutMs = 3000;
// Taking it down must not hold up the end of the alarm.
constexpr int kCloseTimeoutMs = 500;

// A D-Bus address value: bytes outside the always-allowed set as %xx.
QByteArray escapeAddressValue(const QByteArray& value) {
  QByteArray escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z') || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' ||
        c == '*') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += QByteArray::number(byte, 16).rightJustified(2, '0');
    }
  }
  return escaped;
}

}  // namespace

std::optional<QByteArray> derivedSessionBusAddress(const QByteArray& givenAddress,
                                                   const QByteArray& runtimeDirectory) {
  if (!givenAddress.isEmpty() || !runtimeDirectory.startsWith('/')) return std::nullopt;
  const QByteArray socket = runtimeDirectory + "/bus";
  struct stat status {};
  if (::lstat(socket.constData(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return "unix:path=" + escapeAddressValue(socket);
}

bool knowSessionBus() {
  const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!given.isEmpty()) return true;
  const auto derived = derivedSessionBusAddress(given, qgetenv("XDG_RUNTIME_DIR"));
  if (!derived) return false;
  qputenv("DBUS_SESSION_BUS_ADDRESS", *derived);
  return true;
}

AlarmNotification::AlarmNotification(QDBusConnection bus) : bus_(std::move(bus)) {}

AlarmNotification::~AlarmNotification() { disconnectSignals(); }

bool AlarmNotification::open(const QString& title) {
  if (!bus_.isConnected()) return false;
  // Listening before the notification exists: no answer can slip past.
  listening_ = true;
  const bool connected =
      bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                   SLOT(actionInvoked(uint, QString))) &&
      bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                   SLOT(notificationClosed(uint, uint)));
  if (!connected) {
    disconnectSignals();
    return false;
  }
  // The body is marked up where the service says so: the title must then
  // read as text.
  const QDBusMessage capabilities =
      bus_.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                               QStringLiteral("GetCapabilities")),
                QDBus::Block, kNotifyTimeoutMs);
  if (capabilities.type() != QDBusMessage::ReplyMessage) {
    disconnectSignals();
    return false;
  }
  const bool markup =
      !capabilities.arguments().isEmpty() &&
      capabilities.arguments().front().toStringList().contains(QStringLiteral("body-markup"));

  QDBusMessage notify =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  const QStringList actions{
      QString::fromLatin1(kStopAction),     QString::fromUtf8(AlarmDialog::kStop),
      QString::fromLatin1(kSnoozeAction),   QString::fromUtf8(AlarmDialog::kSnooze),
      QString::fromLatin1(kOpenTaskAction), QString::fromUtf8(AlarmDialog::kOpenTask)};
  const QVariantMap hints{
      {QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(2))},
      {QStringLiteral("desktop-entry"), QStringLiteral("korvel")},
      {QStringLiteral("category"), QStringLiteral("x-korvel.alarm")},
      // The alarm rings itself until answered.
      {QStringLiteral("suppress-sound"), true},
  };
  notify << QString::fromUtf8(AlarmDialog::kWindowTitle) << uint{0} << QStringLiteral("korvel")
         << QString::fromUtf8(AlarmDialog::kInstruction) << (markup ? title.toHtmlEscaped() : title)
         << actions
         << hints
         // Never expires: the alarm takes it down when it ends.
         << 0;
  const QDBusMessage reply = bus_.call(notify, QDBus::Block, kNotifyTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      reply.arguments().front().toUInt() == 0) {
    disconnectSignals();
    return false;
  }
  id_ = reply.arguments().front().toUInt();
  return true;
}

void AlarmNotification::close() {
  disconnectSignals();
  if (id_ == 0) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("CloseNotification"));
  call << id_;
  id_ = 0;
  (void)bus_.call(call, QDBus::Block, kCloseTimeoutMs);
}

void AlarmNotification::actionInvoked(uint id, const QString& action) {
  if (id == 0 || id != id_) return;
  AlarmAnswer answer;
  if (action == QLatin1String(kStopAction)) {
    answer = AlarmAnswer::Stop;
  } else if (action == QLatin1String(kSnoozeAction)) {
    answer = AlarmAnswer::Snooze;
  } else if (action == QLatin1String(kOpenTaskAction)) {
    answer = AlarmAnswer::OpenTask;
  } else {
    // Not one of ours (a click on the body where the service calls it
    // "default"): the alarm stays up.
    return;
  }
  disconnectSignals();
  Q_EMIT answered(answer);
}

void AlarmNotification::notificationClosed(uint id, uint /*reason*/) {
  if (id == 0 || id != id_) return;
  disconnectSignals();
  // Gone already: nothing left to take down.
  id_ = 0;
  // Expired, cleared by the user, or closed by the service: an answer can
  // no longer come.
  Q_EMIT withdrawn();
}

void AlarmNotification::disconnectSignals() {
  if (!listening_) return;
  listening_ = false;
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(uint, uint)));
}

}  // namespace korvel::host
