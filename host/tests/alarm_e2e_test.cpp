// Reminders ring end to end on Linux, real processes under a private Xvfb and
// without a user manager: the running main instance fires the spooled alarm,
// the alarm process shows its dialog, and the answers given with the keyboard
// (or a cancel made meanwhile) land in the native store. Where a user manager
// answers, a systemd timer starts the alarm with no main instance running.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "process_support.h"
#include "support/dispatcher_calls.h"

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using channel::List;
using channel::Map;
using channel::Value;
using namespace std::chrono_literals;
using testing::Child;
using testing::nowMs;
using testing::output;
using testing::waitFor;

// Rings real alarms on a private X display and checks both the dialog windows and what reaches the
// native store. The systemd case builds its own display and state folder and activates its own
// profile; the fixture's cases share one display, one main instance and one dispatcher, and borrow
// the profile the main instance activated. A case schedules a reminder, polls until its record
// says "fired", sends keys or cancels, then compares record, receipts and windows. alarmWindows
// supplies the X window ids for this, an empty list meaning that no dialog was found.
std::vector<std::string> alarmWindows() {
  // The alarm dialog's title is "Korvel | كورفل"; the main window's is "Korvel".
  const auto found = output("xdotool search --name 'كورفل'");
  std::vector<std::string> windows;
  if (!found) return windows;
  std::istringstream lines(*found);
  // The search prints one window id per line. Blank lines are dropped so that size() is the number
  // of dialogs, which the two-dialog case compares with 2.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) windows.push_back(line);
  }
  return windows;
}

// Asked while the process starts, before any case puts its never-answering
// systemctl first on PATH.
const bool kUserManagerAnswers = platform::SystemdScheduler::userManagerAnswers();

