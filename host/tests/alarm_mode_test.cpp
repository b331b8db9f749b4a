// Alarm-process decisions with a scripted dialog, fakes and a fake clock: too
// early, missed, locked, stale, each answer, and a dialog closed by a change
// made elsewhere.
#include "korvel/host/alarm_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/single_instance.h"

namespace korvel::host {
namespace {

using channel::Map;
using channel::Value;
using testing::DispatcherTest;
using testing::FakeMutex;
using testing::FakeScheduler;

// Runs the alarm process's decisions inside the test, with fakes for desktop, dialog, lock, clock
// and scheduler. The fixture schedules one reminder through the dispatcher and moves the clock to
// its time; run() then starts the alarm mode with that reminder's id and generation. Session and
// dialog share the fixture's clock, so a wait or a tick moves time for everyone, and their hooks
// let a case change the store in the middle of a run. Afterwards the record, the receipts in order
// and the scheduler's tasks are compared. Cases with tables clear the records and call SetUp again
// for each row.
constexpr const char* kReminder = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kTask = "2C1B3A4D-0000-4000-8000-0000000000AA";
constexpr std::int64_t kAhead = 60000;

// Stands for the desktop: says whether it is unlocked and notes the waits and the main window
// openings asked of it. An openedWindow of -1 means that no opening was asked for yet.
struct FakeSession final : AlarmSession {
  bool unlocked = true;
  int opened = 0;
  std::int64_t openedWindow = -1;
  // The fake clock, moved on by a wait; what happens during the wait.
  testing::FakeSystemState* clock = nullptr;
  std::function<void()> whileWaiting;
  std::vector<std::int64_t> waits;
  bool desktopUnlocked() override { return unlocked; }
  void waitUntil(std::int64_t epochMs) override {
    waits.push_back(epochMs);
    // The hook runs while the clock still shows the time before the wait, so its change falls
    // within the wait. max() then keeps the clock from going back: waiting until 1000 at 1200
    // leaves 1200.
    if (whileWaiting) whileWaiting();
    clock->nowMs = std::max(clock->nowMs, epochMs);
  }
  void openMainInstance(std::int64_t mainWindow) override {
    ++opened;
    openedWindow = mainWindow;
  }
};

// Creates the dialog, runs `ticks` timer checks (each after `beforeTick`), then
// answers `answer` unless a check closed it first.
struct ScriptedDialog final : AlarmDialog {
  AlarmAnswer answer = AlarmAnswer::Stop;
  int ticks = 3;
  std::function<void(int)> beforeTick;

  bool shown = false;
  bool closedByCheck = false;
  std::string title;
  testing::FakeSystemState* clock = nullptr;
  std::int64_t shownAt = 0;

  AlarmAnswer show(const std::string& text,
                   const std::function<bool(bool created)>& stillCurrent) override {
    // Set before the first check, so shown tells that a dialog was asked for at all, even one
    // closed at once. shownAt keeps the clock at that moment for the "never early" check.
    shown = true;
    shownAt = clock->nowMs;
    title = text;
    // The first check passes true for a dialog just created, the later ones false. A refusal here
    // ends the dialog before any tick.
    if (!stillCurrent(true)) {
      closedByCheck = true;
      return AlarmAnswer::Stop;
    }
    for (int i = 0; i < ticks; ++i) {
      if (beforeTick) beforeTick(i);
      if (!stillCurrent(false)) {
        closedByCheck = true;
        // Stop is only a value to return with. After a refused check it must not be recorded as an
        // answer, which closedByCheck lets the cases tell apart.
        return AlarmAnswer::Stop;
      }
    }
    return answer;
  }
};

class AlarmModeTest : public DispatcherTest {
 public:
  // The cases below arrange through a reference to the fixture.
  using DispatcherTest::activate;
  using DispatcherTest::lock;
  using DispatcherTest::store;
  using DispatcherTest::success;
  using DispatcherTest::system;

  // These wrap the base fixture's own lock, scheduler, store and clock, so changes made through
  // the dispatcher and those made by the alarm run meet in the same state.
  FakeMutex mutex{lock};
  FakeScheduler tasks{scheduler};
  ReminderReports reports{store, clock};
  FakeSession session;
  ScriptedDialog dialog;
  std::int64_t at = 0;
  // The generation of the latest SetUp. A start that carries it stops matching as soon as the
  // reminder is scheduled anew.
  std::string generation;

