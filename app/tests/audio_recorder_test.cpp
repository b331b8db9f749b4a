// The recorder against a private PulseAudio server whose default input is a
// sine source, and the sweep of the recording folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <optional>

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
  const RecordingFile recording = newRecording(dir.filePath(QStringLiteral("korvel_voice")));
  const QString path = recording.path();

  const auto recorder = createAudioRecorder();
  ASSERT_TRUE(recorder->hasPermission()) << "the sine source is not the default input";
  recorder->start(recording);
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
  const RecordingFile notOpen(dir.filePath(QStringLiteral("clip.wav")), -1);
  const RecordingFile readOnly(dir.path(), ::open(QFile::encodeName(dir.path()).constData(),
                                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(readOnly.descriptor(), 0);
  for (const RecordingFile* file : {&notOpen, &readOnly}) {
    SCOPED_TRACE(file->descriptor());
    EXPECT_THROW(recorder->start(*file), std::runtime_error);
    EXPECT_FALSE(recorder->recording());
    EXPECT_NO_THROW(recorder->stop());
  }
  EXPECT_TRUE(QDir(dir.path()).exists());
  EXPECT_FALSE(QFile::exists(notOpen.path())) << "the recorder opened the path by its name";

  // The same recorder records after a failed start.
  const RecordingFile recording = newRecording(dir.path());
  recorder->start(recording);
  QTest::qWait(300);
  recorder->stop();
  QFile file(recording.path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray wav = file.readAll();
  ASSERT_GE(wav.size(), 44);
  EXPECT_EQ(le32(wav, 40), static_cast<quint32>(wav.size() - 44));
}

mode_t modeOf(const QString& path) {
  struct stat status {};
  return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                    : mode_t(-1);
}

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<QByteArray> value)
      : name_(name),
        previous_(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                  : std::nullopt) {
    set(value);
  }
  ~ScopedEnvironment() { set(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<QByteArray>& value) {
    if (value) {
      qputenv(name_, *value);
    } else {
      qunsetenv(name_);
    }
  }
  const char* name_;
  std::optional<QByteArray> previous_;
};

TEST(RecordingFolder, IsTheRuntimeFolderWhenItIsPrivateElseAFolderPerUserInTemp) {
  QTemporaryDir dir;
  const QString runtime = dir.filePath(QStringLiteral("run"));
  const QString open = dir.filePath(QStringLiteral("open"));
  ASSERT_TRUE(QDir().mkpath(runtime));
  ASSERT_TRUE(QDir().mkpath(open));
  ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
  const ScopedEnvironment temp("TMPDIR", dir.path().toUtf8());
  const QString perUser = dir.filePath(QStringLiteral("korvel_voice-%1").arg(::geteuid()));

  struct Case {
    const char* name;
    std::optional<QByteArray> runtime;
    QString expected;
  };
  const Case cases[] = {
      {"private runtime folder", runtime.toUtf8(), runtime + QStringLiteral("/korvel_voice")},
      {"unset", std::nullopt, perUser},
      {"empty", QByteArray(), perUser},
      {"open to others", open.toUtf8(), perUser},
      {"relative", QByteArray("run"), perUser},
      {"missing", dir.filePath(QStringLiteral("none")).toUtf8(), perUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnvironment variable("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(recordingFolder(), c.expected);
  }
}

TEST(RecordingFolder, NewFilesAreUuidNamedOwnerOnlyAndReadFromTheOpenFile) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("korvel_voice"));
  const RecordingFile first = newRecording(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(first.path()), 0600u);
  EXPECT_EQ(QFileInfo(first.path()).absolutePath(), QFileInfo(folder).absoluteFilePath());
  EXPECT_TRUE(first.path().endsWith(QStringLiteral(".wav")));
  EXPECT_EQ(QUuid::fromString(QFileInfo(first.path()).completeBaseName()).version(), QUuid::Random);
  EXPECT_EQ(::fcntl(first.descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A folder of ours that others may enter is closed to them.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  const RecordingFile second = newRecording(folder);
  EXPECT_NE(second.path(), first.path());
  EXPECT_EQ(modeOf(folder), 0700u);

  // Whatever takes the file's name later, the reader reads the recording
  // and removing it leaves the newcomer alone.
  ASSERT_EQ(::pwrite(first.descriptor(), "recorded", 8, 0), 8);
  const QString secret = dir.filePath(QStringLiteral("secret"));
  {
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("secret");
  }
  ASSERT_TRUE(QFile::remove(first.path()));
  ASSERT_TRUE(QFile::link(secret, first.path()));
  const std::unique_ptr<QIODevice> reader = first.reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->size(), 8);
  EXPECT_EQ(reader->readAll(), "recorded");
  // Its own position: a second pass from the start reads the same.
  ASSERT_TRUE(reader->seek(0));
  EXPECT_EQ(reader->read(4), "reco");
  first.remove();
  EXPECT_TRUE(QFileInfo(first.path()).isSymLink());
  EXPECT_TRUE(QFile::exists(secret));
  second.remove();
  EXPECT_FALSE(QFile::exists(second.path()));
}

TEST(RecordingFolder, ANameThatIsNotAFolderOfOursIsRefused) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(target));
  const QString link = dir.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(target, link));
  const QString file = dir.filePath(QStringLiteral("file"));
  {
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  }
  for (const QString& folder : {link, file, dir.filePath(QStringLiteral("missing/korvel_voice"))}) {
    SCOPED_TRACE(folder.toStdString());
    EXPECT_THROW(newRecording(folder), RecordingFolderError);
  }
  EXPECT_TRUE(QDir(target).isEmpty()) << "a recording went through the link";
}

