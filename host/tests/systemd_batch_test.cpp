// The systemd scheduler under the dispatcher, with a stand-in systemctl that
// is slow like a real one, records its arguments and notes whether the native
// lock was held while it ran. A profile switch or a pass of many reminders
// must not run systemctl once per reminder, and never under the lock: an
// alarm process gives up after waiting 10 seconds for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "fakes.h"
#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/serial_worker.h"
#include "support/dispatcher_calls.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::Value;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// The native lock of one process, timed; a marker file exists while it is
// held, so that the stand-in systemctl can tell.
struct LockRecord {
  fs::path marker;
  std::vector<std::chrono::steady_clock::duration> holds;
};

class TimedMutex final : public NativeMutex {
 public:
  explicit TimedMutex(std::shared_ptr<LockRecord> record) : record_(std::move(record)) {}
  void take() override {
    std::ofstream(record_->marker) << "";
    taken_ = std::chrono::steady_clock::now();
  }
  void release() noexcept override {
    record_->holds.push_back(std::chrono::steady_clock::now() - taken_);
    std::error_code error;
    fs::remove(record_->marker, error);
  }

 private:
  std::shared_ptr<LockRecord> record_;
  std::chrono::steady_clock::time_point taken_;
};

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string reminderId(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "0F8FAD5B-D9CB-469F-A165-%012d", n);
  return text;
}

class SystemdBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-batch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    lock->marker = root / "lock-held";
    // Sleeps as long as the "delay" file says; "UNDER-LOCK" marks a run made
    // while the native lock was held.
    std::ofstream(root / "delay") << "0";
    std::ofstream(root / "systemctl")
        << "#!/bin/sh\nread delay < '" << (root / "delay").string() << "'\n"
        << "[ \"$delay\" = 0 ] || sleep \"$delay\"\n"
        << "if [ -e '" << lock->marker.string() << "' ]; then held=' UNDER-LOCK'; fi\n"
        << "echo \"$*$held\" >> '" << log().string() << "'\n"
        << "[ -e '" << (root / "fail").string() << "' ] && exit 1\nexit 0\n";
    fs::permissions(root / "systemctl", fs::perms::owner_all);
    system->nowMs = wallMs();
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path log() const { return root / "systemctl.log"; }
  fs::path units() const { return root / "config" / "systemd" / "user"; }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream file(log());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<PlatformDispatcher> makeDispatcher() {
    return std::make_unique<PlatformDispatcher>(
        HostBackends{std::make_unique<testing::FakeStorage>(records),
                     std::make_unique<testing::FakeSealer>(), std::make_unique<TimedMutex>(lock),
                     std::make_unique<testing::FakeSystem>(system),
                     std::make_unique<SystemdScheduler>(units(), "/usr/bin/korvel",
                                                        (root / "systemctl").string())},
        std::make_unique<testing::FakeShell>(shell));
  }

  static Value call(PlatformDispatcher& dispatcher, const std::string& method, Map arguments) {
    return testing::successOf(dispatcher, method, Value(std::move(arguments)));
  }

  static Map activation(const std::string& profile, std::int64_t epoch) {
    return Map{{"profileId", profile}, {"activationEpoch", epoch}, {"transferReminderIds", List{}}};
  }
  Map reminder(int n, std::int64_t at) const {
    return Map{{"profileId", "guest"},
               {"activationEpoch", std::int64_t{1}},
               {"id", reminderId(n)},
               {"title", "اتصل بأحمد"},
               {"atEpochMs", at},
               {"revision", std::int64_t{1}},
               {"serverRevision", std::int64_t{0}}};
  }

  std::chrono::steady_clock::duration longestHold() const {
    std::chrono::steady_clock::duration longest{};
    for (const auto hold : lock->holds) longest = std::max(longest, hold);
    return longest;
  }

  static constexpr int kReminders = 100;
  fs::path root;
  std::shared_ptr<testing::FakeRecords> records = std::make_shared<testing::FakeRecords>();
  std::shared_ptr<LockRecord> lock = std::make_shared<LockRecord>();
  std::shared_ptr<testing::FakeSystemState> system = std::make_shared<testing::FakeSystemState>();
  std::shared_ptr<testing::FakeShellState> shell = std::make_shared<testing::FakeShellState>();
};