// With a user manager no main instance is needed: the timer starts the alarm
// process at its instant. The manager reads units from the user's own folder
// and starts services with its own environment, so the private state folder
// and display are handed to it for the test's time and taken back after.
TEST(AlarmSystemdEndToEndTest, ATimerStartsTheAlarmWithoutTheMainInstance) {
  // Skipping comes before any change to the environment, so there is nothing to put back on this
  // path.
  if (!kUserManagerAnswers) {
    GTEST_SKIP() << "no user manager answers `systemctl --user` on this machine: the alarm through "
                    "systemd timers runs only where one does (the unit files themselves are "
                    "checked in host_platform_tests)";
  }
  // `command -v` belongs to the shell, hence the sh. runProgram's result is optional, so a probe
  // that yields no exit code also differs from 0 and fails here.
  for (const char* tool : {"Xvfb", "xdotool"}) {
    ASSERT_EQ(platform::runProgram({"sh", "-c", std::string("command -v ") + tool}, 5s), 0)
        << tool << " is not installed (scripts/install-deps.sh test)";
  }
  // mkdtemp replaces the XXXXXX inside the string itself, so the buffer must be writable and root
  // may be made from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "korvel-systemd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
  // variable and an empty one are both kept as "", and both end as unset when the value is put
  // back.
  const std::string savedState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  // Takes the first display number without a socket: if X160 and X161 exist, this becomes 162.
  int display = 160;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
  const std::string name = ":" + std::to_string(display);
  {
    // The inner scope fixes the order at the end: the dispatcher goes first, then the display, and
    // the folder they used is removed only after both.
    Child xvfb({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ::setenv("DISPLAY", name.c_str(), 1);
    // The socket appears once the server listens. substr(1) drops the colon, so ":160" is looked
    // up as X160.
    ASSERT_TRUE(waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + name.substr(1)); }, 30s));
    // The setenv calls above reach only this process and its children. The alarm is started by the
    // user manager, so the same state folder and display must be set there too, before the
    // reminder is scheduled.
    const std::vector<std::string> handed = {"XDG_STATE_HOME=" + (root / "state").string(),
                                             "DISPLAY=" + name, "QT_QPA_PLATFORM=xcb"};
    std::vector<std::string> set = {"systemctl", "--user", "set-environment"};
    set.insert(set.end(), handed.begin(), handed.end());
    ASSERT_EQ(platform::runProgram(set, 10s), 0);

    auto backends = platform::makeNativeBackends();
    // Replaces whatever scheduler the native backends came with, so that this case goes through
    // systemd in any event, with KORVEL_EXE as the program its timers start.
    backends.scheduler = std::make_unique<platform::SystemdScheduler>(
        platform::nativeLocations().userUnits, KORVEL_EXE);
    PlatformDispatcher dispatcher(std::move(backends), std::make_unique<NoShell>());
    const auto call = [&](const std::string& method, Map arguments) {
      return testing::successOf(dispatcher, method, Value(std::move(arguments)));
    };
    // Activation, schedule and cancel all start from a copy of this map, so they carry the same
    // profile and epoch.
    const Map profile{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}};
    Map activation = profile;
    activation["transferReminderIds"] = List{};
    (void)call("activateProfile", activation);

    const std::string id = "5F8FAD5B-D9CB-469F-A165-70867728950E";
    const auto status = [&] {
      // The list is reached through a pointer into the answer, so the answer needs a name that
      // outlives the loop. A reminder that is not listed gives an empty status, and the waits
      // below simply poll again.
      const Value snapshot = call("getReminderSnapshot", Map{});
      for (const Value& entry : *snapshot.as<List>()) {
        const Map& map = *entry.as<Map>();
        if (readText(map, "id") == id) return readText(map, "nativeStatus");
      }
      return std::string();
    };
    Map reminder = profile;
    reminder.insert({{"id", id},
                     {"title", "اتصل بأحمد"},
                     {"taskId", nullptr},
                     {"atEpochMs", nowMs() + 4000},
                     {"revision", std::int64_t{1}},
                     {"serverRevision", std::int64_t{0}}});
    (void)call("scheduleReminder", reminder);
    EXPECT_TRUE(waitFor([&] { return status() == "fired"; }, 30s)) << status();
    if (waitFor([] { return !alarmWindows().empty(); }, 10s)) {
      // xdotool key sends to whichever window has the focus, and no window manager is started on
      // this display to give it to the dialog, so the focus is set first.
      const std::string window = alarmWindows().front();
      (void)platform::runProgram({"xdotool", "windowfocus", "--sync", window}, 5s);
      (void)platform::runProgram({"xdotool", "key", "Escape"}, 5s);
      EXPECT_TRUE(waitFor([&] { return status() == "dismissed"; }, 5s)) << status();
    } else {
      // A missing dialog is noted without leaving the test, because the cancel and the return of
      // the manager's environment still have to run.
      ADD_FAILURE() << "no alarm dialog";
    }
    // The alarm process recorded what happened for the application to upload.
    std::vector<std::string> receipts;
    const Value listed = call("getReminderReceipts", Map{});
    for (const Value& entry : *listed.as<List>()) {
      const Map& receipt = *entry.as<Map>();
      if (readText(receipt, "reminder_id") == id) receipts.push_back(readText(receipt, "state"));
    }
    // ElementsAre compares order as well as content: scheduled, then rung, then answered, with
    // nothing in between.
    EXPECT_THAT(receipts, ::testing::ElementsAre("scheduled_local", "fired", "dismissed"));
    // Revision 2 follows the 1 used for scheduling. The timer's unit lies in the user's own
    // folder, not under root, so removing root would not take it away; the cancel has to.
    Map cancel = profile;
    cancel.insert({{"id", id}, {"revision", std::int64_t{2}}});
    (void)call("cancelReminder", cancel);
    EXPECT_FALSE(
        fs::exists(platform::nativeLocations().userUnits / ("korvel-alarm-" + id + ".timer")));
    // The same three names that were handed over. Left in the manager, they would point services
    // started later at a removed folder and a display that has ended.
    std::vector<std::string> unset = {"systemctl",      "--user",  "unset-environment",
                                      "XDG_STATE_HOME", "DISPLAY", "QT_QPA_PLATFORM"};
    (void)platform::runProgram(unset, 10s);
  }
  if (savedState.empty()) {
    ::unsetenv("XDG_STATE_HOME");
  } else {
    ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  }
  fs::remove_all(root);
}

