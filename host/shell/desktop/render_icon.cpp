// Build tool: renders the SVG application icon as PNG files of the sizes the
// icon theme wants, through Qt's SVG image plugin.
//   korvel-render-icon <icon.svg> <output folder> <size>...
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: korvel-render-icon <icon.svg> <folder> <size>...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = QString::fromLocal8Bit(argv[i]).toInt();
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    const QString folder =
        QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("%1x%1/apps").arg(size));
    if (image.isNull() || !QDir().mkpath(folder) ||
        !image.save(QDir(folder).filePath(QStringLiteral("korvel.png")))) {
      std::fprintf(stderr, "korvel-render-icon: %s at %d: %s\n", argv[1], size,
                   qPrintable(reader.errorString()));
      return 1;
    }
  }
  return 0;
}
