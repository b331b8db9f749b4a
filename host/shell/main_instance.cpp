#include "main_instance.h"

#include <thread>

#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/single_instance.h"

namespace korvel::host {

bool handOverToRunningInstance(const std::vector<std::string>& arguments) {
  // The guard taken here is kept for the rest of the process's life.
  static std::unique_ptr<SingleInstance> instance = platform::makeSingleInstance();
#ifndef _WIN32
  // Without the guard a second main instance could run on the same records,
  // and later starts could not find this one: the start fails instead.
  (void)instance->becomeMainInstance();
#endif
  auto backends = platform::makeNativeBackends();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  return forwardToRunningInstance(
      arguments, HandOver{*instance, store, *backends.mutex, [](std::chrono::milliseconds delay) {
                            std::this_thread::sleep_for(delay);
                          }});
}

}  // namespace korvel::host
