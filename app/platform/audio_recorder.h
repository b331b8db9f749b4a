#pragma once

// The voice dialog's recorder: the default audio input written as 16 kHz
// mono 16-bit PCM into a WAV file, and the folder its recordings live in.
// The dialog holds an AudioRecorder; tests give it a fake.

#include <QDateTime>
#include <QString>
#include <memory>

namespace korvel::app {

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;

  // Whether recording may start: the audio input can be opened (on
  // platforms that ask the user, the microphone permission).
  [[nodiscard]] virtual bool hasPermission() = 0;
  // Creates the WAV file at `path` and starts writing what the input
  // delivers. Throws std::runtime_error when the file or the input cannot
  // be opened; nothing is left running then.
  virtual void start(const QString& path) = 0;
  // Writes what is left, completes the file's header and closes it. Throws
  // std::runtime_error when the file could not be completed. Does nothing
  // when not recording.
  virtual void stop() = 0;
  [[nodiscard]] virtual bool recording() const = 0;
};

// The recorder on the platform's default audio input.
std::unique_ptr<AudioRecorder> createAudioRecorder();

// "korvel_voice" under the temporary directory.
QString recordingFolder();
// Creates `folder` with its parents when missing and returns a new file
// name in it: a random UUID and ".wav". Throws std::runtime_error when the
// folder cannot be made.
QString newRecordingPath(const QString& folder);
// Deletes every file directly in `folder` last modified more than 24 hours
// before `now`: recordings left behind by a dialog that was interrupted.
// Folders and failures are left alone.
void sweepRecordings(const QString& folder, const QDateTime& now);

}  // namespace korvel::app
