#pragma once

// A korvel-server started for one test on a free loopback port with its own
// database in a temporary folder, stopped (on a bounded wait) when the
// object goes away. The program's path comes from KORVEL_SERVER_BINARY.

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <stdexcept>

namespace korvel::app::testing {

class ServerProcess {
 public:
  explicit ServerProcess(const QStringList& extra = {}) {
    process_.setProgram(QStringLiteral(KORVEL_SERVER_BINARY));
    process_.setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                      QStringLiteral("--database"),
                                      dir_.filePath(QStringLiteral("server.sqlite"))} +
                          extra);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(10000)) {
      throw std::runtime_error("korvel-server did not start");
    }
    const QString line = QString::fromUtf8(process_.readLine()).trimmed();
    const QString prefix = QStringLiteral("korvel-server listening on ");
    if (!line.startsWith(prefix)) {
      throw std::runtime_error("unexpected first line: " + line.toStdString());
    }
    url_ = line.mid(prefix.size());
  }
  ~ServerProcess() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] const QString& url() const { return url_; }
  // The server's SQLite file, for tests that check what it stored.
  [[nodiscard]] QString databasePath() const {
    return dir_.filePath(QStringLiteral("server.sqlite"));
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QString url_;
};

}  // namespace korvel::app::testing
