#pragma once

#include <memory>

#include "korvel/channel/method_channel.h"

namespace korvel::host {

// Answers the calls of the "korvel/platform" channel, one at a time on the
// host's serial worker. Methods the host does not provide get the
// not-implemented reply, which the application treats as "absent".
class PlatformDispatcher {
 public:
  static constexpr const char* kChannelName = "korvel/platform";

  void handle(channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier);
};

}  // namespace korvel::host
