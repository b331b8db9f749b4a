// korvel-hostctl: sends one platform-channel call through the host's real
// dispatcher and native backends of this machine, in this process, and prints
// the reply. The store is found through the same environment as korvel's.
//
//   korvel-hostctl call METHOD [ARGS-JSON]   prints the reply as JSON
//   korvel-hostctl raw HEX                   the encoded call in, the encoded reply out
#include <cstdio>
#include <exception>
#include <string>

#include "json_values.h"
#include "korvel/channel/messenger.h"
#include "korvel/channel/method_channel.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"
#ifndef _WIN32
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_schedulers.h"
#endif

namespace {

using namespace korvel;

int usage() {
  std::fputs(
      "usage: korvel-hostctl call METHOD [ARGS-JSON]\n"
      "       korvel-hostctl raw HEX\n"
      "In JSON, integers are 64-bit and {\"$int32\": N} is a 32-bit integer.\n",
      stderr);
  return 2;
}

// This machine's native backends. The alarms of systemd timers start korvel
// (the program beside this tool), never the tool itself.
host::HostBackends nativeBackends() {
  auto backends = host::platform::makeNativeBackends();
#ifndef _WIN32
  const auto locations = host::platform::nativeLocations();
  backends.scheduler = std::make_unique<host::platform::LinuxScheduler>(
      locations.userUnits, locations.alarmSpool,
      host::platform::executablePath().parent_path() / "korvel");
#endif
  return backends;
}

// The host end of an in-process channel link, answered by the real dispatcher.
class Host {
 public:
  Host() {
    channel::MethodChannel(messenger_.hostSide(), host::PlatformDispatcher::kChannelName)
        .setMethodCallHandler(
            [this](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
              dispatcher_.handle(std::move(call), std::move(replier));
            });
  }
  channel::BinaryMessenger& application() { return messenger_.applicationSide(); }

 private:
  channel::InProcessMessenger messenger_;
  host::PlatformDispatcher dispatcher_{nativeBackends(), std::make_unique<host::NoShell>()};
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  try {
    if (command == "call" && argc <= 4) {
      const channel::Value arguments =
          argc == 4 ? host::tools::valueFromJson(nlohmann::json::parse(argv[3])) : channel::Value();
      Host host;
      // Without task runners the reply arrives before invokeMethod returns.
      std::optional<channel::MethodResult> result;
      channel::MethodChannel(host.application(), host::PlatformDispatcher::kChannelName)
          .invokeMethod(argv[2], arguments,
                        [&](channel::MethodResult reply) { result = std::move(reply); });
      if (!result) return usage();
      std::printf("%s\n", host::tools::resultToJsonText(*result).c_str());
      return 0;
    }
    if (command == "raw" && argc == 3) {
      const channel::Bytes message = host::tools::fromHex(argv[2]);
      Host host;
      std::optional<channel::Bytes> reply;
      host.application().send(host::PlatformDispatcher::kChannelName, message,
                              [&](channel::Bytes bytes) { reply = std::move(bytes); });
      if (!reply) return usage();
      std::printf("%s\n", host::tools::toHex(*reply).c_str());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvel-hostctl: %s\n", error.what());
    return 2;
  }
  return usage();
}
