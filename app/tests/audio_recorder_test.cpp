// The recorder against a private PulseAudio server whose default input is a
// sine source, and the sweep of the recording folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>

#include "platform/audio_recorder.h"

namespace korvel::app {
namespace {

// pulseaudio on a socket in a temporary folder, with a 440 Hz sine source
// as the default input and nothing else; stopped on a bounded wait.
class PrivatePulseAudio {
 public:
  PrivatePulseAudio() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
      error_ = "pulseaudio is not installed (scripts/install-deps.sh test installs it)";
      return;
    }
    const QString socket = dir_.filePath(QStringLiteral("native"));
    QFile config(dir_.filePath(QStringLiteral("default.pa")));
    if (!config.open(QIODevice::WriteOnly)) {
      error_ = "cannot write the PulseAudio configuration";
      return;
    }
    // The socket comes last: once it exists, the source is the default.
    config.write(("load-module module-sine-source source_name=sine rate=16000 frequency=440\n"
                  "set-default-source sine\n"
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                  socket + "\n")
                     .toUtf8());
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) {
      environment.insert(QString::fromLatin1(name), dir_.path());
    }
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program,
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                    QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-level=error"),
                    QStringLiteral("-F"), config.fileName()});
    if (!process_.waitForStarted(10000) ||
        !QTest::qWaitFor([&] { return QFile::exists(socket); }, 10000)) {
      error_ = "pulseaudio did not start";
      return;
    }
    // Qt's audio backend connects through libpulse, which reads these.
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    qputenv("PULSE_RUNTIME_PATH", dir_.path().toUtf8());
  }
  ~PrivatePulseAudio() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  std::string error_;
};

// One server for the whole program: Qt's audio backend connects once per
// process and does not follow a server that was replaced.
class PulseAudioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server = std::make_unique<PrivatePulseAudio>(); }
  void TearDown() override { server.reset(); }
  static inline std::unique_ptr<PrivatePulseAudio> server;
};
[[maybe_unused]] auto* const pulseEnvironment =
    ::testing::AddGlobalTestEnvironment(new PulseAudioEnvironment);

const std::string& pulseError() { return PulseAudioEnvironment::server->error(); }

quint32 le32(const QByteArray& bytes, int at) {
  return qFromLittleEndian<quint32>(bytes.constData() + at);
}
quint16 le16(const QByteArray& bytes, int at) {
  return qFromLittleEndian<quint16>(bytes.constData() + at);
}

// Whether a library whose file name contains `name` is mapped into this process.
bool mapped(const QByteArray& name) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

// Qt Multimedia and the sound libraries come with the first recorder, not
// with the application.
TEST(AudioRecorder, QtMultimediaIsLoadedWithTheFirstRecorder) {
  ASSERT_EQ(pulseError(), "");
  EXPECT_FALSE(mapped("libQt6Multimedia"));
  const auto recorder = createAudioRecorder();
  EXPECT_TRUE(mapped("libQt6Multimedia"));
  EXPECT_TRUE(recorder->hasPermission());
}

TEST(AudioRecorder, RecordsTheInputAsSixteenKilohertzMonoPcmWav) {
  ASSERT_EQ(pulseError(), "");
  QTemporaryDir dir;
  const QString path = newRecordingPath(dir.filePath(QStringLiteral("korvel_voice")));

  const auto recorder = createAudioRecorder();
  ASSERT_TRUE(recorder->hasPermission()) << "the sine source is not the default input";
  recorder->start(path);
  EXPECT_TRUE(recorder->recording());
  QTest::qWait(1200);
  recorder->stop();
  EXPECT_FALSE(recorder->recording());

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray wav = file.readAll();
  ASSERT_GE(wav.size(), 44);
  EXPECT_EQ(wav.left(4), "RIFF");
  EXPECT_EQ(le32(wav, 4), static_cast<quint32>(wav.size() - 8));
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1u);  // PCM
  EXPECT_EQ(le16(wav, 22), 1u);  // channels
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(le32(wav, 28), 32000u);
  EXPECT_EQ(le16(wav, 32), 2u);
  EXPECT_EQ(le16(wav, 34), 16u);
  EXPECT_EQ(wav.mid(36, 4), "data");
  const quint32 dataBytes = le32(wav, 40);
  EXPECT_EQ(dataBytes, static_cast<quint32>(wav.size() - 44));
  // About a second of audio, some of it lost to start-up.
  EXPECT_GE(dataBytes, 16000u) << "less than half a second recorded";
  EXPECT_LE(dataBytes, 3u * 32000u);

  // The sine's samples swing well away from zero.
  int loudest = 0;
  for (qsizetype at = 44; at + 1 < wav.size(); at += 2) {
    loudest = std::max(loudest, std::abs(int(qFromLittleEndian<qint16>(wav.constData() + at))));
  }
  EXPECT_GT(loudest, 1000) << "the recording is silence";
}

TEST(AudioRecorder, AFileThatCannotBeWrittenFailsTheStartAndLeavesNothingRunning) {
  ASSERT_EQ(pulseError(), "");
  const auto recorder = createAudioRecorder();
  QTemporaryDir dir;
  EXPECT_THROW(recorder->start(dir.filePath(QStringLiteral("missing/clip.wav"))),
               std::runtime_error);
  EXPECT_THROW(recorder->start(dir.path()), std::runtime_error);
  EXPECT_TRUE(QDir(dir.path()).exists());
  EXPECT_FALSE(recorder->recording());
  EXPECT_NO_THROW(recorder->stop());

  // The same recorder records after a failed start.
  const QString path = dir.filePath(QStringLiteral("clip.wav"));
  recorder->start(path);
  QTest::qWait(300);
  recorder->stop();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray wav = file.readAll();
  ASSERT_GE(wav.size(), 44);
  EXPECT_EQ(le32(wav, 40), static_cast<quint32>(wav.size() - 44));
}

TEST(RecordingFolder, NewPathsAreUuidNamesInTheFolderAndTheSweepRemovesOnlyOldFiles) {
  EXPECT_EQ(recordingFolder(), QDir(QDir::tempPath()).filePath(QStringLiteral("korvel_voice")));

  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("a/korvel_voice"));
  const QString first = newRecordingPath(folder);
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(folder).absoluteFilePath());
  EXPECT_TRUE(first.endsWith(QStringLiteral(".wav")));
  EXPECT_EQ(QUuid::fromString(QFileInfo(first).completeBaseName()).version(), QUuid::Random);
  EXPECT_NE(newRecordingPath(folder), first);

  const QDateTime now = QDateTime::currentDateTime();
  struct Case {
    const char* name;
    qint64 ageSeconds;
    bool kept;
  };
  const Case cases[] = {
      {"old.wav", 24 * 3600 + 60, false},
      {"old-other.txt", 3 * 24 * 3600, false},
      {"day.wav", 24 * 3600 - 60, true},
      {"new.wav", 5, true},
  };
  for (const Case& c : cases) {
    QFile file(QDir(folder).filePath(QString::fromLatin1(c.name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setFileTime(now.addSecs(-c.ageSeconds), QFileDevice::FileModificationTime));
  }
  ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("old-folder")));
  sweepRecordings(folder, now);
  for (const Case& c : cases) {
    EXPECT_EQ(QFile::exists(QDir(folder).filePath(QString::fromLatin1(c.name))), c.kept) << c.name;
  }
  EXPECT_TRUE(QDir(folder).exists(QStringLiteral("old-folder")));
  // A missing folder is nothing to sweep.
  EXPECT_NO_THROW(sweepRecordings(dir.filePath(QStringLiteral("none")), now));
}

}  // namespace
}  // namespace korvel::app
