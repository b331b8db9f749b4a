// The waveIn recorder under Wine: with no audio input at all, and against a
// PulseAudio server whose default input is a 440 Hz sine (see CMakeLists.txt
// for how each suite is run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/win32/wave_in_recorder.h"

namespace korvel::app::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// A randomly named folder under the system's temporary one, removed with its contents when the
// object goes. Copying is deleted because two owners would each remove the same folder.
class TemporaryFolder {
 public:
  TemporaryFolder()
      : path_(fs::temp_directory_path() /
              ("korvel-wave-in-" + std::to_string(std::random_device()()))) {
    fs::create_directories(path_);
  }
  ~TemporaryFolder() {
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string contents(const fs::path& path) {
  // Binary mode matters on Windows, where text mode would turn CR LF pairs in the samples into LF
  // and change the length.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads `size` bytes, at most four, as a little-endian number, starting from the last and most
// significant one: 80 3E 00 00 gives 0x3E80, or 16000. Reading past the end throws through at().
std::uint32_t le(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  }
  return value;
}

TEST(NoAudioInput, RecordingIsRefusedAndNoFileIsLeft) {
  ASSERT_FALSE(WaveInRecorder::inputAvailable())
      << "this suite runs with Wine's audio drivers turned off";
  TemporaryFolder folder;
  const fs::path path = folder.path() / "clip.wav";
  WaveInRecorder recorder;
  EXPECT_THAT([&] { recorder.start(path.wstring()); },
              ThrowsMessage<std::runtime_error>(HasSubstr("no audio input")));
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(fs::exists(path));
  // Stopping a recorder whose start failed must be harmless.
  EXPECT_NO_THROW(recorder.stop());
}

class SineAudioInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing input is reported
    // once, here, and not as a failed recording.
    ASSERT_TRUE(WaveInRecorder::inputAvailable())
        << "this suite runs against PulseAudio's sine source (with-sine-input.sh)";
  }
  // A fixture member outlives the recorders local to each test body, so their files are closed
  // before the folder is removed.
  TemporaryFolder folder;
};

TEST_F(SineAudioInput, RecordsTheInputAsSixteenKilohertzMonoPcmWav) {
  const fs::path path = folder.path() / "clip.wav";
  WaveInRecorder recorder;
  recorder.start(path.wstring());
  EXPECT_TRUE(recorder.recording());
  std::this_thread::sleep_for(1200ms);
  recorder.stop();
  EXPECT_FALSE(recorder.recording());

  const std::string wav = contents(path);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);
  EXPECT_EQ(le(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);  // channels
  EXPECT_EQ(le(wav, 24, 4), 16000u);
  EXPECT_EQ(le(wav, 28, 4), 32000u);
  EXPECT_EQ(le(wav, 32, 2), 2u);
  EXPECT_EQ(le(wav, 34, 2), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  const std::uint32_t dataBytes = le(wav, 40, 4);
  EXPECT_EQ(dataBytes, wav.size() - 44);
  // About a second of audio, some of it lost to start-up.
  EXPECT_GE(dataBytes, 16000u) << "less than half a second recorded";
  // The bounds are loose on purpose for timing: 1.2 seconds at 32000 bytes a second is 38400
  // bytes, and the test accepts 16000 to 96000.
  EXPECT_LE(dataBytes, 3u * 32000u);

  // The sine's samples swing well away from zero.
  int loudest = 0;
  // Steps through whole 16-bit samples. The cast to int16_t restores the sign, so FF FF counts as
  // -1 and not 65535, and widening to int lets abs handle -32768.
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    loudest =
        std::max(loudest, std::abs(static_cast<int>(static_cast<std::int16_t>(le(wav, at, 2)))));
  }
  EXPECT_GT(loudest, 1000) << "the recording is silence";
}

TEST_F(SineAudioInput, AFailedStartLeavesNothingRunningAndTheRecorderStillRecords) {
  WaveInRecorder recorder;
  EXPECT_THROW(recorder.start((folder.path() / "missing" / "clip.wav").wstring()),
               std::runtime_error);
  // Here the path names the folder itself. The check after it shows that cleaning up after the
  // refused start did not remove what was already there.
  EXPECT_THROW(recorder.start(folder.path().wstring()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(folder.path()));
  EXPECT_FALSE(recorder.recording());
  EXPECT_NO_THROW(recorder.stop());

  const fs::path path = folder.path() / "clip.wav";
  recorder.start(path.wstring());
  // A second start while recording is refused and the recording goes on.
  EXPECT_THAT([&] { recorder.start((folder.path() / "other.wav").wstring()); },
              ThrowsMessage<std::runtime_error>(HasSubstr("already running")));
  EXPECT_TRUE(recorder.recording());
  // The refused start must not create its file either.
  EXPECT_FALSE(fs::exists(folder.path() / "other.wav"));
  std::this_thread::sleep_for(300ms);
  recorder.stop();
  const std::string wav = contents(path);
  ASSERT_GE(wav.size(), 44u);
  // Without this an empty recording would pass, since a bare header also agrees with its own
  // length.
  EXPECT_GT(le(wav, 40, 4), 0u);
  EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
}

// A recorder that goes while recording still completes its file.
TEST_F(SineAudioInput, ARecorderDestroyedWhileRecordingCompletesTheFile) {
  const fs::path path = folder.path() / "clip.wav";
  {
    // The inner scope destroys the recorder without a call to stop, so the file is read only after
    // the destructor has run.
    WaveInRecorder recorder;
    recorder.start(path.wstring());
    std::this_thread::sleep_for(300ms);
  }
  const std::string wav = contents(path);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_GT(le(wav, 40, 4), 0u);
  EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
}

}  // namespace
}  // namespace korvel::app::win32
