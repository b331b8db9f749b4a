#pragma once

// The default audio input recorded into a WAV file (16 kHz mono 16-bit PCM)
// through winmm's waveIn functions, without Qt. The input fills a few
// buffers in turn; a worker thread appends each filled buffer to the file and
// hands it back to the input.

#include <memory>
#include <string>

namespace korvel::app::win32 {

class WaveInRecorder {
 public:
  WaveInRecorder();
  // A recording still running is stopped and its file completed.
  ~WaveInRecorder();
  WaveInRecorder(const WaveInRecorder&) = delete;
  WaveInRecorder& operator=(const WaveInRecorder&) = delete;

  // Whether the system has an audio input at all.
  [[nodiscard]] static bool inputAvailable();

  // Creates the WAV file at `path` and starts recording into it. Throws
  // std::runtime_error when already recording, or when the file or the input
  // cannot be opened; then nothing is left running and the file is gone.
  void start(const std::wstring& path);
  // Writes what the input has delivered, completes the file's header and
  // closes it. Throws std::runtime_error when the file could not be
  // completed. Does nothing when not recording.
  void stop();
  [[nodiscard]] bool recording() const { return capture_ != nullptr; }

 private:
  class Capture;
  std::unique_ptr<Capture> capture_;
};

}  // namespace korvel::app::win32
