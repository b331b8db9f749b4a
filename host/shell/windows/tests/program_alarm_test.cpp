// Reminders of the running program under Wine. The alarm: a due reminder
// stored the way the application's "scheduleReminder" stores it, then
// `korvel.exe --korvel-alarm <id> <generation>` as its task would start it;
// the task dialog's answer lands in the store, every receipt reaches the
// running main window, whose home screen refreshes its alarm states, and the
// open-task answer brings up the main instance (a new one when none runs).
// The Task Scheduler: a reminder the program hands to its host at start is
// registered, or its failure (Wine 8 cannot register these tasks) recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "korvel/host/field_readers.h"
#include "korvel/host/platform/win32_alarm.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/reminder_machine.h"
#include "korvel/host/single_instance.h"
#include "program_support.h"

namespace korvel::host::program {
namespace {

using channel::Map;
using channel::Value;
using ::testing::ElementsAre;

const std::string kReminder = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kTask = "2C1B3A4D-0000-4000-8000-0000000000AA";
const std::string kTitle = "اتصل بأحمد";

struct AlarmAnswer {
  const char* name;
  const char* button;
  int buttonId;
  // The final delivery state when the system takes the snooze's new task;
  // without it the answer ends as "failed".
  const char* status;
  bool registersTask;
  bool opensMainWindow;
};

void PrintTo(const AlarmAnswer& answer, std::ostream* out) { *out << answer.name; }

// A main instance with its home screen listening, from a clean state.
class AlarmProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetUserState({kReminder});
    main = std::make_unique<Program>(std::vector<std::wstring>{},
                                     Program::Environment{trace.variable()});
    ASSERT_TRUE(waitUntil([&] { return trace.containsInOrder(0, {"call getPendingAction"}); }, 60s))
        << "the home screen did not start listening\n"
        << main->output();
    ASSERT_TRUE(
        waitUntil([&] { return (window = recordedMainWindow(main->pid())) != nullptr; }, 10s))
        << "no main window recorded";
  }
  void TearDown() override {
    main.reset();
    resetUserState({kReminder});
  }

  static std::string status() { return readText(readRecord(alarmKey(kReminder)), "status"); }

  // The application's "scheduleReminder" through the host's reminder
  // machine, due in a moment; the task it would have registered is kept
  // here. Returns a little ahead of the time, within the second an alarm
  // may start early: its dialog must still wait for the time.
  ReminderTask scheduleDueReminder() {
    auto tasks = std::make_shared<HeldTasks>();
    const std::int64_t at = epochMs() + 1500;
    const Value answer = successOf(callPlatform("scheduleReminder",
                                                Map{{"id", kReminder},
                                                    {"title", kTitle},
                                                    {"taskId", kTask},
                                                    {"atEpochMs", at},
                                                    {"revision", std::int64_t{1}},
                                                    {"serverRevision", std::int64_t{0}}},
                                                heldScheduler(tasks)));
    EXPECT_EQ(
        answer,
        Value(Map{{"id", kReminder}, {"revision", std::int64_t{1}}, {"status", "scheduled"}}));
    EXPECT_EQ(tasks->registered.size(), 1u);
    if (tasks->registered.empty()) return {};
    waitUntil([&] { return epochMs() >= at - 600; }, 5s);
    return tasks->registered.front();
  }

  // Waits for the alarm's task dialog, checks what it shows and presses the
  // button with this text, which must carry `buttonId`; then the alarm
  // process must end with 0.
  void answer(Program& alarm, const char* text, int buttonId) {
    HWND dialog = nullptr;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] { return (dialog = windowTitled(alarm.pid(), L"Korvel | كورفل")) != nullptr; }, 30s))
        << "no task dialog\n"
        << alarm.output();
    ASSERT_TRUE(waitUntil([&] { return status() == "fired"; }, 10s)) << status();
    std::printf("dialog up %lld ms after the alarm process started\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    const std::int64_t at = readNumber(readRecord(alarmKey(kReminder)), "atEpochMs", 0);
    for (const Map& receipt : reminderReceipts(kReminder)) {
      if (readText(receipt, "state") == "fired") {
        EXPECT_GE(readNumber(receipt, "createdAtMs", 0), at) << "shown before its time";
      }
    }
    const auto texts = childTexts(dialog);
    EXPECT_THAT(texts, ::testing::Contains(platform::toUtf16(kTitle)));
    EXPECT_THAT(texts, ::testing::Contains(L"موعد المنبّه"));

    HWND button = childWithText(dialog, platform::toUtf16(text));
    ASSERT_NE(button, nullptr) << "no button " << text;
    EXPECT_EQ(GetDlgCtrlID(button), buttonId);
    PostMessageW(button, BM_CLICK, 0, 0);
    const auto code = alarm.wait(15s);
    ASSERT_TRUE(code.has_value()) << "the alarm process did not end";
    EXPECT_EQ(*code, 0u);
  }

  ChannelTraceFile trace;
  std::unique_ptr<Program> main;
  HWND window = nullptr;
};

class AlarmAnswerTest : public AlarmProgramTest,
                        public ::testing::WithParamInterface<AlarmAnswer> {};

