#pragma once

// The voice dialog's recorder: the default audio input written as 16 kHz
// mono 16-bit PCM into a WAV file, and the folder its recordings live in.
// The dialog holds an AudioRecorder; tests give it a fake.

#include <QDateTime>
#include <QIODevice>
#include <QString>
#include <memory>
#include <stdexcept>
#include <utility>

namespace korvel::app {

// A recording's file, held open from its creation: on Linux the recorder
// writes and the upload reads through this descriptor and never open the
// path again, so nothing put in its place later is read or written. On
// Windows (descriptor -1) the file is opened by its name, in the user's own
// %TEMP%.
class RecordingFile {
 public:
  // Takes ownership of `descriptor`.
  RecordingFile(QString path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
  ~RecordingFile();
  RecordingFile(RecordingFile&& other) noexcept
      : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  [[nodiscard]] const QString& path() const { return path_; }
  [[nodiscard]] int descriptor() const { return descriptor_; }
  // A read-only device over the whole file from its start, with a position
  // of its own (the writer's is left alone). Null when the file cannot be
  // read.
  [[nodiscard]] std::unique_ptr<QIODevice> reader() const;
  // Deletes the file, but only while its name is still this file.
  void remove() const;

 private:
  QString path_;
  int descriptor_ = -1;
};

// The recording folder is not this user's alone and cannot be made so
// (another user's, or not a folder): nothing is recorded into it. The
// message is the one the dialog shows.
class RecordingFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;

  // Whether recording may start: the audio input can be opened (on
  // platforms that ask the user, the microphone permission).
  [[nodiscard]] virtual bool hasPermission() = 0;
  // Writes the WAV file into `file` (new and empty) and starts writing
  // what the input delivers. Throws std::runtime_error when the file cannot
  // be written or the input cannot be opened; nothing is left running then.
  virtual void start(const RecordingFile& file) = 0;
  // Writes what is left, completes the file's header and closes it. Throws
  // std::runtime_error when the file could not be completed. Does nothing
  // when not recording.
  virtual void stop() = 0;
  [[nodiscard]] virtual bool recording() const = 0;
};

// The recorder on the platform's default audio input.
std::unique_ptr<AudioRecorder> createAudioRecorder();

// Where recordings live. On Linux a folder of this user's alone:
// "korvel_voice" in $XDG_RUNTIME_DIR when that is a private folder of this
// user's, else "korvel_voice-<uid>" in the temporary folder, which other
// users can write to. On Windows "korvel_voice" in the user's %TEMP%.
QString recordingFolder();
// Creates a new empty file in `folder`, named by a random UUID and ".wav".
// On Linux `folder` is created 0700 when missing, made 0700 when it is
// ours with other modes, and refused with RecordingFolderError when it is
// another user's or not a folder (a symbolic link included); the file is
// created 0600, never through a link or over an existing name. Throws
// std::runtime_error when the file cannot be made.
RecordingFile newRecording(const QString& folder);
// Deletes every file of this user's directly in `folder` last modified
// more than 24 hours before `now`: recordings left behind by a dialog that
// was interrupted. Folders, links, other users' files, a folder that is not
// ours and failures are left alone.
void sweepRecordings(const QString& folder, const QDateTime& now);

}  // namespace korvel::app