// One call that switches away from a profile with many reminders (as
// korvel-hostctl or a host without idle flushing makes it).
TEST_F(SystemdBatchTest, ProfileSwitchStopsAllTimersTogetherAfterTheLock) {
  auto dispatcher = makeDispatcher();
  (void)call(*dispatcher, "activateProfile", activation("guest", 1));
  for (int n = 0; n < kReminders; ++n) {
    (void)call(*dispatcher, "scheduleReminder", reminder(n, system->nowMs + 3600000 + n));
  }
  ASSERT_TRUE(fs::exists(units() / ("korvel-alarm-" + reminderId(kReminders - 1) + ".timer")));
  fs::remove(log());
  lock->holds.clear();
  std::ofstream(root / "delay") << "0.05";

  const auto started = std::chrono::steady_clock::now();
  (void)call(*dispatcher, "activateProfile", activation("c2VydmVy|user-1", 2));
  const auto wall = std::chrono::steady_clock::now() - started;

  const auto made = calls();
  EXPECT_THAT(made, Each(Not(::testing::HasSubstr("UNDER-LOCK"))));
  // Stops in calls of at most 64 units, one reload.
  ASSERT_THAT(made, ElementsAre(StartsWith("--user stop "), StartsWith("--user stop "),
                                "--user daemon-reload"));
  const std::string both = made[0] + " " + made[1];
  for (int n = 0; n < kReminders; ++n) {
    EXPECT_NE(both.find(" korvel-alarm-" + reminderId(n) + ".timer"), std::string::npos) << n;
  }
  for (int n = 0; n < kReminders; ++n) {
    EXPECT_FALSE(fs::exists(units() / ("korvel-alarm-" + reminderId(n) + ".timer"))) << n;
  }
  // Writing the records is all the lock covers (a few milliseconds each, on
  // a busy machine): far from the 10 s an alarm process waits for it, where
  // one systemctl run per reminder under the lock took 100 times 50 ms here.
  EXPECT_LT(longestHold(), 1s);
  std::printf(
      "profile switch of %d reminders: %d systemctl runs, lock held %.1f ms, %.0f ms in all\n",
      kReminders, static_cast<int>(made.size()),
      std::chrono::duration<double, std::milli>(longestHold()).count(),
      std::chrono::duration<double, std::milli>(wall).count());
}

// The application's pass sends its reminders one call at a time; the host
// that flushes when the calls pause reloads once and starts the timers in a
// few calls, while a reminder due in a few seconds is started at its call.
TEST_F(SystemdBatchTest, PassOfManyRemindersReloadsOnceWhenTheCallsPause) {
  auto dispatcher = makeDispatcher();
  dispatcher->flushSchedulerWhenIdle();
  SerialWorker worker;
  std::mutex mutex;
  std::condition_variable flushed;
  int idleFlushes = 0;
  // Longer than the host's pause, so that a busy test machine does not split
  // the pass.
  worker.setIdleTask(4 * kSchedulerFlushQuiet, [&] {
    dispatcher->flushScheduler();
    const std::lock_guard guard(mutex);
    ++idleFlushes;
    flushed.notify_all();
  });
  const auto onWorker = [&](std::function<void()> work) {
    std::promise<void> done;
    worker.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  const auto waitForIdleFlush = [&](int count) {
    std::unique_lock guard(mutex);
    return flushed.wait_for(guard, 30s, [&] { return idleFlushes >= count; });
  };
  std::ofstream(root / "delay") << "0.05";

  onWorker([&] { (void)call(*dispatcher, "activateProfile", activation("guest", 1)); });
  ASSERT_TRUE(waitForIdleFlush(1));
  for (int n = 0; n < kReminders; ++n) {
    onWorker([&] {
      (void)call(*dispatcher, "scheduleReminder", reminder(n, system->nowMs + 3600000 + n));
    });
  }
  EXPECT_TRUE(calls().empty()) << "started before the calls paused";
  ASSERT_TRUE(waitForIdleFlush(2));
  auto made = calls();
  EXPECT_THAT(made, Each(Not(::testing::HasSubstr("UNDER-LOCK"))));
  ASSERT_THAT(made, ElementsAre("--user daemon-reload", StartsWith("--user restart "),
                                StartsWith("--user restart ")));
  for (int n = 0; n < kReminders; ++n) {
    const std::string timer = " korvel-alarm-" + reminderId(n) + ".timer";
    EXPECT_TRUE(made[1].find(timer) != std::string::npos ||
                made[2].find(timer) != std::string::npos)
        << timer;
  }

  // Due in five seconds: it cannot wait for the end of the pass.
  fs::remove(log());
  onWorker([&] { (void)call(*dispatcher, "scheduleReminder", reminder(500, wallMs() + 5000)); });
  EXPECT_THAT(calls(), ElementsAre("--user daemon-reload",
                                   "--user restart korvel-alarm-" + reminderId(500) + ".timer"));
  worker.stop();
}

// A manager that does not answer loses nothing: the changes wait for the
// next flush, and a timer deleted meanwhile is stopped instead of started.
TEST_F(SystemdBatchTest, FailedFlushKeepsTheChangesForTheNextOne) {
  SystemdScheduler scheduler(units(), "/usr/bin/korvel", (root / "systemctl").string());
  const auto at = wallMs() + 3600000;
  scheduler.registerTask({reminderId(1), reminderId(9), at, isoUtc(at)});
  scheduler.registerTask({reminderId(2), reminderId(9), at, isoUtc(at)});
  scheduler.flush(true);  // far off and just changed: waits for more
  EXPECT_TRUE(calls().empty());

  std::ofstream(root / "fail");
  scheduler.flush(false);
  fs::remove(root / "fail");
  scheduler.deleteTask(reminderId(2));
  fs::remove(log());
  scheduler.flush(false);
  const std::string timer1 = "korvel-alarm-" + reminderId(1) + ".timer";
  const std::string timer2 = "korvel-alarm-" + reminderId(2) + ".timer";
  EXPECT_THAT(calls(), ElementsAre("--user stop " + timer2, "--user daemon-reload",
                                   "--user restart " + timer1));
  fs::remove(log());
  scheduler.flush(false);
  EXPECT_TRUE(calls().empty()) << "nothing left to do";
}

}  // namespace
}  // namespace korvel::host::platform
