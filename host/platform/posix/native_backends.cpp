#include "korvel/host/platform/native_backends.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_schedulers.h"

namespace korvel::host::platform {

namespace {
// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdgFolder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path homeFolder() {
  if (auto home = xdgFolder("HOME"); !home.empty()) return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}
}  // namespace

NativeLocations nativeLocations() {
  NativeLocations locations;
  auto state = xdgFolder("XDG_STATE_HOME");
  if (state.empty()) {
    if (const auto home = homeFolder(); !home.empty()) state = home / ".local" / "state";
  }
  if (!state.empty()) {
    locations.records = state / "korvel" / "NativeV1";
    locations.sealingKey = state / "korvel" / "native-record.key";
    locations.alarmSpool = state / "korvel" / "alarm-spool";
    // The lock sits with the records it guards, so that every process that
    // opens these records takes it, whatever runtime folder its environment
    // names (an alarm started by systemd, a shell tool, a start over ssh).
    // A login manager's runtime folder is no place for it: it comes with the
    // first login and goes with the last logout, so processes started on
    // either side of that would each take a lock of their own.
    locations.lockFolders = {state / "korvel"};
  }
  auto config = xdgFolder("XDG_CONFIG_HOME");
  if (config.empty()) {
    if (const auto home = homeFolder(); !home.empty()) config = home / ".config";
  }
  if (!config.empty()) locations.userUnits = config / "systemd" / "user";
  return locations;
}

HostBackends makeNativeBackends(std::chrono::milliseconds lockWait) {
  auto locations = nativeLocations();
  return HostBackends{std::make_unique<FileRecordStorage>(locations.records),
                      std::make_unique<AesGcmSealer>(locations.sealingKey),
                      std::make_unique<FlockMutex>(locations.lockFolders, lockWait),
                      std::make_unique<PosixSystem>(),
                      std::make_unique<LinuxScheduler>(locations.userUnits, locations.alarmSpool)};
}

}  // namespace korvel::host::platform
