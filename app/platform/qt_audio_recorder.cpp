// The recorder on the platform's default audio input, in a library of its
// own that the application loads when a recording is first asked for:
// Qt Multimedia and the sound libraries behind it stay out of a process
// that never records.
#include <fcntl.h>
#include <unistd.h>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFile>
#include <QMediaDevices>

#include <memory>
#include <stdexcept>

#include "platform/audio_recorder.h"
#include "platform/wav_format.h"

namespace korvel::app {

namespace {

constexpr int kSampleRate = static_cast<int>(wav::kSampleRate);
constexpr int kChannels = wav::kChannels;
constexpr int kBytesPerSample = wav::kBytesPerSample;
constexpr qint64 kHeaderBytes = wav::kHeaderBytes;
constexpr qint64 kMaxDataBytes = wav::kMaxDataBytes;

QByteArray wavHeader(quint32 dataBytes) {
  const auto header = wav::header(dataBytes);
  return QByteArray(reinterpret_cast<const char*>(header.data()), kHeaderBytes);
}

// Reads the input as it delivers (the source's pull mode) and appends
// whole samples to the file; the header is written with the final length
// when recording stops.
class QtAudioRecorder final : public AudioRecorder {
 public:
  ~QtAudioRecorder() override {
    if (source_) source_->stop();
  }

  bool hasPermission() override { return !QMediaDevices::defaultAudioInput().isNull(); }

  void start(const RecordingFile& recording) override {
    if (source_) throw std::runtime_error("the recorder is already running");
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) throw std::runtime_error("no audio input");
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(kChannels);
    format.setSampleFormat(QAudioFormat::Int16);

    // A descriptor of our own on the file already open: the path is not
    // opened again.
    const int descriptor =
        recording.descriptor() < 0 ? -1 : ::fcntl(recording.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) throw std::runtime_error("the recording's file is not open");
    if (!file_.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      ::close(descriptor);
      throw std::runtime_error("cannot write the recording: " + file_.errorString().toStdString());
    }
    // Flushed at once: a descriptor that takes no writes fails the start.
    if (!file_.seek(0) || file_.write(wavHeader(0)) != kHeaderBytes || !file_.flush()) {
      const std::string reason = file_.errorString().toStdString();
      file_.close();
      throw std::runtime_error("cannot write the recording: " + reason);
    }
    dataBytes_ = 0;
    pending_.clear();
    failed_ = false;
    source_ = std::make_unique<QAudioSource>(device, format);
    input_ = source_->start();
    if (input_ == nullptr || source_->error() != QAudio::NoError) {
      abandon();
      throw std::runtime_error("cannot open the audio input");
    }
    QObject::connect(input_, &QIODevice::readyRead, input_, [this] { drain(); });
  }

  void stop() override {
    if (!source_) return;
    drain();
    source_->stop();
    source_.reset();
    input_ = nullptr;
    const bool written = !failed_ && file_.seek(0) &&
                         file_.write(wavHeader(static_cast<quint32>(dataBytes_))) == kHeaderBytes &&
                         file_.flush();
    file_.close();
    if (!written) throw std::runtime_error("cannot complete the recording");
  }

  bool recording() const override { return source_ != nullptr; }

 private:
  void drain() {
    if (input_ == nullptr) return;
    pending_ += input_->readAll();
    // Only whole samples reach the file; a split one waits for its rest.
    const qint64 whole = pending_.size() - pending_.size() % (kChannels * kBytesPerSample);
    if (whole == 0 || failed_) return;
    if (dataBytes_ + whole > kMaxDataBytes || file_.write(pending_.constData(), whole) != whole) {
      failed_ = true;
      return;
    }
    dataBytes_ += whole;
    pending_.remove(0, whole);
  }

  // Undoes a start whose input failed; the caller deletes the file.
  void abandon() {
    if (source_) source_->stop();
    source_.reset();
    input_ = nullptr;
    file_.close();
  }

  std::unique_ptr<QAudioSource> source_;
  QIODevice* input_ = nullptr;  // owned by source_
  QFile file_;
  QByteArray pending_;
  qint64 dataBytes_ = 0;
  bool failed_ = false;
};

}  // namespace

}  // namespace korvel::app

// The entry point `createAudioRecorder` looks up; the caller owns the result.
extern "C" Q_DECL_EXPORT korvel::app::AudioRecorder* korvel_create_audio_recorder() {
  return new korvel::app::QtAudioRecorder();
}
