#include "platform/audio_recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QUuid>
#include <stdexcept>

namespace korvel::app {

namespace {

using RecorderFactory = AudioRecorder* (*)();

// The recorder's library (korvel_audio) beside the application module in
// the program's data folder, loaded once and kept; null when it is missing.
RecorderFactory recorderFactory() {
  static const RecorderFactory factory = []() -> RecorderFactory {
    QLibrary library(QDir(QCoreApplication::applicationDirPath())
                         .filePath(QStringLiteral("data/Korvel/App/korvel_audio")));
    if (!library.load()) return nullptr;
    return reinterpret_cast<RecorderFactory>(library.resolve("korvel_create_audio_recorder"));
  }();
  return factory;
}

// Stands in when the recorder's library cannot be loaded: no input.
class MissingRecorder final : public AudioRecorder {
 public:
  bool hasPermission() override { return false; }
  void start(const QString&) override { throw std::runtime_error("no audio input"); }
  void stop() override {}
  [[nodiscard]] bool recording() const override { return false; }
};

}  // namespace

std::unique_ptr<AudioRecorder> createAudioRecorder() {
  if (const RecorderFactory factory = recorderFactory()) {
    if (AudioRecorder* recorder = factory()) return std::unique_ptr<AudioRecorder>(recorder);
  }
  return std::make_unique<MissingRecorder>();
}

QString recordingFolder() {
  return QDir(QDir::tempPath()).filePath(QStringLiteral("korvel_voice"));
}

QString newRecordingPath(const QString& folder) {
  if (!QDir().mkpath(folder)) {
    throw std::runtime_error("cannot create " + folder.toStdString());
  }
  return QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) +
                               QStringLiteral(".wav"));
}

void sweepRecordings(const QString& folder, const QDateTime& now) {
  const QDateTime limit = now.addSecs(-24 * 60 * 60);
  const QFileInfoList files =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
  for (const QFileInfo& file : files) {
    if (file.lastModified() < limit) QFile::remove(file.absoluteFilePath());
  }
}

}  // namespace korvel::app