// The display and the main instance are started once for the suite and records stay in the store
// from case to case, so each case uses reminder ids of its own.
class AlarmEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"Xvfb", "xdotool"}) {
      if (platform::runProgram({"sh", "-c", std::string("command -v ") + tool}, 5s).value_or(1) !=
          0) {
        // Returning here leaves the pointers null. SetUp then fails each case with this text, and
        // the teardown copes, since deleting null does nothing and root is tested before use.
        missing = std::string(tool) + " is not installed (scripts/install-deps.sh test)";
        return;
      }
    }
    std::string pattern = (fs::temp_directory_path() / "korvel-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = new fs::path(pattern);
    // The store is isolated and the environment set before the dispatcher and the main instance
    // are created, so neither starts with the user's own settings.
    testing::isolateNativeStore(*root);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    int display = 140;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    const std::string name = ":" + std::to_string(display);
    xvfb = new Child({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ::setenv("DISPLAY", name.c_str(), 1);
    ASSERT_TRUE(
        waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 30s))
        << "Xvfb did not start";

    // This dispatcher acts for the application inside the test process, next to the real main
    // instance. The two meet only in the native store.
    dispatcher =
        new PlatformDispatcher(platform::makeNativeBackends(), std::make_unique<NoShell>());
    mainInstance = new Child({KORVEL_EXE});
    // The application activates its profile once it has opened its data.
    ASSERT_TRUE(waitFor([] { return !readText(state(), "profileId").empty(); }, 60s))
        << "the main instance did not start";
  }

  static void TearDownTestSuite() {
    delete mainInstance;
    delete xvfb;  // any alarm dialog left ends with its display
    delete dispatcher;
    if (root != nullptr) fs::remove_all(*root);
    delete root;
  }

  // A fatal failure in SetUp keeps the case's body from running, so no case touches the null
  // pointers left when a tool is missing. Here a missing tool is a failure, not a skip.
  void SetUp() override {
    if (!missing.empty()) GTEST_FAIL() << missing;
  }

  // Opens the store afresh on each call and so sees what other processes wrote. Only storage and
  // sealer are moved out; the mutex stays in backends, which is declared first and therefore
  // outlives the lock on it.
  static Map state() {
    auto backends = platform::makeNativeBackends();
    NativeLock lock(*backends.mutex);
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    return store.readRecord(record_keys::kState);
  }
  static Map alarm(const std::string& id) {
    auto backends = platform::makeNativeBackends();
    NativeLock lock(*backends.mutex);
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    return store.readRecord(alarmKey(id));
  }

  // The main instance chose the profile and epoch, so both are read from the store for each call
  // and replace whatever the caller passed. at() throws when no profile is active, which is why
  // the suite's setup waits for one.
  static Value call(const std::string& method, Map arguments) {
    const Map current = state();
    arguments["profileId"] = current.at("profileId");
    arguments["activationEpoch"] = current.at("activationEpoch");
    return testing::successOf(*dispatcher, method, Value(std::move(arguments)));
  }
  static void schedule(const std::string& id, std::int64_t at) {
    const Value answer = call("scheduleReminder", Map{{"id", id},
                                                      {"title", "اتصل بأحمد"},
                                                      {"taskId", nullptr},
                                                      {"atEpochMs", at},
                                                      {"revision", std::int64_t{1}},
                                                      {"serverRevision", std::int64_t{0}}});
    ASSERT_EQ(answer.as<Map>()->at("status"), Value("scheduled"));
  }
  static void cancel(const std::string& id) {
    (void)call("cancelReminder", Map{{"id", id}, {"revision", std::int64_t{2}}});
  }
  static std::string status(const std::string& id) { return readText(alarm(id), "status"); }
  static std::vector<std::string> receiptStates(const std::string& id) {
    return testing::receiptStatesOf(call("getReminderReceipts", Map{}), id);
  }

  // Schedules a reminder a little ahead and waits for its dialog; the
  // milliseconds between its time and the dialog marking it fired.
  static std::int64_t ring(const std::string& id) {
    const std::int64_t at = nowMs() + 2500;
    schedule(id, at);
    EXPECT_TRUE(waitFor([&] { return status(id) == "fired"; }, 20s)) << status(id);
    // The delay comes from the receipt's own time, so the polling above does not add to it: a
    // reminder for 10000 with a "fired" receipt made at 10140 gives 140. Without such a receipt
    // the result is -1, which fails a check for "never early".
    const Value receipts = call("getReminderReceipts", Map{});
    for (const Value& receipt : *receipts.as<List>()) {
      const Map& map = *receipt.as<Map>();
      if (readText(map, "reminder_id") == id && readText(map, "state") == "fired") {
        return readNumber(map, "createdAtMs", 0) - at;
      }
    }
    return -1;
  }

  // An ASSERT in here ends only this helper, not the case calling it. It takes the first window
  // found, so it suits cases with a single dialog open.
  static void press(const std::string& keys) {
    ASSERT_TRUE(waitFor([] { return !alarmWindows().empty(); }, 5s)) << "no alarm dialog";
    const std::string window = alarmWindows().front();
    ASSERT_EQ(platform::runProgram({"xdotool", "windowfocus", "--sync", window}, 5s), 0);
    // Runs through the shell so that a text such as "Tab space" is split into two keys, pressed
    // one after the other.
    ASSERT_EQ(platform::runProgram({"sh", "-c", "xdotool key --delay 50 " + keys}, 5s), 0);
  }

  static inline std::string missing;
  static inline fs::path* root = nullptr;
  static inline Child* xvfb = nullptr;
  static inline Child* mainInstance = nullptr;
  static inline PlatformDispatcher* dispatcher = nullptr;
};

