#include "platform/audio_recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QUuid>
#include <optional>
#include <stdexcept>
#include <utility>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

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
  void start(const RecordingFile&) override { throw std::runtime_error("no audio input"); }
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

#ifdef Q_OS_WIN

RecordingFile::~RecordingFile() = default;

std::unique_ptr<QIODevice> RecordingFile::reader() const {
  auto file = std::make_unique<QFile>(path_);
  if (!file->open(QIODevice::ReadOnly)) return nullptr;
  return file;
}

void RecordingFile::remove() const { QFile::remove(path_); }

// %TEMP% is the user's own on Windows.
QString recordingFolder() {
  return QDir(QDir::tempPath()).filePath(QStringLiteral("korvel_voice"));
}

RecordingFile newRecording(const QString& folder) {
  if (!QDir().mkpath(folder)) {
    throw std::runtime_error("cannot create " + folder.toStdString());
  }
  return RecordingFile(QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                             QStringLiteral(".wav")),
                       -1);
}

void sweepRecordings(const QString& folder, const QDateTime& now) {
  const QDateTime limit = now.addSecs(-24 * 60 * 60);
  const QFileInfoList files =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
  for (const QFileInfo& file : files) {
    if (file.lastModified() < limit) QFile::remove(file.absoluteFilePath());
  }
}

#else

namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int value) : value_(value) {}
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }
  Descriptor(Descriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return value_; }

 private:
  int value_;
};

// Reads a file through a descriptor of its own with pread, so its position
// is its own and not the writer's.
class DescriptorReader final : public QIODevice {
 public:
  explicit DescriptorReader(int descriptor) : descriptor_(descriptor) {}
  ~DescriptorReader() override { close(); }

  bool isSequential() const override { return false; }
  qint64 size() const override {
    struct stat status {};
    return ::fstat(descriptor_.get(), &status) == 0 ? qint64(status.st_size) : 0;
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    for (;;) {
      const ssize_t got = ::pread(descriptor_.get(), data, size_t(maxSize), off_t(pos()));
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  Descriptor descriptor_;
};

[[noreturn]] void refuseFolder(const QString& folder, const QString& why) {
  throw RecordingFolderError(
      QStringLiteral("لن يُسجَّل صوت: مجلد التسجيلات %1 %2.").arg(folder, why).toStdString());
}

// Opens `folder`, creating it 0700 when missing, and makes sure it is a
// folder of this user's that no one else may enter. The checks are made on
// the opened folder, so a name swapped after them changes nothing.
Descriptor openPrivateFolder(const QString& folder) {
  const QByteArray name = QFile::encodeName(folder);
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    refuseFolder(folder, QStringLiteral("لا يمكن إنشاؤه"));
  }
  Descriptor opened(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    // ELOOP or ENOTDIR: a link or a file took the name.
    refuseFolder(folder, QStringLiteral("ليس مجلدًا"));
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    refuseFolder(folder, QStringLiteral("لا يمكن فحصه"));
  }
  if (status.st_uid != ::geteuid()) refuseFolder(folder, QStringLiteral("يملكه مستخدم آخر"));
  if ((status.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) {
    refuseFolder(folder, QStringLiteral("يطّلع عليه غيرك ولا يمكن تقييده"));
  }
  return opened;
}

// $XDG_RUNTIME_DIR as the user session sets it up: an absolute folder of
// this user's that no one else may enter.
std::optional<QString> privateRuntimeFolder() {
  const QByteArray value = qgetenv("XDG_RUNTIME_DIR");
  if (value.isEmpty() || !value.startsWith('/')) return std::nullopt;
  struct stat status {};
  if (::stat(value.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return QFile::decodeName(value);
}

}  // namespace

RecordingFile::~RecordingFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::unique_ptr<QIODevice> RecordingFile::reader() const {
  struct stat status {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    return nullptr;
  }
  const int own = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto device = std::make_unique<DescriptorReader>(own);
  if (!device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return nullptr;
  return device;
}

void RecordingFile::remove() const {
  struct stat named {};
  struct stat held {};
  const QByteArray name = QFile::encodeName(path_);
  if (descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0 &&
      ::lstat(name.constData(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    ::unlink(name.constData());
  }
}

QString recordingFolder() {
  if (const std::optional<QString> runtime = privateRuntimeFolder()) {
    return QDir(*runtime).filePath(QStringLiteral("korvel_voice"));
  }
  // The temporary folder is shared: a name per user, so that no user can
  // take another's by creating it first.
  return QDir(QDir::tempPath())
      .filePath(QStringLiteral("korvel_voice-%1").arg(static_cast<qulonglong>(::geteuid())));
}

RecordingFile newRecording(const QString& folder) {
  const Descriptor opened = openPrivateFolder(folder);
  const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".wav");
  const int descriptor =
      ::openat(opened.get(), QFile::encodeName(name).constData(),
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (descriptor < 0) {
    throw std::runtime_error("cannot create a recording in " + folder.toStdString() + ": " +
                             std::strerror(errno));
  }
  return RecordingFile(QDir(folder).filePath(name), descriptor);
}

void sweepRecordings(const QString& folder, const QDateTime& now) {
  const qint64 limit = now.addSecs(-24 * 60 * 60).toMSecsSinceEpoch();
  Descriptor opened(::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) return;
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0 || status.st_uid != ::geteuid()) return;
  // The listing gets a descriptor of its own; ours stays for the *at calls.
  const int listed = ::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* const entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    struct stat file {};
    if (::fstatat(opened.get(), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const qint64 modified =
        qint64(file.st_mtim.tv_sec) * 1000 + qint64(file.st_mtim.tv_nsec / 1'000'000);
    if (S_ISREG(file.st_mode) && file.st_uid == ::geteuid() && modified < limit) {
      ::unlinkat(opened.get(), entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

#endif

}  // namespace korvel::app