  // Also called by the cases for each row. The clock is not reset, so each round lies later than
  // the last: from 100000 the reminder is due at 160000, the clock moves there, and the next round
  // is due at 220000.
  void SetUp() override {
    session.clock = system.get();
    dialog.clock = system.get();
    activate("guest", 1);
    at = system->nowMs + kAhead;
    (void)success("scheduleReminder", Map{{"profileId", "guest"},
                                          {"activationEpoch", std::int64_t{1}},
                                          {"id", kReminder},
                                          {"atEpochMs", at},
                                          {"revision", std::int64_t{1}},
                                          {"title", "اتصل بأحمد"},
                                          {"taskId", kTask}});
    generation = readText(alarm(), "generation");
    // Moved only after scheduling, so the reminder was registered as a future one and is now
    // exactly due.
    system->nowMs = at;
  }

  // Each run, even one that presents nothing, must end with the lock released and at least one
  // more flush of the scheduler, made while the lock was not held.
  void run(const std::vector<std::string>& arguments) {
    const int flushes = scheduler->flushes;
    runAlarmMode(parseStartMode(arguments),
                 AlarmServices{store, mutex, clock, tasks, reports, session}, dialog);
    EXPECT_EQ(lock->held, 0);
    // What the run changed reaches the system's scheduler, without the lock.
    EXPECT_GT(scheduler->flushes, flushes);
    EXPECT_EQ(scheduler->flushesUnderLock, 0);
  }
  void run() { run({"korvel", "--korvel-alarm", kReminder, generation}); }

