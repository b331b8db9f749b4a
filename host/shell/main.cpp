// Process entry of the host: tells the start modes apart, then runs the main
// instance with its window and the application module.
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLocale>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "background_sync_mode.h"
#include "host_shell.h"
#include "korvel/host/platform/process_clock.h"
#include "korvel/host/start_mode.h"

namespace {

constexpr int kSelfTestTimeoutMs = 30000;

// --self-test: a normal start that reports the time to the first frame and ends.
void armSelfTest(QQuickWindow& window) {
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [] {
        const auto elapsed = korvel::host::platform::timeSinceProcessStart();
        std::printf("korvel self-test: first frame %lld ms after process start\n",
                    elapsed ? static_cast<long long>(elapsed->count()) : -1LL);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
  QTimer::singleShot(kSelfTestTimeoutMs, &window, [] {
    std::fprintf(stderr, "korvel self-test: no frame within %d ms\n", kSelfTestTimeoutMs);
    QCoreApplication::exit(1);
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() == 2 && arguments[1] == "--korvel-background-sync") {
    return korvel::host::runBackgroundSync(argc, argv);
  }
  const korvel::host::StartMode mode = korvel::host::parseStartMode(arguments);
  switch (mode.kind) {
    case korvel::host::StartMode::Kind::Alarm:
      // Alarm presentation is not available yet: the process ends at once.
      return 0;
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
  if (arguments.size() == 2 && arguments[1] == "--self-test") armSelfTest(*shell.window());
  shell.window()->show();
  return QGuiApplication::exec();
}
