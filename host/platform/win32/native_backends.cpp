#include "korvel/host/platform/native_backends.h"

#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_scheduler.h"

namespace korvel::host::platform {

HostBackends makeNativeBackends(std::chrono::milliseconds lockWait) {
  // The lock's name needs the account SID, which is looked up when the lock is
  // first taken so that a failure reaches the caller as that call's error.
  return HostBackends{std::make_unique<RegistryRecordStorage>(), std::make_unique<DpapiSealer>(),
                      std::make_unique<NamedMutex>(std::wstring(), lockWait),
                      std::make_unique<WindowsSystem>(), std::make_unique<TaskScheduler>()};
}

}  // namespace korvel::host::platform
