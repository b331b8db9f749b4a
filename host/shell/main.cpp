// Process entry of the host: tells the start modes apart, then runs the main
// instance with its window and the application module.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLocale>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "alarm_process.h"
#include "background_sync_mode.h"
#include "host_shell.h"
#include "korvel/host/start_mode.h"
#include "main_instance.h"
#include "self_test.h"

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
  // One malloc arena for every thread. With one per thread, what the database
  // thread frees after reading the lists stays in its arena while the UI thread
  // grows the main one: 10,000 tasks peaked about 8 MB higher. The threads
  // allocate little at the same moment, so they barely contend for the lock.
  mallopt(M_ARENA_MAX, 1);
#endif
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() == 2 && arguments[1] == "--korvel-background-sync") {
    return korvel::host::runBackgroundSync(argc, argv);
  }
  const korvel::host::StartMode mode = korvel::host::parseStartMode(arguments);
  switch (mode.kind) {
    case korvel::host::StartMode::Kind::Alarm:
      return korvel::host::runAlarmProcess(argc, argv, mode);
    case korvel::host::StartMode::Kind::Startup:
    case korvel::host::StartMode::Kind::Normal:
      // A second start shows the running instance and ends.
      if (korvel::host::handOverToRunningInstance(arguments)) return 0;
      break;
  }

  // Qt's own texts follow the default locale; it must be set before the engine exists.
  QLocale::setDefault(QLocale(QLocale::Arabic));
  // Widgets for the tray menu and its warning.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Korvel"));
  QApplication::setOrganizationName(QStringLiteral("Korvel"));
  QApplication::setDesktopFileName(QStringLiteral("korvel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/korvel/korvel.svg")));

  korvel::host::HostShell shell(mode.kind);
  QString error;
  const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath("data");
  if (!shell.createMainWindow(dataDirectory, error)) {
    std::fprintf(stderr, "korvel: %s\n", qPrintable(error));
    return 1;
  }
  if (korvel::host::isSelfTest(arguments)) korvel::host::armSelfTest(*shell.window());
  shell.start();
  shell.startAlarmSpool();
  return QApplication::exec();
}