TEST(RecordingFolder, TheSweepRemovesOnlyOurOldFilesAndFollowsNoLink) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("korvel_voice"));
  ASSERT_NO_THROW(newRecording(folder).remove());
  const QDateTime now = QDateTime::currentDateTime();
  const auto write = [&](const QString& path, qint64 ageSeconds) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
  };
  // Old, but outside the folder: reachable only through a link.
  const QString outside = dir.filePath(QStringLiteral("outside.wav"));
  write(outside, 3 * 24 * 3600);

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
  for (const Case& c : cases)
    write(QDir(folder).filePath(QString::fromLatin1(c.name)), c.ageSeconds);
  ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("old-folder")));
  const QString link = QDir(folder).filePath(QStringLiteral("link.wav"));
  ASSERT_TRUE(QFile::link(outside, link));
  // Another user's old file (root can hand one over).
  const QString foreign = QDir(folder).filePath(QStringLiteral("foreign.wav"));
  const bool root = ::geteuid() == 0;
  if (root) {
    write(foreign, 3 * 24 * 3600);
    ASSERT_EQ(::lchown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  }

  sweepRecordings(folder, now);
  for (const Case& c : cases) {
    EXPECT_EQ(QFile::exists(QDir(folder).filePath(QString::fromLatin1(c.name))), c.kept) << c.name;
  }
  EXPECT_TRUE(QDir(folder).exists(QStringLiteral("old-folder")));
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFile::exists(outside));
  if (root) {
    EXPECT_TRUE(QFile::exists(foreign));
  }

  // A link in the folder's place is not swept through.
  const QString linkedFolder = dir.filePath(QStringLiteral("linked"));
  ASSERT_TRUE(QFile::link(folder, linkedFolder));
  write(QDir(folder).filePath(QStringLiteral("old.wav")), 3 * 24 * 3600);
  sweepRecordings(linkedFolder, now);
  EXPECT_TRUE(QDir(folder).exists(QStringLiteral("old.wav")));
  // A missing folder is nothing to sweep.
  EXPECT_NO_THROW(sweepRecordings(dir.filePath(QStringLiteral("none")), now));
}

