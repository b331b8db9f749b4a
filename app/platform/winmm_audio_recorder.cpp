// The recorder on Windows, in the library of its own that the application
// loads when a recording is first asked for (see audio_recorder.cpp): the
// default audio input through winmm (platform/win32/wave_in_recorder.h).
#include <QDir>
#include <QString>
#include <stdexcept>

#include "platform/audio_recorder.h"
#include "platform/win32/wave_in_recorder.h"

namespace korvel::app {

namespace {

class WinmmAudioRecorder final : public AudioRecorder {
 public:
  // Windows asks a desktop program for no permission: an input that exists
  // is one it may open.
  bool hasPermission() override { return win32::WaveInRecorder::inputAvailable(); }

  // %TEMP% is the user's own: the file is written by its name.
  void start(const RecordingFile& file) override {
    recorder_.start(QDir::toNativeSeparators(file.path()).toStdWString());
  }

  void stop() override { recorder_.stop(); }

  bool recording() const override { return recorder_.recording(); }

 private:
  win32::WaveInRecorder recorder_;
};

}  // namespace

}  // namespace korvel::app

// The entry point `createAudioRecorder` looks up; the caller owns the result.
extern "C" Q_DECL_EXPORT korvel::app::AudioRecorder* korvel_create_audio_recorder() {
  return new korvel::app::WinmmAudioRecorder();
}
