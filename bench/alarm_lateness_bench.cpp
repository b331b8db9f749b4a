// How late the alarm dialog is on screen after its reminder's time on Linux,
// through the spool: the running main instance starts the alarm process at
// the time, which loads, checks the record and shows its dialog (the record
// is marked fired once the dialog is up). Real processes on a private Xvfb.
// Reports the median and the worst of repeated rings; the budget is 500 ms
// and never early.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform/native_backends.h"
#include "process_support.h"

using namespace korvel;
using namespace std::chrono_literals;
using channel::List;
using channel::Map;
using channel::Value;
using host::testing::Child;
using host::testing::nowMs;
using host::testing::waitFor;
namespace fs = std::filesystem;

namespace {

// Must stay even: the median in main averages the two middle samples.
constexpr int kRings = 8;

// Opens the backends afresh for each read and holds their lock while reading, because the main
// instance is a separate process using the same record. The lock is declared before the store, so
// it is released only after the store is gone.
Map readState() {
  auto backends = host::platform::makeNativeBackends();
  host::NativeLock lock(*backends.mutex);
  host::NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  return store.readRecord(host::record_keys::kState);
}

// Sends one method call as the profile that is active now: both identity fields are read from the
// state just before the call. The state must therefore already hold them, which main ensures by
// waiting for a profileId first. Anything but a success comes back as an empty Value.
Value call(host::PlatformDispatcher& dispatcher, const std::string& method, Map arguments) {
  const Map state = readState();
  arguments["profileId"] = state.at("profileId");
  arguments["activationEpoch"] = state.at("activationEpoch");
  channel::Bytes reply;
  // The reply is decoded as soon as handle() returns, so this relies on the replier having run by
  // then.
  dispatcher.handle({method, Value(arguments)},
                    std::make_unique<channel::MethodReplier>(
                        [&](channel::Bytes bytes) { reply = std::move(bytes); }));
  auto result = channel::method_codec::decodeResult(reply);
  const auto* success = std::get_if<channel::Success>(&result);
  return success ? success->value : Value();
}

// The fired receipt's time for `id`, once there is one.
std::optional<std::int64_t> firedAt(host::PlatformDispatcher& dispatcher, const std::string& id) {
  const Value receipts = call(dispatcher, "getReminderReceipts", Map{});
  // A failed call lands here too, as its empty Value is no list; the caller then simply polls
  // again.
  if (receipts.as<List>() == nullptr) return std::nullopt;
  for (const Value& receipt : *receipts.as<List>()) {
    const Map& map = *receipt.as<Map>();
    if (host::readText(map, "reminder_id") == id && host::readText(map, "state") == "fired") {
      return host::readNumber(map, "createdAtMs", 0);
    }
  }
  return std::nullopt;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "korvel-lateness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }
  // The spool path: a systemctl that never answers.
  fs::create_directories(root / "bin");
  // Its folder goes first in PATH, so this script is found before a real systemctl.
  std::ofstream(root / "bin" / "systemctl") << "#!/bin/sh\nexit 1\n";
  fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all);
  ::setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  // Exit status: 0 within the budget, 2 measured but outside it, 1 when the measurement could not
  // be completed.
  int status = 1;
  {
    // Takes the first display number without a socket: if X160 and X161 exist, the name becomes
    // ":162". The appearance of that same socket later shows that Xvfb is up.
    int display = 160;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    const std::string name = ":" + std::to_string(display);
    Child xvfb({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ::setenv("DISPLAY", name.c_str(), 1);
    host::PlatformDispatcher dispatcher(host::platform::makeNativeBackends(),
                                        std::make_unique<host::NoShell>());
    if (!waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 30s)) {
      std::fprintf(stderr, "Xvfb did not start\n");
    } else {
      Child mainInstance({KORVEL_EXE});
      if (!waitFor([] { return !host::readText(readState(), "profileId").empty(); }, 60s)) {
        std::fprintf(stderr, "the main instance did not start\n");
      } else {
        std::vector<std::int64_t> lateness;
        for (int ring = 0; ring < kRings; ++ring) {
          // 36 characters and the terminating null: a prefix of 24 and the ring padded to 12
          // digits, so each ring has its own id.
          char id[37];
          std::snprintf(id, sizeof id, "5A1E0000-0000-4000-8000-%012d", ring);
          // The lead of 1.5 s leaves time to store the reminder before it is due.
          const std::int64_t at = nowMs() + 1500;
          (void)call(dispatcher, "scheduleReminder",
                     Map{{"id", id},
                         {"title", "اتصل بأحمد"},
                         {"atEpochMs", at},
                         {"revision", std::int64_t{1}},
                         {"serverRevision", std::int64_t{0}}});
          std::optional<std::int64_t> fired;
          // The assignment inside the condition keeps the receipt's time; after 20 s without one,
          // `fired` stays empty. A failed scheduling also shows up only here.
          waitFor([&] { return (fired = firedAt(dispatcher, id)).has_value(); }, 20s);
          (void)call(dispatcher, "cancelReminder", Map{{"id", id}, {"revision", std::int64_t{2}}});
          if (!fired) {
            std::fprintf(stderr, "ring %d: no dialog\n", ring);
            continue;
          }
          // Uses the time written in the receipt, not the moment it was noticed, so the polling
          // delay does not count as lateness.
          lateness.push_back(*fired - at);
          std::this_thread::sleep_for(400ms);  // the dialog closes
        }
        // One missed ring is enough to withhold the report and leave the status at 1.
        if (lateness.size() == kRings) {
          std::sort(lateness.begin(), lateness.end());
          // With 8 sorted samples these are indexes 3 and 4; 120 and 131 give 125, as the division
          // drops the half.
          const auto median = (lateness[kRings / 2 - 1] + lateness[kRings / 2]) / 2;
          std::printf(
              "alarm dialog lateness over %d rings: median %lld ms, worst %lld ms, "
              "earliest %lld ms (budget: at most 500 ms, never early)\n",
              kRings, static_cast<long long>(median), static_cast<long long>(lateness.back()),
              static_cast<long long>(lateness.front()));
          // The earliest sample is checked as well: a single ring at -3 ms gives 2, however good
          // the median is.
          status = lateness.front() >= 0 && lateness.back() <= 500 ? 0 : 2;
        }
      }
    }
  }
  // Runs after the block above has ended, so the child objects and the dispatcher are destroyed
  // before their folders are removed.
  fs::remove_all(root);
  return status;
}
