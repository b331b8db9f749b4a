#include "platform/win32/wave_in_recorder.h"

#include <windows.h>
// mmsystem.h needs windows.h first.
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include "platform/wav_format.h"
#include "platform/win32/wav_writer.h"

namespace korvel::app::win32 {

namespace {

// Four buffers of 100 ms each: the input keeps filling one while the worker
// writes another.
constexpr std::size_t kBufferCount = 4;
constexpr std::size_t kBufferBytes = wav::kSampleRate * wav::kBytesPerFrame / 10;
// How long stopping waits for the input to hand back its buffers.
constexpr ULONGLONG kReturnMilliseconds = 2000;

[[noreturn]] void failInput(const char* what, MMRESULT result) {
  throw std::runtime_error(std::string(what) + " (error " + std::to_string(result) + ")");
}

// The input thread sets the flag while this one may be reading it.
bool isDone(const WAVEHDR& header) {
  return (*static_cast<const volatile DWORD*>(&header.dwFlags) & WHDR_DONE) != 0;
}

}  // namespace

// One recording: the open file, the open input with its buffers, and the
// worker that moves filled buffers into the file. Created on the heap and
// never moved: the input holds the buffers' addresses.
class WaveInRecorder::Capture {
 public:
  // Throws std::runtime_error, leaving no file and nothing running.
  explicit Capture(const std::wstring& path) {
    writer_.open(path);
    try {
      open();
    } catch (...) {
      halt();
      writer_.discard();
      throw;
    }
  }
  ~Capture() { halt(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void finish() {
    halt();
    writer_.finish();
  }

 private:
  void open() {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) throw std::runtime_error("cannot open the audio input");
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = wav::kChannels;
    format.nSamplesPerSec = wav::kSampleRate;
    format.wBitsPerSample = 8 * wav::kBytesPerSample;
    format.nBlockAlign = static_cast<WORD>(wav::kBytesPerFrame);
    format.nAvgBytesPerSec = static_cast<DWORD>(wav::kSampleRate * wav::kBytesPerFrame);
    HWAVEIN input = nullptr;
    MMRESULT result = waveInOpen(&input, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(event_),
                                 0, CALLBACK_EVENT);
    if (result != MMSYSERR_NOERROR) failInput("cannot open the audio input", result);
    input_ = input;
    for (std::size_t i = 0; i < kBufferCount; ++i) {
      WAVEHDR& header = headers_[i];
      header = WAVEHDR{};
      header.lpData = buffers_[i].data();
      header.dwBufferLength = static_cast<DWORD>(kBufferBytes);
      result = waveInPrepareHeader(input_, &header, sizeof header);
      if (result != MMSYSERR_NOERROR) failInput("cannot prepare the audio input", result);
      ++prepared_;
      result = waveInAddBuffer(input_, &header, sizeof header);
      if (result != MMSYSERR_NOERROR) failInput("cannot prepare the audio input", result);
      queue_.push_back(i);
    }
    worker_ = std::thread([this] { run(); });
    result = waveInStart(input_);
    if (result != MMSYSERR_NOERROR) failInput("cannot start the audio input", result);
  }

  // The worker: woken by the input whenever it has filled a buffer.
  void run() {
    for (;;) {
      WaitForSingleObject(event_, INFINITE);
      if (stopping_.load()) return;
      collect(true);
    }
  }

  // Appends the filled buffers at the front of the queue to the file, in the
  // order the input filled them; `requeue` hands each back to the input.
  void collect(bool requeue) {
    while (!queue_.empty() && isDone(headers_[queue_.front()])) {
      const std::size_t index = queue_.front();
      queue_.pop_front();
      WAVEHDR& header = headers_[index];
      writer_.append(header.lpData, std::min(header.dwBytesRecorded, header.dwBufferLength));
      if (!requeue) continue;
      header.dwBytesRecorded = 0;
      // A buffer the input does not take back is left out; the recording
      // goes on with the others.
      if (waveInAddBuffer(input_, &header, sizeof header) == MMSYSERR_NOERROR) {
        queue_.push_back(index);
      }
    }
  }

  // Stops the worker, then the input, writing what it still held, and closes
  // the input. Safe to call again and after a partial open.
  void halt() {
    if (worker_.joinable()) {
      stopping_.store(true);
      SetEvent(event_);
      worker_.join();
    }
    if (input_ != nullptr) {
      // Every queued buffer comes back marked done, with what it holds.
      waveInReset(input_);
      const ULONGLONG deadline = GetTickCount64() + kReturnMilliseconds;
      while (std::any_of(queue_.begin(), queue_.end(),
                         [this](std::size_t i) { return !isDone(headers_[i]); }) &&
             GetTickCount64() < deadline) {
        WaitForSingleObject(event_, 10);
      }
      collect(false);
      for (std::size_t i = 0; i < prepared_; ++i) {
        waveInUnprepareHeader(input_, &headers_[i], sizeof headers_[i]);
      }
      prepared_ = 0;
      queue_.clear();
      waveInClose(input_);
      input_ = nullptr;
    }
    if (event_ != nullptr) {
      CloseHandle(event_);
      event_ = nullptr;
    }
  }

  WavWriter writer_;
  HANDLE event_ = nullptr;
  HWAVEIN input_ = nullptr;
  std::array<std::array<char, kBufferBytes>, kBufferCount> buffers_{};
  std::array<WAVEHDR, kBufferCount> headers_{};
  std::size_t prepared_ = 0;
  std::deque<std::size_t> queue_;  // buffers with the input, oldest first
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

WaveInRecorder::WaveInRecorder() = default;

WaveInRecorder::~WaveInRecorder() {
  try {
    stop();
  } catch (const std::exception&) {
    // The file stays as far as it was written; nobody is left to tell.
  }
}

bool WaveInRecorder::inputAvailable() { return waveInGetNumDevs() > 0; }

void WaveInRecorder::start(const std::wstring& path) {
  if (capture_) throw std::runtime_error("the recorder is already running");
  if (!inputAvailable()) throw std::runtime_error("no audio input");
  capture_ = std::make_unique<Capture>(path);
}

void WaveInRecorder::stop() {
  if (!capture_) return;
  const std::unique_ptr<Capture> capture = std::move(capture_);
  capture->finish();
}

}  // namespace korvel::app::win32
