// The floor of the memory benchmark: a bare Qt Quick Controls window (the
// Material style, as the application uses) with a list of 10,000 rows, a
// title and a date each, held in a plain list model. Prints
// its peak resident memory once the list has been on screen for a while:
//   bare_list [rows]
// Run it with the same renderer and display as the program it is compared to.

#include <QAbstractListModel>
#include <QDate>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class Rows : public QAbstractListModel {
 public:
  explicit Rows(int count) {
    const QLocale arabic(QLocale::Arabic);
    const QDate start(2026, 1, 1);
    rows_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      rows_.push_back({QStringLiteral("مراجعة تقرير المشروع رقم %1").arg(i),
                       arabic.toString(start.addDays(i % 365), QLocale::ShortFormat)});
    }
  }
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    return role == Qt::UserRole ? row.title : row.date;
  }
  QHash<int, QByteArray> roleNames() const override {
    return {{Qt::UserRole, "title"}, {Qt::UserRole + 1, "date"}};
  }

 private:
  struct Row {
    QString title;
    QString date;
  };
  std::vector<Row> rows_;
};

const char* const kWindow = R"(
import QtQuick
import QtQuick.Controls.Material
ApplicationWindow {
    required property var rows
    width: 1280
    height: 800
    visible: true
    ListView {
        anchors.fill: parent
        model: rows
        delegate: Column {
            required property string title
            required property string date
            width: ListView.view.width
            padding: 12
            Label { text: title; font.pixelSize: 15 }
            Label { text: date; font.pixelSize: 13; color: "#607D8B" }
        }
    }
}
)";

// Peak resident memory of this process in kB (VmHWM).
long peakKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  Rows rows(count);
  QQmlApplicationEngine engine;
  engine.setInitialProperties({{QStringLiteral("rows"), QVariant::fromValue<QObject*>(&rows)}});
  engine.loadData(kWindow);
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [] {
        // Measured a while after the first frame, like the application.
        QTimer::singleShot(3000, [] {
          std::printf("peak %ld kB\n", peakKb());
          std::fflush(stdout);
          QCoreApplication::exit(0);
        });
      },
      Qt::SingleShotConnection);
  return QGuiApplication::exec();
}
