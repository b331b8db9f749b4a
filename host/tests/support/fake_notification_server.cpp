// A stand-in desktop notification service on the session bus, for the alarm
// tests: it owns org.freedesktop.Notifications, prints every call it gets as
// one JSON line on its standard output ("ready" once the name is owned), and
// answers each notification as told on its command line:
//   fake_notification_server action:<key> [markup]  - the user picks an action
//   fake_notification_server close:<reason> [markup] - the notification closes
//   fake_notification_server none [markup]           - nothing happens
// "markup" adds "body-markup" to the capabilities.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

void print(const QJsonObject& line) {
  std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

class Server : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  Server(QString reply, bool markup) : reply_(std::move(reply)), markup_(markup) {}

 public Q_SLOTS:
  QStringList GetCapabilities() {
    print({{"call", "GetCapabilities"}});
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    if (markup_) capabilities << QStringLiteral("body-markup");
    return capabilities;
  }

  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
  }

  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout) {
    const uint id = ++last_;
    const QVariant urgency = hints.value(QStringLiteral("urgency"));
    print({{"call", "Notify"},
           {"id", static_cast<qint64>(id)},
           {"app_name", appName},
           {"replaces_id", static_cast<qint64>(replacesId)},
           {"app_icon", appIcon},
           {"summary", summary},
           {"body", body},
           {"actions", QJsonArray::fromStringList(actions)},
           // The urgency's D-Bus type matters: a byte, never an integer.
           {"urgency_is_byte", urgency.metaType().id() == QMetaType::UChar},
           {"urgency", urgency.toInt()},
           {"expire_timeout", expireTimeout}});
    QTimer::singleShot(100, this, [this, id] { answer(id); });
    return id;
  }

  void CloseNotification(uint id) {
    print({{"call", "CloseNotification"}, {"id", static_cast<qint64>(id)}});
    emitSignal(QStringLiteral("NotificationClosed"), {id, uint{3}});
  }

 private:
  void answer(uint id) {
    if (reply_.startsWith(QLatin1String("action:"))) {
      emitSignal(QStringLiteral("ActionInvoked"), {id, reply_.mid(7)});
    } else if (reply_.startsWith(QLatin1String("close:"))) {
      emitSignal(QStringLiteral("NotificationClosed"), {id, reply_.mid(6).toUInt()});
    }
  }

  static void emitSignal(const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, name);
    signal.setArguments(arguments);
    QDBusConnection::sessionBus().send(signal);
  }

  QString reply_;
  bool markup_;
  uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr, "usage: %s action:<key>|close:<reason>|none [markup]\n", argv[0]);
    return 2;
  }
  Server server(arguments.at(1), arguments.size() > 2 && arguments.at(2) == "markup");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(kPath, &server, QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "cannot own the notification service: %s\n",
                 qPrintable(bus.lastError().message()));
    return 1;
  }
  print({{"call", "ready"}});
  return QCoreApplication::exec();
}

#include "fake_notification_server.moc"
