// A profile switch away from many reminders scheduled as systemd user timers,
// and the registration pass before it, against a real user manager: how long
// the native lock is held (an alarm process gives up after waiting 10 s for
// it) and how long the whole takes. Run it beside a private manager:
//
//   host/tests/with_user_manager.sh build/release/bench/systemd_switch_bench [REMINDERS]
//
// The first pass and the switch carry out each call's scheduler work when the
// call ends, as korvel-hostctl does; the second pass flushes once after its
// calls, as the main instance does when they pause.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "korvel/channel/method_codec.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "korvel/host/platform_dispatcher.h"

namespace {

using namespace korvel;
using namespace korvel::host;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The real lock, with the longest hold since the last reset.
class TimedMutex final : public NativeMutex {
 public:
  explicit TimedMutex(std::unique_ptr<NativeMutex> inner) : inner_(std::move(inner)) {}
  void take() override {
    inner_->take();
    taken_ = Clock::now();
  }
  void release() noexcept override {
    longest_ = std::max(longest_, Clock::now() - taken_);
    inner_->release();
  }
  Clock::duration takeLongest() { return std::exchange(longest_, Clock::duration{}); }

 private:
  std::unique_ptr<NativeMutex> inner_;
  Clock::time_point taken_;
  Clock::duration longest_{};
};

bool call(PlatformDispatcher& dispatcher, const std::string& method, channel::Map arguments) {
  channel::Bytes reply;
  dispatcher.handle({method, channel::Value(std::move(arguments))},
                    std::make_unique<channel::MethodReplier>(
                        [&](channel::Bytes bytes) { reply = std::move(bytes); }));
  auto result = channel::method_codec::decodeResult(reply);
  if (const auto* error = std::get_if<channel::MethodError>(&result)) {
    std::fprintf(stderr, "%s: %s\n", method.c_str(), error->message.value_or("").c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int reminders = argc > 1 ? std::atoi(argv[1]) : 100;
  if (!platform::SystemdScheduler::userManagerAnswers()) {
    std::fprintf(stderr, "no user manager answers; run under host/tests/with_user_manager.sh\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "korvel-switch-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root(pattern);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  const char* home = std::getenv("HOME");
  const fs::path units = fs::path(home ? home : root.c_str()) / ".config" / "systemd" / "user";

  auto backends = platform::makeNativeBackends();
  auto timed = std::make_unique<TimedMutex>(std::move(backends.mutex));
  TimedMutex& lock = *timed;
  backends.mutex = std::move(timed);
  backends.scheduler = std::make_unique<platform::SystemdScheduler>(units, "/bin/true");
  PlatformDispatcher dispatcher(std::move(backends), std::make_unique<NoShell>());

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  bool ok = call(dispatcher, "activateProfile",
                 {{"profileId", "guest"},
                  {"activationEpoch", std::int64_t{1}},
                  {"transferReminderIds", channel::List{}}});
  (void)lock.takeLongest();
  auto started = Clock::now();
  for (int n = 0; ok && n < reminders; ++n) {
    char id[37];
    std::snprintf(id, sizeof id, "0F8FAD5B-D9CB-469F-A165-%012d", n);
    ok = call(dispatcher, "scheduleReminder",
              {{"profileId", "guest"},
               {"activationEpoch", std::int64_t{1}},
               {"id", std::string(id)},
               {"title", "reminder"},
               {"atEpochMs", std::int64_t{now + 3600000 + n * 1000}},
               {"revision", std::int64_t{1}},
               {"serverRevision", std::int64_t{0}}});
  }
  const auto passWall = Clock::now() - started;
  const auto passHold = lock.takeLongest();

  started = Clock::now();
  ok = ok && call(dispatcher, "activateProfile",
                  {{"profileId", "c2VydmVy|user-1"},
                   {"activationEpoch", std::int64_t{2}},
                   {"transferReminderIds", channel::List{}}});
  const auto switchWall = Clock::now() - started;
  const auto switchHold = lock.takeLongest();

  // The pass as the main instance makes it: the calls only write unit files,
  // and one flush follows when they pause.
  dispatcher.flushSchedulerWhenIdle();
  started = Clock::now();
  for (int n = 0; ok && n < reminders; ++n) {
    char id[37];
    std::snprintf(id, sizeof id, "1F8FAD5B-D9CB-469F-A165-%012d", n);
    ok = call(dispatcher, "scheduleReminder",
              {{"profileId", "c2VydmVy|user-1"},
               {"activationEpoch", std::int64_t{2}},
               {"id", std::string(id)},
               {"title", "reminder"},
               {"atEpochMs", std::int64_t{now + 3600000 + n * 1000}},
               {"revision", std::int64_t{1}},
               {"serverRevision", std::int64_t{0}}});
  }
  const auto callsWall = Clock::now() - started;
  dispatcher.flushScheduler();
  const auto idlePassWall = Clock::now() - started;
  const auto idlePassHold = lock.takeLongest();

  std::printf("reminders: %d\n", reminders);
  std::printf("registration, one call each: %.0f ms in all, longest lock hold %.1f ms\n",
              ms(passWall), ms(passHold));
  std::printf("profile switch: %.0f ms in all, lock held %.1f ms\n", ms(switchWall),
              ms(switchHold));
  std::printf(
      "registration flushed when the calls pause: %.0f ms in all (calls %.0f ms), longest lock "
      "hold %.1f ms\n",
      ms(idlePassWall), ms(callsWall), ms(idlePassHold));
  fs::remove_all(root);
  return ok ? 0 : 1;
}
