#include "korvel/host/platform_dispatcher.h"

namespace korvel::host {

void PlatformDispatcher::handle(channel::MethodCall /*call*/,
                                std::unique_ptr<channel::MethodReplier> replier) {
  // No native method is provided yet.
  replier->notImplemented();
}

}  // namespace korvel::host
