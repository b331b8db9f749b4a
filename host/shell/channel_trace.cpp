/*
 * Opens the trace file once and appends a line per record; with the variable unset or the open
 * failed, the file stays null and writes do nothing.
 */
#include "channel_trace.h"

#include <QFile>
#include <QString>
#include <cstdlib>

namespace korvel::host {

ChannelTrace::ChannelTrace() {
  const QString path = qEnvironmentVariable("KORVEL_CHANNEL_TRACE");
  if (path.isEmpty()) return;
#ifdef _WIN32
  // Binary: one line feed per line on every system.
  file_ = _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), L"ab");
#else
  file_ = std::fopen(QFile::encodeName(path).constData(), "a");
#endif
}

ChannelTrace::~ChannelTrace() {
  if (file_ != nullptr) std::fclose(file_);
}

void ChannelTrace::write(std::string_view what, std::string_view name) {
  if (file_ == nullptr) return;
  const std::lock_guard lock(mutex_);
  // The views need not end in a null byte, so their lengths are passed along.
  std::fprintf(file_, "%.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::fflush(file_);
}

}  // namespace korvel::host
