#pragma once

// A recording's WAV file on Windows, without Qt: the header goes first with no
// length, whole samples are appended as they come, and the header is
// completed with the final length at the end.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wav_format.h"

namespace korvel::app::win32 {

class WavWriter {
 public:
  // `maxDataBytes`: the most sample bytes the file takes; the format's own
  // limit unless a caller wants less.
  explicit WavWriter(std::uint64_t maxDataBytes = wav::kMaxDataBytes);
  // A file still open is closed as it is.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates or truncates the file at `path` and writes the header. Throws
  // std::runtime_error when the file cannot be created or written.
  void open(const std::wstring& path);
  // Appends the whole samples of what has come so far; a split sample waits
  // for its rest. A failed write, or one that would pass the limit, ends the
  // writing: nothing more is appended and finish() reports it.
  void append(const void* bytes, std::size_t size);
  // Writes the header with the final length and closes the file. Throws
  // std::runtime_error when anything could not be written.
  void finish();
  // Closes the file and deletes it.
  void discard();

  [[nodiscard]] bool isOpen() const { return file_ != nullptr; }
  [[nodiscard]] std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  void close();

  void* file_ = nullptr;  // the file's HANDLE while open
  std::wstring path_;
  std::uint64_t maxDataBytes_;
  std::uint64_t dataBytes_ = 0;
  std::string pending_;  // the start of a sample whose rest has not come yet
  bool failed_ = false;
};

}  // namespace korvel::app::win32
