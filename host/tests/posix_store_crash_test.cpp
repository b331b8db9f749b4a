// A registering pass of 1,000 reminders through the dispatcher, with the
// store's durability deferred as the running host defers it, killed
// (SIGKILL) at random points: afterwards every record still unseals and is
// either what it was before the pass or what the pass wrote, never half
// written. KORVEL_STORE_KILLS sets the number of kills (a longer run:
// bench/store_kills.sh).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform_dispatcher.h"

namespace korvel::host::platform {
namespace {

namespace fs = std::filesystem;
using channel::Map;
using channel::Value;

constexpr int kReminders = 1000;
constexpr const char* kProfile = "guest";

// Registration itself is not under test: the system's scheduler accepts
// every task at once.
class AcceptingScheduler final : public ReminderScheduler {
 public:
  void registerTask(const ReminderTask&) override {}
  void deleteTask(std::string_view) override {}
  bool taskEnabled(std::string_view) override { return true; }
  SchedulerReach reach() override { return {true, true}; }
};

std::string reminderId(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "3F2504E0-4F89-41D3-9A0C-%012d", i);
  return id;
}

// The record as it stands before the pass: an older revision at another time.
Map oldAlarm(int i) {
  return Map{{"id", reminderId(i)},
             {"profileId", kProfile},
             {"activationEpoch", std::int64_t{1}},
             {"title", "old title " + std::to_string(i)},
             {"atEpochMs", std::int64_t{4102444800000}},
             {"originalAtEpochMs", std::int64_t{4102444800000}},
             {"revision", std::int64_t{3}},
             {"serverRevision", std::int64_t{7}},
             {"generation", "B5A3C1D2-7E8F-4A9B-8C7D-6E5F4A3B2C1D"},
             {"status", "scheduled"},
             {"occurrenceId", ""}};
}

// What the pass asks for: a newer revision at a new time, so each reminder
// registers afresh (two record writes and a receipt).
Map request(int i) {
  return Map{{"id", reminderId(i)},
             {"profileId", kProfile},
             {"activationEpoch", std::int64_t{1}},
             {"title", "new title " + std::to_string(i)},
             {"taskId", nullptr},
             {"atEpochMs", std::int64_t{4102448400000}},
             {"revision", std::int64_t{4}},
             {"serverRevision", std::int64_t{8}}};
}

class StoreCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root); }

  static NativeStore openStore() {
    auto backends = makeNativeBackends();
    return NativeStore(std::move(backends.storage), std::move(backends.sealer));
  }

  void seed() {
    fs::remove_all(root / "state");
    NativeStore store = openStore();
    store.deferDurability();
    store.writeRecord("State", Map{{"profileId", kProfile}, {"activationEpoch", std::int64_t{1}}});
    for (int i = 0; i < kReminders; ++i) store.writeRecord(alarmKey(reminderId(i)), oldAlarm(i));
  }

  // The pass as the host runs it, in this process; returns failed calls.
  static int pass() {
    HostBackends backends = makeNativeBackends();
    backends.scheduler = std::make_unique<AcceptingScheduler>();
    PlatformDispatcher dispatcher(std::move(backends), std::make_unique<NoShell>());
    dispatcher.flushSchedulerWhenIdle();
    int failures = 0;
    for (int i = 0; i < kReminders; ++i) {
      dispatcher.handle({"scheduleReminder", Value(request(i))},
                        std::make_unique<channel::MethodReplier>([&](channel::Bytes reply) {
                          const auto result = channel::method_codec::decodeResult(reply);
                          if (!std::holds_alternative<channel::Success>(result)) ++failures;
                        }));
    }
    dispatcher.flushScheduler();
    return failures;
  }

  struct Census {
    int old = 0;
    int fresh = 0;
  };

  // Every record unseals and decodes; each alarm is the old one or one the
  // pass wrote for the same reminder.
  static Census check() {
    NativeStore store = openStore();
    Census census;
    EXPECT_EQ(readText(store.readRecord("State"), "profileId"), kProfile);
    for (int i = 0; i < kReminders; ++i) {
      const Map alarm = store.readRecord(alarmKey(reminderId(i)));
      if (alarm == oldAlarm(i)) {
        ++census.old;
        continue;
      }
      ++census.fresh;
      EXPECT_EQ(readText(alarm, "id"), reminderId(i));
      EXPECT_EQ(readText(alarm, "title"), "new title " + std::to_string(i));
      EXPECT_EQ(readNumber(alarm, "revision", 0), 4);
      const std::string status = readText(alarm, "status");
      EXPECT_TRUE(status == "registering" || status == "scheduled") << status;
    }
    for (const auto& name : store.listRecords("Receipts")) {
      // A kill between making a new record's folder and renaming its data
      // into it leaves the record as before: not written.
      const Map receipt = store.readRecord("Receipts\\" + name);
      if (!receipt.empty()) {
        EXPECT_EQ(readText(receipt, "state"), "scheduled_local") << name;
      }
    }
    (void)store.readRecord("ReceiptOrder");
    return census;
  }

  fs::path root;
};

TEST_F(StoreCrashTest, EveryRecordIsOldOrNewAfterAKillAnywhereInAPass) {
  // One pass to the end first: all new, and how long a pass takes here.
  seed();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pass(), 0);
  const auto duration = std::chrono::steady_clock::now() - start;
  const Census whole = check();
  EXPECT_EQ(whole.fresh, kReminders);

  const char* given = std::getenv("KORVEL_STORE_KILLS");
  const int kills = given != nullptr ? std::atoi(given) : 4;
  std::mt19937 random(1218);
  std::uniform_int_distribution<long long> at(
      0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
  int interrupted = 0;
  for (int round = 0; round < kills; ++round) {
    const auto delay = std::chrono::microseconds(at(random));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    seed();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(pass() == 0 ? 0 : 1);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const Census census = check();
    EXPECT_EQ(census.old + census.fresh, kReminders);
    if (census.old > 0 && census.fresh > 0) ++interrupted;
  }
  // The kills must land inside passes, or nothing was shown.
  if (kills > 0) {
    EXPECT_GT(interrupted, 0);
  }
}

}  // namespace
}  // namespace korvel::host::platform
