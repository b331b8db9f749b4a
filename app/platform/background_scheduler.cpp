#include "platform/background_scheduler.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <stdexcept>

#include <qcoro/qcoroprocess.h>

namespace korvel::app {

namespace {

constexpr int kSystemctlLimitMs = 10000;
const char* const kService = "korvel-sync.service";
const char* const kTimer = "korvel-sync.timer";

// One argument of an ExecStart line: quoted, with the characters that
// systemd reads specially inside quotes escaped.
std::string execWord(const QString& text) {
  std::string word = "\"";
  for (const char c : text.toStdString()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("the program path cannot be written into a unit file");
    }
    if (c == '\\' || c == '"') word += '\\';
    if (c == '%') word += '%';  // a specifier otherwise
    if (c == '$') word += '$';  // an environment variable otherwise
    word += c;
  }
  return word + "\"";
}

// The program of an ExecStart line. systemd refuses a program name with
// quotes or backslashes even when escaped, and takes "$$" literally there;
// such a path runs through /bin/sh as an argument, where escapes hold.
std::string execProgram(const QString& executable) {
  const std::string word = execWord(executable);
  const std::string path = executable.toStdString();
  if (path.find_first_of("'\"\\$") == std::string::npos) return word;
  return "/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" " + word;
}

// `systemctl --user` with the blank-separated `words`, given up after a time
// limit; true when it ran and succeeded. (The words come as one text: GCC 12
// mishandles braced lists inside coroutines.)
QCoro::Task<bool> runSystemctl(QString program, QString words) {
  QStringList arguments = words.split(QLatin1Char(' '));
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardOutputFile(QProcess::nullDevice());
  arguments.prepend(QStringLiteral("--user"));
  if (!co_await qCoro(process).start(program, arguments)) co_return false;
  if (!co_await qCoro(process).waitForFinished(kSystemctlLimitMs)) {
    process.kill();
    process.waitForFinished(1000);
    co_return false;
  }
  co_return process.exitStatus() == QProcess::NormalExit&& process.exitCode() == 0;
}

void writeUnit(const QString& path, const std::string& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
}

}  // namespace

SystemdUnits backgroundSyncUnits(const QString& executable) {
  SystemdUnits units;
  units.service =
      "[Unit]\n"
      "Description=Korvel background sync\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=" +
      execProgram(executable) + " --korvel-background-sync\n";
  units.timer =
      "[Unit]\n"
      "Description=Korvel background sync every 15 minutes\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=*:0/15\n"
      "Persistent=true\n"
      "Unit=korvel-sync.service\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n";
  return units;
}

QString systemdUserFolder() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return base + "/systemd/user";
}

QCoro::Task<void> configureBackgroundSync(bool enabled, QString executable, QString systemctl) {
  const QDir folder(systemdUserFolder());
  const QString service = folder.filePath(kService);
  const QString timer = folder.filePath(kTimer);
  // Nothing to withdraw: no program is started (every start of a signed-out
  // profile comes here before its home screen).
  if (!enabled && !QFile::exists(timer) && !QFile::exists(service)) co_return;
  // No user manager (a bare shell, a container): nothing to schedule with.
  if (!co_await runSystemctl(systemctl, QStringLiteral("show-environment"))) co_return;
  if (enabled) {
    const SystemdUnits units = backgroundSyncUnits(executable);
    if (!QDir().mkpath(folder.path())) {
      throw std::runtime_error("cannot create " + folder.path().toStdString());
    }
    writeUnit(service, units.service);
    writeUnit(timer, units.timer);
    co_await runSystemctl(systemctl, QStringLiteral("daemon-reload"));
    co_await runSystemctl(systemctl, QStringLiteral("enable --now ") + kTimer);
  } else {
    co_await runSystemctl(systemctl, QStringLiteral("disable --now ") + kTimer);
    QFile::remove(timer);
    QFile::remove(service);
    co_await runSystemctl(systemctl, QStringLiteral("daemon-reload"));
  }
}

}  // namespace korvel::app
