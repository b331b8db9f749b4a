// Process entry of the host: tells the start modes apart, then runs the main
// instance with its window and the application module.
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <cstdio>
#include <string>
#include <vector>

#include "alarm_process.h"
#include "host_shell.h"
#include "korvel/host/start_mode.h"
#include "self_test.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const korvel::host::StartMode mode = korvel::host::parseStartMode(arguments);
  switch (mode.kind) {
    case korvel::host::StartMode::Kind::Alarm:
      return korvel::host::runAlarmProcess(argc, argv, mode);
    case korvel::host::StartMode::Kind::Startup:
      // Starting hidden in the tray is not available yet: the process ends at once.
      return 0;
    case korvel::host::StartMode::Kind::Normal:
      break;
  }

  // Qt's own texts follow the default locale; it must be set before the engine exists.
  QLocale::setDefault(QLocale(QLocale::Arabic));
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Korvel"));
  QGuiApplication::setOrganizationName(QStringLiteral("Korvel"));

  korvel::host::HostShell shell;
  QString error;
  const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath("data");
  if (!shell.createMainWindow(dataDirectory, error)) {
    std::fprintf(stderr, "korvel: %s\n", qPrintable(error));
    return 1;
  }
  if (korvel::host::isSelfTest(arguments)) korvel::host::armSelfTest(*shell.window());
  shell.window()->show();
  shell.startAlarmSpool();
  return QGuiApplication::exec();
}
