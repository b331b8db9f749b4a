// Process entry of the host: tells the start modes apart, then runs the main
// instance with its window and the application module. On Windows the
// program is a GUI program whose entry reads its own command line.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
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
#include "korvel/host/host_error.h"
#include "korvel/host/start_mode.h"
#include "main_instance.h"
#include "qt_translations.h"
#include "self_test.h"
#ifdef _WIN32
#include <objbase.h>
#include <windows.h>

#include "windows/process_entry.h"
#endif

namespace korvel::host {
namespace {

// Windows has no SVG image reader among Qt's own plugins: its icon is the
// program's own icon file.
#ifdef _WIN32
const char* const kWindowIcon = ":/korvel/korvel.ico";
#else
const char* const kWindowIcon = ":/korvel/korvel.svg";
#endif

// The fonts the screens name, where the installation put them beside the
// program (Windows); elsewhere the system provides them.
void loadBundledFonts() {
  const QDir folder(QDir(QCoreApplication::applicationDirPath()).filePath("fonts"));
  bool latin = false;
  for (const QString& name : folder.entryList({QStringLiteral("*.ttf")}, QDir::Files)) {
    const int id = QFontDatabase::addApplicationFont(folder.filePath(name));
    if (id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Noto Sans")))
      latin = true;
  }
  // The screens' Arabic face has no Latin letters: the Latin face of the same
  // family takes them, instead of whatever the system falls back to.
  if (latin)
    QFont::insertSubstitution(QStringLiteral("Noto Sans Arabic"), QStringLiteral("Noto Sans"));
}

// The main instance, once no other process is to take over the start.
int runMainInstance(int& argc, char** argv, const std::vector<std::string>& arguments,
                    StartMode::Kind kind) {
  // Qt's own texts follow the default locale; it must be set before the engine exists.
  QLocale::setDefault(QLocale(QLocale::Arabic));
  // Widgets for the tray menu and its warning.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Korvel"));
  QApplication::setOrganizationName(QStringLiteral("Korvel"));
  QApplication::setDesktopFileName(QStringLiteral("korvel"));
  QApplication::setWindowIcon(QIcon(QString::fromUtf8(kWindowIcon)));
  loadQtTranslations(application, qtTranslationFolders());
  loadBundledFonts();

  HostShell shell(kind);
  QString error;
  const QString dataDirectory = QDir(QCoreApplication::applicationDirPath()).filePath("data");
  if (!shell.createMainWindow(dataDirectory, error)) {
    std::fprintf(stderr, "korvel: %s\n", qPrintable(error));
    return 1;
  }
  if (isSelfTest(arguments)) armSelfTest(*shell.window());
  shell.start();
  shell.startAlarmSpool();
  return QApplication::exec();
}

}  // namespace
}  // namespace korvel::host

#ifdef _WIN32

// An alarm start comes first and never touches the single-instance mutex;
// a second start hands over before anything of Qt exists; only then does
// the process take a console for its output and start Qt.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace korvel::host;
  std::vector<std::string> arguments = windows::commandLineArguments();
  std::vector<char*> argv = windows::argumentPointers(arguments);
  int argc = static_cast<int>(arguments.size());
  const StartMode mode = parseStartMode(arguments);
  if (mode.kind == StartMode::Kind::Alarm) return runAlarmProcess(argc, argv.data(), mode);
  if (handOverToRunningInstance(arguments)) return 0;
  windows::attachParentConsole();
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int status = runMainInstance(argc, argv.data(), arguments, mode.kind);
  CoUninitialize();
  return status;
}

#else

int main(int argc, char* argv[]) {
  using namespace korvel::host;
#ifdef __GLIBC__
  // One malloc arena for every thread. With one per thread, what the database
  // thread frees after reading the lists stays in its arena while the UI thread
  // grows the main one: 10,000 tasks peaked about 8 MB higher. The threads
  // allocate little at the same moment, so they barely contend for the lock.
  mallopt(M_ARENA_MAX, 1);
#endif
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() == 2 && arguments[1] == "--korvel-background-sync") {
    return runBackgroundSync(argc, argv);
  }
  const StartMode mode = parseStartMode(arguments);
  if (mode.kind == StartMode::Kind::Alarm) return runAlarmProcess(argc, argv, mode);
  // A second start shows the running instance and ends.
  try {
    if (handOverToRunningInstance(arguments)) return 0;
  } catch (const HostError& error) {
    std::fprintf(stderr, "korvel: cannot start: %s\n", error.what());
    return 1;
  }
  return runMainInstance(argc, argv, arguments, mode.kind);
}

#endif
