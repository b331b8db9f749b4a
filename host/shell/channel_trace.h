#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace korvel::host {

// A record of what crosses the channel link, for diagnosing a running
// program from outside (and for the tests of the whole program): one line per
// method call ("call <method>") and per event sent ("event <kind>"), appended
// to the file named by KORVEL_CHANNEL_TRACE. Names only, never arguments:
// they carry tokens and personal texts. Without the variable nothing is
// written. Safe to use from any thread.
class ChannelTrace {
 public:
  ChannelTrace();
  ~ChannelTrace();
  ChannelTrace(const ChannelTrace&) = delete;
  ChannelTrace& operator=(const ChannelTrace&) = delete;

  void call(std::string_view method) { write("call", method); }
  void event(std::string_view kind) { write("event", kind); }

 private:
  void write(std::string_view what, std::string_view name);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace korvel::host