TEST_F(AlarmEndToEndTest, EscapeStopsTheAlarm) {
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::int64_t late = ring(id);
  EXPECT_GE(late, 0) << "never early";
  std::printf("dialog marked fired %lld ms after the reminder's time\n",
              static_cast<long long>(late));
  press("Escape");
  EXPECT_TRUE(waitFor([&] { return status(id) == "dismissed"; }, 5s)) << status(id);
  EXPECT_EQ(receiptStates(id), (std::vector<std::string>{"scheduled_local", "fired", "dismissed"}));
  // The record can say "dismissed" a moment before the process has taken its window down, so the
  // window gets a wait of its own.
  EXPECT_TRUE(waitFor([] { return alarmWindows().empty(); }, 5s));
}

TEST_F(AlarmEndToEndTest, SnoozeRingsAgainTenMinutesLater) {
  const std::string id = "1F8FAD5B-D9CB-469F-A165-70867728950E";
  (void)ring(id);
  // The snooze counts from the answer, not from the reminder's first time. With the key pressed
  // between 50000 and 50400, the new time must lie between 650000 and 650400.
  const std::int64_t before = nowMs();
  press("Tab space");  // from "إيقاف" to "غفوة 10 دقائق"
  EXPECT_TRUE(waitFor([&] { return status(id) == "snoozed"; }, 5s)) << status(id);
  const Map record = alarm(id);
  EXPECT_GE(readNumber(record, "atEpochMs", 0), before + 600000);
  EXPECT_LE(readNumber(record, "atEpochMs", 0), nowMs() + 600000);
  const auto spooled = platform::readSpoolEntry(platform::nativeLocations().alarmSpool / id);
  ASSERT_TRUE(spooled.has_value()) << "a new task for the snooze";
  // The spooled task must carry the record's new generation, because an alarm started with any
  // other one presents nothing.
  EXPECT_EQ(spooled->generation, readText(record, "generation"));
  EXPECT_EQ(receiptStates(id), (std::vector<std::string>{"scheduled_local", "fired", "snoozed"}));
  cancel(id);
}

TEST_F(AlarmEndToEndTest, CancellingInTheApplicationClosesTheOpenDialog) {
  const std::string id = "2F8FAD5B-D9CB-469F-A165-70867728950E";
  (void)ring(id);
  // "fired" can be recorded before the window is up. Without this wait the check for no windows
  // could pass before the dialog had even appeared.
  ASSERT_TRUE(waitFor([] { return !alarmWindows().empty(); }, 5s));
  const auto cancelled = std::chrono::steady_clock::now();
  cancel(id);
  EXPECT_TRUE(waitFor([] { return alarmWindows().empty(); }, 5s)) << "the dialog stayed open";
  std::printf("dialog closed %lld ms after the cancel\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - cancelled)
                                         .count()));
  // Leaves the closing process time to write an answer, so that a wrong late "dismissed" would
  // show in the checks below.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(id), "cancelled");
  EXPECT_EQ(receiptStates(id), (std::vector<std::string>{"scheduled_local", "fired", "cancelled"}))
      << "nothing recorded for the dialog";
}

TEST_F(AlarmEndToEndTest, TwoRemindersAtTheSameTimeShowTwoDialogs) {
  const std::string first = "3F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string second = "4F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::int64_t at = nowMs() + 2500;
  schedule(first, at);
  schedule(second, at);
  EXPECT_TRUE(waitFor([&] { return status(first) == "fired" && status(second) == "fired"; }, 20s));
  // Counts all alarm windows on the shared display, so dialogs of earlier cases must be gone by
  // now; those cases wait for that or cancel their reminder.
  EXPECT_TRUE(waitFor([] { return alarmWindows().size() == 2; }, 5s)) << alarmWindows().size();
  cancel(first);
  cancel(second);
  EXPECT_TRUE(waitFor([] { return alarmWindows().empty(); }, 5s));
}

}  // namespace
}  // namespace korvel::host
