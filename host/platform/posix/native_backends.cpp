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

NativeLocations nativeLocations(const std::filesystem::path& userRuntimeRoot) {
  NativeLocations locations;
  auto state = xdgFolder("XDG_STATE_HOME");
  if (state.empty()) {
    if (const auto home = homeFolder(); !home.empty()) state = home / ".local" / "state";
  }
  if (!state.empty()) {
    locations.records = state / "korvel" / "NativeV1";
    locations.sealingKey = state / "korvel" / "native-record.key";
    locations.alarmSpool = state / "korvel" / "alarm-spool";
  }
  auto config = xdgFolder("XDG_CONFIG_HOME");
  if (config.empty()) {
    if (const auto home = homeFolder(); !home.empty()) config = home / ".config";
  }
  if (!config.empty()) locations.userUnits = config / "systemd" / "user";
  // Every process of the user must take the same lock whatever its
  // environment: an alarm started by systemd or a shell tool may see another
  // XDG_RUNTIME_DIR, or none. The login manager's runtime folder is the same
  // for all of them whenever it exists; otherwise the lock sits with the records.
  std::error_code error;
  const auto userRuntime = userRuntimeRoot / std::to_string(::geteuid());
  if (!userRuntimeRoot.empty() && std::filesystem::is_directory(userRuntime, error)) {
    locations.lockFolders = {userRuntime / "korvel"};
  } else if (!state.empty()) {
    locations.lockFolders = {state / "korvel"};
  }
  return locations;
}

HostBackends makeNativeBackends(std::chrono::milliseconds lockWait) {
  auto locations = nativeLocations("/run/user");
  return HostBackends{std::make_unique<FileRecordStorage>(locations.records),
                      std::make_unique<AesGcmSealer>(locations.sealingKey),
                      std::make_unique<FlockMutex>(locations.lockFolders, lockWait),
                      std::make_unique<PosixSystem>(),
                      std::make_unique<LinuxScheduler>(locations.userUnits, locations.alarmSpool)};
}

}  // namespace korvel::host::platform