TEST_P(AlarmAnswerTest, IsStoredAndEveryReceiptReachesTheMainWindow) {
  const AlarmAnswer& given = GetParam();
  // Closed to the notification area, as while the user works elsewhere.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitUntil([&] { return IsWindowVisible(window) == FALSE; }, 10s));

  const ReminderTask task = scheduleDueReminder();
  ASSERT_FALSE(task.generation.empty());
  const std::size_t traced = trace.lines().size();
  Program alarm(alarmCommand(task));
  answer(alarm, given.button, given.buttonId);
  if (HasFatalFailure()) return;

  // A snooze keeps its promise only with a task: without one it is failed.
  const bool registered = reminderTaskEnabled(kReminder);
  const std::string expected = given.registersTask && !registered ? "failed" : given.status;
  if (given.registersTask) {
    std::printf("snooze: the Task Scheduler %s the new task\n", registered ? "took" : "refused");
  }
  EXPECT_EQ(status(), expected);
  EXPECT_THAT(receiptStates(kReminder), ElementsAre("scheduled_local", "fired", expected));

  EXPECT_TRUE(waitUntil(
      [&] {
        return trace.containsInOrder(traced,
                                     {"event reminder_receipt", "call getReminderSnapshot"});
      },
      10s))
      << "the main window was not told of the receipts";
  if (given.opensMainWindow) {
    EXPECT_TRUE(
        waitUntil([&] { return trace.containsInOrder(traced, {"event pending_action"}); }, 10s))
        << "the open-task action did not reach the application";
    EXPECT_TRUE(waitUntil([&] { return IsWindowVisible(window) != FALSE; }, 10s));
    EXPECT_TRUE(readRecord(record_keys::kPending).empty()) << "the action was not taken";
  } else {
    EXPECT_FALSE(IsWindowVisible(window)) << "the alarm brought the main window up";
  }
  EXPECT_TRUE(main->running());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AlarmAnswerTest,
    ::testing::Values(
        AlarmAnswer{"Stop", "إيقاف", platform::kStopButton, "dismissed", false, false},
        AlarmAnswer{"Snooze", "غفوة 10 دقائق", platform::kSnoozeButton, "snoozed", true, false},
        AlarmAnswer{"OpenTask", "فتح المهمة", platform::kOpenTaskButton, "dismissed", false, true}),
    [](const auto& answer) { return std::string(answer.param.name); });

// The program ended meanwhile, its record still naming its window: the
// open-task answer starts a new main instance, which shows its window and
// takes the action once its home screen listens.
TEST_F(AlarmProgramTest, OpenTaskWithoutARunningProgramStartsOne) {
  const ReminderTask task = scheduleDueReminder();
  ASSERT_FALSE(task.generation.empty());
  const DWORD ended = main->pid();
  main->end();
  Program alarm(alarmCommand(task));
  answer(alarm, "فتح المهمة", platform::kOpenTaskButton);
  if (HasFatalFailure()) return;

  HWND started = nullptr;
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto recorded = mainWindowOf(readRecord(record_keys::kState));
        started = reinterpret_cast<HWND>(static_cast<std::intptr_t>(recorded));
        DWORD owner = 0;
        const std::wstring image = platform::windowProcessImage(started, &owner);
        return owner != ended && _wcsicmp(image.c_str(), korvelExe().c_str()) == 0 &&
               IsWindowVisible(started) != FALSE;
      },
      60s))
      << "no new main window";
  EXPECT_TRUE(waitUntil([] { return readRecord(record_keys::kPending).empty(); }, 30s))
      << "the new instance did not take the action";
  EXPECT_EQ(status(), "dismissed");
}

// The user's reminder is in the database before the program starts: the
// start hands it to the host, which registers its task with the real Task
// Scheduler before the home screen shows. Wine 8 refuses it (the task's
// principal takes no logon type there): the program must then record the
// failure (the record and a receipt, read by the application at its next
// sync) and go on to its home screen; where the system takes the task, it
// must be there and enabled.
class ProgramSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override { resetUserState({kReminder}); }
  void TearDown() override { resetUserState({kReminder}); }
};

TEST_F(ProgramSchedulingTest, ReminderHandedOverAtStartIsRegisteredOrItsFailureRecorded) {
  const std::int64_t at = epochMs() + 600000;
  {
    const std::wstring exe = korvelExe();
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    wchar_t path[32768] = {};
    GetEnvironmentVariableW(L"PATH", path, std::size(path));
    Program seed({platform::toUtf16(kReminder), platform::toUtf16(kTask), std::to_wstring(at)},
                 {{L"PATH", folder + L";" + path}}, seedTool());
    ASSERT_EQ(seed.wait(60s), 0u) << seed.output();
  }
  ChannelTraceFile trace;
  Program main({}, {trace.variable()});
  ASSERT_TRUE(waitUntil(
      [&] {
        return trace.containsInOrder(0, {"call scheduleReminder", "call getPendingAction"});
      },
      60s))
      << "the start did not go on to its home screen\n"
      << main.output();
  // Settled once the host's worker has the system's answer.
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string status = readText(readRecord(alarmKey(kReminder)), "status");
        return status == "scheduled" || status == "failed";
      },
      10s));
  const Map record = readRecord(alarmKey(kReminder));
  EXPECT_EQ(readNumber(record, "atEpochMs", 0), at);
  EXPECT_EQ(readText(record, "title"), kTitle);
  EXPECT_EQ(readText(record, "taskId"), kTask);

  const bool registered = reminderTaskEnabled(kReminder);
  std::printf("the Task Scheduler %s the reminder's task\n", registered ? "took" : "refused");
  EXPECT_EQ(readText(record, "status"), registered ? "scheduled" : "failed");
  EXPECT_THAT(receiptStates(kReminder), ElementsAre(registered ? "scheduled_local" : "failed"));
  EXPECT_TRUE(main.running());
}

}  // namespace
}  // namespace korvel::host::program
