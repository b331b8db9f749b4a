// The floor of the start-up benchmarks: a bare Qt Quick Controls window with
// one text and one busy indicator. Prints the time from process start to its
// first drawn frame and ends.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "korvel/host/platform/process_clock.h"

int main(int argc, char* argv[]) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\n"
      "ApplicationWindow { width: 1280; height: 720; visible: true; title: \"Bare\"\n"
      "  Text { anchors.centerIn: parent; text: \"Korvel\" }\n"
      "  BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: true }\n"
      "}\n",
      QUrl());
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    std::fprintf(stderr, "bare window: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [] {
        const auto elapsed = korvel::host::platform::timeSinceProcessStart();
        std::printf("first frame %lld ms\n",
                    elapsed ? static_cast<long long>(elapsed->count()) : -1LL);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
  QTimer::singleShot(30000, [] { QCoreApplication::exit(1); });
  return QGuiApplication::exec();
}