  Map alarm() { return store.readRecord(alarmKey(kReminder)); }
  std::vector<std::string> receiptStates() {
    std::vector<std::pair<std::int64_t, std::string>> all;
    for (const auto& name : store.listRecords("Receipts")) {
      const Map receipt = store.readRecord("Receipts\\" + name);
      all.emplace_back(readNumber(receipt, "sequence", 0), readText(receipt, "state"));
    }
    // Receipts are put in order by their sequence number, so the result does not depend on the
    // order in which the store lists its names.
    std::sort(all.begin(), all.end());
    std::vector<std::string> states;
    for (auto& [sequence, state] : all) states.push_back(state);
    return states;
  }
  Map lastReceipt() {
    Map last;
    for (const auto& name : store.listRecords("Receipts")) {
      const Map receipt = store.readRecord("Receipts\\" + name);
      // An empty map reads as sequence 0, so the first receipt numbered 1 or more replaces it.
      // With no receipts the result stays empty.
      if (readNumber(receipt, "sequence", 0) > readNumber(last, "sequence", 0)) last = receipt;
    }
    return last;
  }
};

TEST_F(AlarmModeTest, StartsThatPresentNothing) {
  // A start that is early or does not match the current reminder changes nothing and keeps its
  // task. One that matches but comes too late or meets a locked desktop is recorded as failed and
  // loses its task. The times sit just past the limits: 1001 ms early and 120001 ms late here,
  // while the next test still presents at 1000 and 120000.
  const struct {
    const char* name;
    std::function<void(AlarmModeTest&)> arrange;
    std::vector<std::string> arguments;  // empty: the reminder's own activation
    std::string status;                  // afterwards
    bool taskKept;
    std::vector<std::string> receipts;
  } cases[] = {
      {"too early",
       [](AlarmModeTest& t) { t.system->nowMs = t.at - 1001; },
       {},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"stale generation",
       nullptr,
       {"korvel", "--korvel-alarm", kReminder, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"generation in another case",
       [](AlarmModeTest& t) {
         Map record = t.alarm();
         // A fixed generation that contains letters makes sure its lower-case form really differs.
         // The record and the fixture must both hold it, or the start would be refused as stale
         // for another reason.
         t.generation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
         record["generation"] = t.generation;
         t.store.writeRecord(alarmKey(kReminder), record);
       },
       {"lower"},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"not an id",
       nullptr,
       {"korvel", "--korvel-alarm", "x", "y"},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"extra argument", nullptr, {"extra"}, "scheduled", true, {"scheduled_local"}},
      {"another epoch",
       [](AlarmModeTest& t) { t.activate("guest", 2); },
       {},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"already answered",
       [](AlarmModeTest& t) {
         // Written straight into the store, so the task stays registered, which is why this row
         // expects it kept.
         Map record = t.alarm();
         record["status"] = "dismissed";
         t.store.writeRecord(alarmKey(kReminder), record);
       },
       {},
       "dismissed",
       true,
       {"scheduled_local"}},
      {"two minutes and one second late",
       [](AlarmModeTest& t) { t.system->nowMs = t.at + 120001; },
       {},
       "failed",
       false,
       {"scheduled_local", "failed"}},
      {"workstation locked",
       [](AlarmModeTest& t) { t.session.unlocked = false; },
       {},
       "failed",
       false,
       {"scheduled_local", "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    // A task left by the row before would make the check for a kept task meaningless. Lock state
    // and dialog are reset for the same reason.
    scheduler->tasks.clear();
    session.unlocked = true;
    dialog.shown = false;
    SetUp();
    // The change follows SetUp because it works from the new time and generation.
    if (c.arrange) c.arrange(*this);
    auto arguments = c.arguments;
    if (arguments.empty()) arguments = {"korvel", "--korvel-alarm", kReminder, generation};
    // "lower" and "extra" are markers in the table. The real arguments need the generation, which
    // is known only after SetUp, so they are built here.
    if (arguments == std::vector<std::string>{"lower"}) {
      std::string lower = generation;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
      arguments = {"korvel", "--korvel-alarm", kReminder, lower};
    }
    if (arguments == std::vector<std::string>{"extra"}) {
      // Id and generation are both right; the surplus argument alone must make the start count for
      // nothing.
      arguments = {"korvel", "--korvel-alarm", kReminder, generation, "more"};
    }
    run(arguments);
    EXPECT_FALSE(dialog.shown);
    EXPECT_EQ(alarm().at("status"), Value(c.status));
    EXPECT_EQ(scheduler->tasks.contains(kReminder), c.taskKept);
    EXPECT_EQ(receiptStates(), c.receipts);
  }
}

TEST_F(AlarmModeTest, AStartAheadOfTheTimeWaitsForIt) {
  // The edges still present: a second early (after waiting), two minutes late.
  const struct {
    std::int64_t offset;
    std::vector<std::int64_t> waits;
  } edges[] = {{-1000, {0}}, {-1, {0}}, {0, {}}, {120000, {}}};
  for (const auto& edge : edges) {
    SCOPED_TRACE(edge.offset);
    records->clear();
    session.waits.clear();
    dialog.shown = false;
    SetUp();
    system->nowMs = at + edge.offset;
    run();
    EXPECT_TRUE(dialog.shown);
    EXPECT_GE(dialog.shownAt, at) << "shown early";
    std::vector<std::int64_t> waits = edge.waits;
    // The 0 in the table only marks that one wait is expected. The reminder's time is known after
    // SetUp and is put in here: at -1000 and -1 the session is asked to wait until exactly that
    // time, at 0 and later not at all.
    for (auto& wait : waits) wait = at;
    EXPECT_EQ(session.waits, waits);
  }

  // A change made during the wait counts: the reminder was cancelled, or
  // moved to another time (a new generation).
  const std::function<void(AlarmModeTest&)> changes[] = {
      [](AlarmModeTest& t) {
        (void)t.success("cancelReminder", Map{{"profileId", "guest"},
                                              {"activationEpoch", std::int64_t{1}},
                                              {"id", kReminder},
                                              {"revision", std::int64_t{2}}});
      },
      [](AlarmModeTest& t) {
        (void)t.success("scheduleReminder", Map{{"profileId", "guest"},
                                                {"activationEpoch", std::int64_t{1}},
                                                {"id", kReminder},
                                                {"atEpochMs", t.at + 60000},
                                                {"revision", std::int64_t{2}},
                                                {"title", "اتصل بأحمد"},
                                                {"taskId", kTask}});
      }};
  for (const auto& change : changes) {
    records->clear();
    dialog.shown = false;
    SetUp();
    // Half a second early is within the second that is waited out, so the hook is sure to run.
    system->nowMs = at - 500;
    session.whileWaiting = [&] { change(*this); };
    run();
    // The hook refers to this round's loop variable and must not outlive it.
    session.whileWaiting = nullptr;
    EXPECT_FALSE(dialog.shown);
    // A reminder cancelled or moved during the wait was not missed, so it must not be marked as
    // failed.
    EXPECT_NE(alarm().at("status"), Value("failed"));
    EXPECT_EQ(receiptStates().size(), 2u) << "only the change's own receipt was added";
  }
}

TEST_F(AlarmModeTest, EachAnswerOnTime) {
  // Opening the task ends the reminder just as stopping does. The two differ only in the pending
  // action and the opened main window checked further down.
  const struct {
    AlarmAnswer answer;
    std::string status;
    std::string receipt;
  } cases[] = {{AlarmAnswer::Stop, "dismissed", "dismissed"},
               {AlarmAnswer::OpenTask, "dismissed", "dismissed"},
               {AlarmAnswer::Snooze, "snoozed", "snoozed"},
               {AlarmAnswer::Failed, "failed", "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    records->clear();
    scheduler->tasks.clear();
    session.opened = 0;
    SetUp();
    dialog.answer = c.answer;
    // The dialog's own checks: the task is gone and the record says "fired".
    const int flushes = scheduler->flushes;
    dialog.beforeTick = [this, flushes](int) {
      EXPECT_FALSE(scheduler->tasks.contains(kReminder));
      EXPECT_EQ(alarm().at("status"), Value("fired"));
      EXPECT_EQ(scheduler->flushes, flushes) << "the dialog waited for the system's scheduler";
    };
    // Comes after the records were cleared, since the window is kept in the same store.
    recordMainWindow(store, 0x4242);
    run();
    EXPECT_EQ(dialog.title, "اتصل بأحمد");
    EXPECT_FALSE(dialog.closedByCheck);
    const Map record = alarm();
    EXPECT_EQ(record.at("status"), Value(c.status));
    EXPECT_EQ(receiptStates(), (std::vector<std::string>{"scheduled_local", "fired", c.receipt}));
    // The occurrence's id ties the record to its latest receipt, so both must show the same one.
    const std::string occurrence = readText(record, "occurrenceId");
    EXPECT_TRUE(isUuid(occurrence));
    EXPECT_EQ(lastReceipt().at("occurrence_id"), Value(occurrence));

    if (c.answer == AlarmAnswer::Snooze) {
      // A new generation makes any further start for the first ringing stale, so only the snoozed
      // task can ring.
      EXPECT_NE(readText(record, "generation"), generation);
      // The ticks do not move the clock here, so the answer falls exactly on the reminder's time
      // and the snooze ends 600000 ms, ten minutes, after it.
      EXPECT_EQ(record.at("atEpochMs"), Value(at + 600000));
      ASSERT_TRUE(scheduler->tasks.contains(kReminder));
      EXPECT_EQ(scheduler->tasks.at(kReminder).generation, readText(record, "generation"));
      EXPECT_EQ(scheduler->tasks.at(kReminder).atEpochMs, at + 600000);
      EXPECT_EQ(lastReceipt().at("snoozed_until"), Value(isoUtc(at + 600000)));
    } else {
      EXPECT_FALSE(scheduler->tasks.contains(kReminder));
    }
    if (c.answer == AlarmAnswer::OpenTask) {
      EXPECT_EQ(session.opened, 1);
      EXPECT_EQ(session.openedWindow, 0x4242) << "the recorded main window is the one asked";
      // The pending action names the profile and epoch along with the task, so it stays tied to
      // the activation in which the alarm rang.
      EXPECT_EQ(store.readRecord("Pending"), (Map{{"action", "open_task"},
                                                  {"taskId", kTask},
                                                  {"profileId", "guest"},
                                                  {"activationEpoch", std::int64_t{1}}}));
    } else {
      EXPECT_EQ(session.opened, 0);
      EXPECT_EQ(store.readRecord("Pending"), Map{});
    }
  }
}

TEST_F(AlarmModeTest, AFailedSnoozeRegistrationIsRecordedAsFailed) {
  dialog.answer = AlarmAnswer::Snooze;
  // Set from within the dialog, because the registration made by SetUp has to succeed first. Only
  // the one for the snooze then fails.
  dialog.beforeTick = [this](int) { scheduler->registerFails = "Register reminder failed (5)"; };
  run();
  EXPECT_EQ(alarm().at("status"), Value("failed"));
  EXPECT_EQ(receiptStates(), (std::vector<std::string>{"scheduled_local", "fired", "failed"}));
}

// A notification cleared without an answer ends the alarm like the timeout:
// the record stays "fired" for the application to answer, nothing is added.
TEST_F(AlarmModeTest, AnUnansweredEndLeavesTheReminderFired) {
  dialog.answer = AlarmAnswer::Unanswered;
  recordMainWindow(store, 0x4242);
  run();
  // Tells this end from a dialog closed by a check: here the dialog itself returned, without an
  // answer.
  EXPECT_FALSE(dialog.closedByCheck);
  EXPECT_EQ(alarm().at("status"), Value("fired"));
  // The generation stays as it was and the task is gone, so the reminder does not ring again by
  // itself.
  EXPECT_EQ(readText(alarm(), "generation"), generation);
  EXPECT_EQ(receiptStates(), (std::vector<std::string>{"scheduled_local", "fired"}));
  EXPECT_FALSE(scheduler->tasks.contains(kReminder));
  EXPECT_EQ(session.opened, 0);
  EXPECT_EQ(store.readRecord("Pending"), Map{});
}

TEST_F(AlarmModeTest, ADialogClosesWithoutRecordingWhenItIsNoLongerCurrent) {
  const struct {
    const char* name;
    std::function<void(AlarmModeTest&)> change;
    std::string status;
    std::vector<std::string> receipts;
  } cases[] = {
      {"cancelled in the application",
       [](AlarmModeTest& t) {
         (void)t.success("cancelReminder", Map{{"profileId", "guest"},
                                               {"activationEpoch", std::int64_t{1}},
                                               {"id", kReminder},
                                               {"revision", std::int64_t{2}}});
       },
       "cancelled",
       {"scheduled_local", "fired", "cancelled"}},
      {"another profile",
       [](AlarmModeTest& t) { t.activate("guest", 2); },
       "fired",
       {"scheduled_local", "fired"}},
      {"workstation locked",
       [](AlarmModeTest& t) { t.session.unlocked = false; },
       "fired",
       {"scheduled_local", "fired"}},
      {"five minutes unanswered",
       [](AlarmModeTest& t) { t.system->nowMs += 300001; },
       "fired",
       {"scheduled_local", "fired"}},
      {"store busy",
       [](AlarmModeTest& t) { t.lock->busy = true; },
       "fired",
       {"scheduled_local", "fired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->clear();
    scheduler->tasks.clear();
    session.unlocked = true;
    SetUp();
    dialog.closedByCheck = false;
    // Snooze would leave the clearest traces, a "snoozed" record and a new task, if a closed
    // dialog's answer were recorded after all.
    dialog.answer = AlarmAnswer::Snooze;
    dialog.beforeTick = [&](int tick) {
      // The change comes at the second tick, so the first check has already passed and the dialog
      // was properly open before it was closed.
      if (tick == 1) c.change(*this);
    };
    run();
    // Released before the next round, whose SetUp goes through the dispatcher and the same lock.
    lock->busy = false;
    EXPECT_TRUE(dialog.closedByCheck);
    EXPECT_EQ(alarm().at("status"), Value(c.status));
    EXPECT_EQ(receiptStates(), c.receipts);
    EXPECT_FALSE(scheduler->tasks.contains(kReminder)) << "no snooze was registered";
  }
  // Four minutes without an answer keep the dialog open.
  records->clear();
  SetUp();
  dialog.closedByCheck = false;
  // Three ticks of 80000 ms put the checks at 80000, 160000 and 240000 ms, all below the five
  // minutes after which the dialog closes.
  dialog.beforeTick = [this](int) { system->nowMs += 80000; };
  run();
  EXPECT_FALSE(dialog.closedByCheck);
}

}  // namespace
}  // namespace korvel::host
