// The recording's WAV file on the Windows file system (Wine's here), in a
// temporary folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/win32/wav_writer.h"

namespace korvel::app::win32 {
namespace {

namespace fs = std::filesystem;

// The 44-byte header of 16 kHz mono 16-bit PCM holding `dataBytes`, spelled
// out byte by byte.
std::string expectedHeader(unsigned char dataBytes) {
  using namespace std::string_literals;
  return "RIFF"s + static_cast<char>(36 + dataBytes) + "\0\0\0"s + "WAVEfmt "s +
         "\x10\0\0\0"s +    // format chunk size 16
         "\x01\0"s +        // PCM
         "\x01\0"s +        // one channel
         "\x80\x3E\0\0"s +  // 16000 samples a second
         "\x00\x7D\0\0"s +  // 32000 bytes a second
         "\x02\0"s +        // 2 bytes a frame
         "\x10\0"s +        // 16 bits a sample
         "data"s + static_cast<char>(dataBytes) + "\0\0\0"s;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("korvel-wav-" + std::to_string(std::random_device()()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder;
};

TEST_F(WavWriterTest, WholeSamplesGoInAndTheHeaderGetsTheFinalLength) {
  const fs::path path = folder / L"تسجيل.wav";
  WavWriter writer;
  writer.open(path.wstring());
  EXPECT_TRUE(writer.isOpen());
  // A sample split across deliveries waits for its rest; the odd byte at the
  // end never becomes a sample.
  for (const std::string chunk : {"\x01", "\x02\x03", "\x04\x05\x06", "\x07"}) {
    writer.append(chunk.data(), chunk.size());
  }
  EXPECT_EQ(writer.dataBytes(), 6u);
  // Until the end the header claims nothing.
  EXPECT_EQ(contents(path), expectedHeader(0) + "\x01\x02\x03\x04\x05\x06");

  writer.finish();
  EXPECT_FALSE(writer.isOpen());
  EXPECT_EQ(contents(path), expectedHeader(6) + "\x01\x02\x03\x04\x05\x06");

  // The same writer starts the next file afresh, over an old one.
  writer.open(path.wstring());
  writer.append("\x09", 1);
  writer.finish();
  EXPECT_EQ(contents(path), expectedHeader(0));
}

TEST_F(WavWriterTest, SamplesPastTheLimitEndTheWritingAndTheFileIsNotCompleted) {
  const fs::path path = folder / "long.wav";
  WavWriter writer(4);
  writer.open(path.wstring());
  writer.append("\x01\x02\x03\x04", 4);
  writer.append("\x05\x06", 2);
  writer.append("\x07\x08", 2);  // nothing more after the limit was hit
  EXPECT_EQ(writer.dataBytes(), 4u);
  EXPECT_THROW(writer.finish(), std::runtime_error);
  EXPECT_FALSE(writer.isOpen());
  EXPECT_EQ(contents(path), expectedHeader(0) + "\x01\x02\x03\x04");
}

TEST_F(WavWriterTest, AFileThatCannotBeCreatedIsRefused) {
  const struct {
    const char* name;
    std::wstring path;
  } cases[] = {
      {"a missing folder", (folder / "missing" / "clip.wav").wstring()},
      {"a folder", folder.wstring()},
      {"no name", L""},
      {"a NUL inside", (folder / "clip.wav").wstring() + std::wstring(L"\0x", 2)},
  };
  for (const auto& c : cases) {
    WavWriter writer;
    EXPECT_THROW(writer.open(c.path), std::runtime_error) << c.name;
    EXPECT_FALSE(writer.isOpen()) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(WavWriterTest, ADiscardedFileIsGone) {
  const fs::path path = folder / "clip.wav";
  WavWriter writer;
  writer.open(path.wstring());
  writer.append("\x01\x02", 2);
  writer.discard();
  EXPECT_FALSE(writer.isOpen());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace korvel::app::win32
