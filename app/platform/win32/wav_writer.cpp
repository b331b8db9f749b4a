/*
 * Holds one file handle and a count of the sample bytes behind it; a null file_ means closed, and
 * append, finish and discard then do nothing. The count grows only after a complete write, and
 * finish rewinds to overwrite the opening header from it. A failure in append is only remembered
 * in failed_, so the caller learns of it from finish. Nothing here locks, so calls must not
 * overlap.
 */
#include "platform/win32/wav_writer.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

namespace korvel::app::win32 {

namespace {

HANDLE handle(void* file) { return static_cast<HANDLE>(file); }

// Writes all of `bytes`; WriteFile may take less than asked.
bool writeAll(void* file, const char* bytes, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a DWORD count, so each call is capped at 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    // Zero bytes written counts as failure, since the loop would otherwise never end.
    if (!WriteFile(handle(file), bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool writeHeader(void* file, std::uint64_t dataBytes) {
  const auto header = wav::header(static_cast<std::uint32_t>(dataBytes));
  return writeAll(file, reinterpret_cast<const char*>(header.data()), header.size());
}

}  // namespace

WavWriter::WavWriter(std::uint64_t maxDataBytes)
    : maxDataBytes_(std::min(maxDataBytes, wav::kMaxDataBytes)) {}

WavWriter::~WavWriter() { close(); }

void WavWriter::open(const std::wstring& path) {
  if (isOpen()) throw std::runtime_error("the recording's file is already open");
  if (path.empty() || path.find(L'\0') != std::wstring::npos) {
    throw std::runtime_error("cannot write the recording: invalid file name");
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot write the recording: cannot create the file (error " +
                             std::to_string(GetLastError()) + ")");
  }
  file_ = file;
  path_ = path;
  dataBytes_ = 0;
  pending_.clear();
  failed_ = false;
  if (!writeHeader(file_, 0)) {
    // Read before discard(), whose own system calls may replace the error code.
    const DWORD code = GetLastError();
    discard();
    throw std::runtime_error("cannot write the recording (error " + std::to_string(code) + ")");
  }
}

void WavWriter::append(const void* bytes, std::size_t size) {
  if (!isOpen() || failed_ || size == 0) return;
  pending_.append(static_cast<const char*>(bytes), size);
  // With 2-byte frames, 5 pending bytes give 4 to write and leave 1.
  const std::size_t whole = pending_.size() - pending_.size() % wav::kBytesPerFrame;
  if (whole == 0) return;
  if (dataBytes_ + whole > maxDataBytes_ || !writeAll(file_, pending_.data(), whole)) {
    failed_ = true;
    return;
  }
  dataBytes_ += whole;
  pending_.erase(0, whole);
}

void WavWriter::finish() {
  if (!isOpen()) return;
  // SetFilePointer returns the new position, so 0 means the rewind worked.
  const bool written = !failed_ && SetFilePointer(handle(file_), 0, nullptr, FILE_BEGIN) == 0 &&
                       writeHeader(file_, dataBytes_);
  const bool closed = CloseHandle(handle(file_)) != FALSE;
  file_ = nullptr;
  if (!written || !closed) throw std::runtime_error("cannot complete the recording");
}

void WavWriter::discard() {
  if (!isOpen()) return;
  // The handle was opened without delete sharing, so deletion would fail while it is open.
  close();
  DeleteFileW(path_.c_str());
}

void WavWriter::close() {
  if (!isOpen()) return;
  CloseHandle(handle(file_));
  file_ = nullptr;
}

}  // namespace korvel::app::win32