// A second local account made for the test and removed after it; it plays
// the other user on the machine. Needs root.
class OtherUser {
 public:
  OtherUser() {
    name_ = QStringLiteral("kvoice%1").arg(::getpid());
    // Tests running beside this one may hold the account files' lock for a
    // moment (useradd then fails); a few more tries.
    for (int attempt = 0; attempt < 20 && !created_; ++attempt) {
      if (attempt > 0) QThread::msleep(250);
      created_ = QProcess::execute(
                     QStringLiteral("useradd"),
                     {QStringLiteral("--no-create-home"), QStringLiteral("--no-user-group"),
                      QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), name_}) == 0;
    }
    if (!created_) return;
    if (const passwd* entry = ::getpwnam(name_.toUtf8().constData())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~OtherUser() {
    for (int attempt = 0; attempt < 20 && created_; ++attempt) {
      if (attempt > 0) QThread::msleep(250);
      created_ = QProcess::execute(QStringLiteral("userdel"), {name_}) != 0;
    }
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  [[nodiscard]] bool ready() const { return created_ && uid_ != 0; }

  // Runs a shell command as this user; its exit status.
  int run(const QString& command) const {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                   QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("sh"),
                   QStringLiteral("-c"), command});
    if (!process.waitForFinished(10000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

 private:
  QString name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

QString quoted(const QString& path) { return QLatin1Char('\'') + path + QLatin1Char('\''); }

TEST(RecordingFolder, AnotherUserCanNeitherTakeTheFolderNorReadARecording) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user account needs root";
  const OtherUser other;
  ASSERT_TRUE(other.ready()) << "useradd failed";
  // A temporary folder shared like /tmp: anyone may create, only owners remove.
  QTemporaryDir dir;
  const QString shared = dir.filePath(QStringLiteral("tmp"));
  ASSERT_TRUE(QDir().mkpath(shared));
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  const ScopedEnvironment temp("TMPDIR", shared.toUtf8());
  const ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
  const QString folder = recordingFolder();
  ASSERT_EQ(QFileInfo(folder).absolutePath(), shared);

  // The other user is there first: a folder open to all, then a link to a
  // folder of theirs, each with a link inside where a recording could go.
  const QString theirs = dir.filePath(QStringLiteral("tmp/theirs"));
  const QString secret = dir.filePath(QStringLiteral("tmp/theirs/secret"));
  ASSERT_EQ(other.run(QStringLiteral("mkdir -m 0777 %1 && echo secret > %2")
                          .arg(quoted(theirs), quoted(secret))),
            0);
  struct Case {
    const char* name;
    QString plant;
  };
  const Case cases[] = {
      {"folder open to all", QStringLiteral("mkdir -m 0777 %1 && ln -s %2 %1/planted.wav")
                                 .arg(quoted(folder), quoted(secret))},
      {"link to their folder", QStringLiteral("ln -s %1 %2").arg(quoted(theirs), quoted(folder))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(other.run(c.plant), 0);
    try {
      newRecording(folder);
      ADD_FAILURE() << "a recording was made in the other user's folder";
    } catch (const RecordingFolderError& error) {
      EXPECT_TRUE(QString::fromUtf8(error.what()).contains(folder)) << error.what();
    }
    sweepRecordings(folder, QDateTime::currentDateTime().addDays(30));
    EXPECT_EQ(QDir(theirs).entryList(QDir::Files), QStringList{QStringLiteral("secret")});
    EXPECT_EQ(other.run(QStringLiteral("rm -rf %1").arg(quoted(folder))), 0);
  }

  // Our own folder and recording are closed to them; a file left open to
  // all beside it shows they could read one.
  const RecordingFile recording = newRecording(folder);
  ASSERT_EQ(::pwrite(recording.descriptor(), "voice", 5, 0), 5);
  const QString open = dir.filePath(QStringLiteral("tmp/open"));
  {
    QFile file(open);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("open");
  }
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0644), 0);
  EXPECT_EQ(other.run(QStringLiteral("cat %1 >/dev/null").arg(quoted(open))), 0);
  EXPECT_NE(other.run(QStringLiteral("cat %1 >/dev/null").arg(quoted(recording.path()))), 0);
  EXPECT_NE(other.run(QStringLiteral("ls %1 >/dev/null").arg(quoted(folder))), 0);
  EXPECT_NE(other.run(QStringLiteral("rm -rf %1").arg(quoted(folder))), 0);
  EXPECT_TRUE(QFile::exists(recording.path()));
  recording.remove();
}

}  // namespace
}  // namespace korvel::app
