/*
 * Drives AppStore through whole command sequences and checks what each leaves in the database, in
 * the queue of commands for the server and in the calls made to the platform host. A test puts
 * records into the database first, then calls start(), because the store reads its profile and
 * lists while it initializes; a later direct write shows in the lists after refresh(). Results are
 * read back with stored() and outbox(), which ask the running store for its active profile and so
 * need one. Time moves when a test advances the timers, and a second start() on the same database
 * stands for a restart of the application.
 */
#include "app_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "scripted_server.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::await;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Serves as a profile id and as the tail of the "account:", "session:" and "draft:" keys. The part
// after the bar equals the id in the account record that seedAccount() writes.
constexpr const char* kAccountProfile = "aHR0cHM6Ly9leGFtcGxlLm9yZw|u1";

// The parse result is dereferenced without a check, so the text must be a valid time.
Instant at(const char* text) { return *parseTime(text); }

// Builds the date type the store's commands take. It goes through milliseconds since the epoch, so
// it names the same instant in whatever zone the tests run, and anything finer than a millisecond
// is cut off.
QDateTime local(const char* text) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at(text).time_since_epoch()).count());
}

// A store on a real database in a temporary folder, a scripted host on the
// channel, an in-memory secure store, a fixed clock and hand-driven timers.
class AppStoreTest : public ::testing::Test {
 protected:
  // The order matters: the data folder must be set before the database opens, since open() takes
  // no path, and the host needs its activateProfile answer before a store starts. Other host
  // methods stay unanswered until a test scripts them, which the store sees as a host that lacks
  // them.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    database = await(LocalDatabase::open());
    host.answerWith("activateProfile", Value());
    server.answer(testing::ScriptedServer::json(503, R"({"message":"unavailable"})"));
  }

  // The store goes first because it holds a reference to the database that is closed next.
  void TearDown() override {
    stop();
    await(database->close());
  }

  // Also runs when there is no store, as on the first start() of a test or in TearDown() after a
  // test has stopped its own.
  void stop() { testing::disposeStore(store); }

  // Disposes of the running store before building the next one on the same database, so two never
  // overlap. The returned reference is valid until the next stop() or start(). The clock callback
  // reads the field now at each call instead of copying it.
  AppStore& start() {
    stop();
    store = std::make_unique<AppStore>(
        *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
    await(store->initialize());
    return *store;
  }

  // Seeds a signed-in account profile with a stored session token. Its
  // server is a loopback one that is always unavailable, so sync cycles
  // started by the store send nothing and change no record.
  void seedAccount(bool withToken = true) {
    // Has to run before start(), which picks up the active profile from this entry.
    await(database->setMeta("active_profile", kAccountProfile));
    await(database->setMeta("server_url", server.baseUrl()));
    await(database->setMeta(
        std::string("account:") + kAccountProfile,
        R"({"id":"u1","email":"a@example.org","display_name":"أ","time_zone":"Asia/Riyadh"})"));
    // Without a token the entries are left as they are, so a token from an earlier call stays
    // until the test clears it.
    if (withToken) secureStore.entries[QString("session:") + kAccountProfile] = "token-1";
  }

  // Stores the record alone and queues no command for the server, so seeded data never adds to
  // outbox(). A running store does not list it before its next reload.
  void seed(const std::string& profile, const std::string& type, const std::string& payload) {
    await(database->mutate(profile, type, Json::parse(payload)));
  }

  // Lists the commands of the active profile in the order they were queued, which tests rely on
  // when they index into the result.
  std::vector<PendingCommand> outbox() { return await(database->pending(store->activeProfile())); }
  // Reads the database and not the store's lists, so it also finds records marked deleted. A
  // missing record comes back as a null Json.
  Json stored(const std::string& type, const std::string& id) {
    return await(database->entity(store->activeProfile(), type, id)).value_or(Json());
  }

  // Members are destroyed in reverse order, so the store at the end goes before the timers, bridge
  // and database it uses, and the folder outlives the database inside it.
  QTemporaryDir dir;
  testing::ScriptedServer server;
  std::unique_ptr<LocalDatabase> database;
  // Both the scripted host and the bridge are built from the two sides of this messenger, so it
  // must be declared before them.
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  // The dates in the tests are chosen around this instant: a reminder at 08:00 on the same day is
  // already too late, one at 09:00 is still ahead.
  Instant now = at("2026-12-15T08:00:00Z");
  std::unique_ptr<AppStore> store;
};

TEST_F(AppStoreTest, FirstStartIsAGuestWithEpochOneAndANewDevice) {
  AppStore& s = start();
  EXPECT_EQ(s.activeProfile(), "guest");
  EXPECT_EQ(s.activationEpoch(), 1);
  EXPECT_EQ(await(database->getMeta("activation_epoch")), "1");
  EXPECT_EQ(await(database->getMeta("active_profile")), "guest");
  ASSERT_FALSE(s.deviceId().empty());
  EXPECT_EQ(await(database->getMeta("device_id")), s.deviceId());
  EXPECT_EQ(s.client(), nullptr);
  EXPECT_FALSE(s.needsSignIn());
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_TRUE(s.reminders().empty());

  // One start tells the host about one activation, carrying the epoch just stored and an empty
  // list of reminders to transfer.
  const auto activations = host.callsOf("activateProfile");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].arguments, Value(Map{{"profileId", "guest"},
                                                {"activationEpoch", std::int64_t{1}},
                                                {"transferReminderIds", channel::List{}}}));
  EXPECT_THAT(host.methods(), Contains("getCapabilities"));

  // The next start raises the epoch and keeps the device.
  const std::string device = s.deviceId();
  // Stopping leaves the database in place, so the next start finds epoch 1 and stores 2, while the
  // device id is read back and not made anew.
  stop();
  EXPECT_EQ(start().activationEpoch(), 2);
  EXPECT_EQ(store->deviceId(), device);
}

// Each row breaks one condition for having a client: a token, a secure store that answers, a
// server address. The user is known in every row, so a missing client shows as a need to sign in
// and not as a guest.
TEST_F(AppStoreTest, AccountProfileGetsAClientOnlyWithAReadableToken) {
  struct Case {
    const char* why;
    bool token;
    bool keyringFails;
    std::string serverUrl;
    bool client;
  };
  for (const auto& c : {Case{"token present", true, false, server.baseUrl(), true},
                        Case{"token missing", false, false, server.baseUrl(), false},
                        Case{"keyring fails", true, true, server.baseUrl(), false},
                        Case{"empty server address", true, false, "", false}}) {
    SCOPED_TRACE(c.why);
    seedAccount(c.token);
    // Must follow seedAccount(), which writes the loopback address itself; the last row replaces
    // it with an empty one.
    await(database->setMeta("server_url", c.serverUrl));
    secureStore.failing = c.keyringFails;
    AppStore& s = start();
    ASSERT_TRUE(s.user().has_value());
    EXPECT_EQ(s.user()->id, "u1");
    EXPECT_EQ(s.client() != nullptr, c.client);
    // The expectation is the exact opposite of having a client, so the two can't both hold for an
    // account.
    EXPECT_EQ(s.needsSignIn(), !c.client);
    // The periodic timer runs, but a tick without a client ends at once: it
    // asks the host for nothing (no receipts to upload, nothing to refresh).
    if (!c.client) {
      // Drops the calls made during the start, so that what is left comes from the timer tick.
      host.clear();
      timers->advance(AppStore::kSyncInterval);
      EXPECT_EQ(host.methods(), std::vector<std::string>{});
    }
    stop();
    // Needed between rows: the "token missing" row does not remove the token that the row before
    // it stored.
    secureStore.entries.clear();
    secureStore.failing = false;
  }
}

TEST_F(AppStoreTest, ListsHoldTheActiveProfileInDisplayOrder) {
  // The due time is inserted without quotes around it, so callers pass either a quoted string or a
  // bare null.
  const char* task =
      R"({"id":"%s","title":"t","status":"%s","due_at":%s,"created_at":"%s","deleted":%s})";
  auto seedTask = [&](const char* id, const char* status, const char* due, const char* created,
                      bool deleted = false) {
    char payload[512];
    std::snprintf(payload, sizeof payload, task, id, status, due, created,
                  deleted ? "true" : "false");
    seed("guest", "task", payload);
  };
  // Has the earliest due time of the tasks, yet is expected last, because completed tasks come
  // after open ones.
  seedTask("done-early", "completed", R"("2026-01-01T00:00:00.000Z")", "2026-01-01T00:00:00.000Z");
  seedTask("undated", "open", "null", "2026-12-01T00:00:00.000Z");
  seedTask("later", "open", R"("2026-12-20T00:00:00.000Z")", "2026-12-01T00:00:00.000Z");
  // This pair shares a due time, so the creation time decides: the one from 2 November is listed
  // before the one from 1 November.
  seedTask("sooner-old", "open", R"("2026-12-16T00:00:00.000Z")", "2026-11-01T00:00:00.000Z");
  seedTask("sooner-new", "open", R"("2026-12-16T00:00:00.000Z")", "2026-11-02T00:00:00.000Z");
  seedTask("gone", "open", "null", "2026-12-01T00:00:00.000Z", true);
  seed("other", "task", R"({"id":"elsewhere","title":"x"})");
  // Seeded in the reverse of the firing order, so the expected r1 before r2 can't come from the
  // order of insertion.
  seed("guest", "reminder", R"({"id":"r2","title":"b","fire_at":"2026-12-18T00:00:00.000Z"})");
  seed("guest", "reminder", R"({"id":"r1","title":"a","fire_at":"2026-12-17T00:00:00.000Z"})");
  seed("guest", "reminder",
       R"({"id":"r0","title":"c","fire_at":"2026-12-16T00:00:00.000Z","deleted":true})");

  AppStore& s = start();
  std::vector<std::string> ids;
  for (const auto& t : s.tasks()) ids.push_back(t.id);
  // Open tasks come by due time, then those without one, then completed ones. The deleted task and
  // the one in the other profile do not appear.
  EXPECT_THAT(ids, ElementsAre("sooner-new", "sooner-old", "later", "undated", "done-early"));
  ASSERT_EQ(s.reminders().size(), 2u);
  EXPECT_EQ(s.reminders()[0].id, "r1");
  ASSERT_EQ(s.deletedReminders().size(), 1u);
  EXPECT_EQ(s.deletedReminders()[0].id, "r0");
}

// The lists and the host's widget follow what another connection writes, as
// a background sync does from its own process, at the next reload; a reload
// with nothing new keeps the lists.
TEST_F(AppStoreTest, AReloadShowsWhatAnotherConnectionWrote) {
  // Counts the tasks in the latest widget update, or gives zero if there has been none since the
  // host's calls were last cleared.
  const auto widgetTasks = [&] {
    const auto calls = host.callsOf("updateWidget");
    if (calls.empty()) return std::size_t{0};
    return calls.back().arguments.as<Map>()->at("tasks").as<List>()->size();
  };
  seed("guest", "task", R"({"id":"mine","title":"t"})");
  AppStore& s = start();
  ASSERT_EQ(s.tasks().size(), 1u);
  // Keeps the address of the first task. If the list were built again its elements would be new
  // objects, so an equal address after the reload shows that the list was left in place.
  const TaskItem* held = &s.tasks()[0];
  host.clear();
  await(s.refresh());
  EXPECT_EQ(&s.tasks()[0], held);  // not read again
  // The widget is updated even by a reload that found nothing new, as the calls were cleared just
  // before it.
  EXPECT_EQ(widgetTasks(), 1u);

  {
    // Opens the same database file through a second connection and closes it again before the
    // store reloads.
    auto other = await(LocalDatabase::open());
    await(other->mutate("guest", "task", Json::parse(R"({"id":"theirs","title":"t"})")));
    await(other->close());
  }
  await(s.refresh());
  std::vector<std::string> ids;
  for (const auto& t : s.tasks()) ids.push_back(t.id);
  EXPECT_THAT(ids, UnorderedElementsAre("mine", "theirs"));
  EXPECT_EQ(widgetTasks(), 2u);
}

TEST_F(AppStoreTest, GuestCommandsWriteRecordsAndNoCommands) {
  AppStore& s = start();
  const TaskItem task = await(s.addTask("  اجتماع الفريق  ", local("2026-12-16T09:00:00Z")));
  EXPECT_EQ(task.title, "اجتماع الفريق");
  EXPECT_EQ(task.dueAt, at("2026-12-16T09:00:00Z"));
  // A guest has no account record to take a zone from and gets this one; signed-in tasks use the
  // zone of the account.
  EXPECT_EQ(task.timeZone, "Asia/Aden");
  EXPECT_EQ(task.createdAt, now);
  ASSERT_EQ(s.tasks().size(), 1u);

  // The calls below keep passing the task as it was first returned. The step survives the later
  // edit because the store works from the stored record and not from this outdated copy.
  await(s.saveStep(task, "خطوة", std::nullopt));
  // Giving a date and no time replaces the time set at creation: dueAt ends up empty and dueDate
  // holds the day.
  await(s.updateTask(task, std::nullopt, std::string("2026-12-20"), "ملاحظة", "اسم جديد"));
  const ReminderItem reminder =
      await(s.addReminder("تذكير", local("2026-12-15T09:00:00Z"), task.id));
  await(s.setCompleted(task, true));
  // Deleting marks the record and keeps it, so the checks can still read its title, notes and
  // step, although the list no longer shows it.
  await(s.deleteTask(task));

  const TaskItem saved = TaskItem::fromJson(stored("task", task.id));
  EXPECT_EQ(saved.title, "اسم جديد");
  EXPECT_EQ(saved.notes, "ملاحظة");
  EXPECT_EQ(saved.dueDate, "2026-12-20");
  EXPECT_FALSE(saved.dueAt.has_value());
  EXPECT_TRUE(saved.completed);
  EXPECT_TRUE(saved.deleted);
  ASSERT_EQ(saved.subtasks.size(), 1u);
  EXPECT_FALSE(ReminderItem::fromJson(stored("reminder", reminder.id)).enabled);
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(s.tasks().empty());
}

TEST_F(AppStoreTest, SignedInCommandsCarryTheStoredRevisionAsBase) {
  seedAccount();
  // The server revision of 5 is what the commands on this task must name as their base, however
  // many local changes come first.
  seed(kAccountProfile, "task",
       R"({"id":"t1","title":"قديم","status":"open","revision":5,"time_zone":"Africa/Cairo"})");
  seed(
      kAccountProfile, "reminder",
      R"({"id":"r1","title":"ر","fire_at":"2026-12-16T00:00:00.000Z","revision":3,"enabled":false,"_local_revision":4})");
  AppStore& s = start();
  // Taken once and passed to each later call, so the commands have to get their data from the
  // stored record.
  const TaskItem task = s.tasks().at(0);
  const ReminderItem reminder = s.reminders().at(0);

  const TaskItem created = await(s.addTask("جديد"));
  await(s.updateTask(task, local("2026-12-17T10:00:00Z"), std::nullopt, " ن ", " عنوان "));
  await(s.saveStep(task, "خطوة", std::nullopt));
  await(s.setCompleted(task, true));
  await(s.setCompleted(task, false));
  await(s.editReminder(reminder, "ر2", local("2026-12-18T00:00:00Z")));
  await(s.cancelReminder(reminder));
  await(s.deleteTask(task));

  const auto commands = outbox();
  std::vector<std::string> operations;
  for (const auto& c : commands) operations.push_back(c.body["operation"]);
  EXPECT_THAT(operations,
              ElementsAre("create_task", "update_task", "upsert_subtask", "complete_task",
                          "reopen_task", "update_reminder", "cancel_reminder", "delete_task"));
  for (const auto& c : commands) {
    EXPECT_EQ(c.body["schema_version"], 1);
    EXPECT_EQ(c.body["command_id"], c.id);
    EXPECT_EQ(c.body["execution_mode"], "execute");
  }
  // Creation has no target; every change targets the stored revision, which
  // local changes never raise.
  EXPECT_FALSE(commands[0].body.contains("target"));
  // The id is chosen locally and sent along, so the local record and the command speak of the same
  // task.
  EXPECT_EQ(commands[0].body["args"]["id"], created.id);
  EXPECT_EQ(commands[0].body["args"]["time_zone"], "Asia/Riyadh");
  // Positions of the task commands in the list above; 5 and 6 belong to the reminder, and 0 is the
  // creation.
  for (std::size_t i : {1u, 2u, 3u, 4u, 7u}) {
    EXPECT_EQ(commands[i].body["target"], Json::parse(R"({"entity_id":"t1","base_revision":5})"));
  }
  EXPECT_EQ(commands[5].body["target"]["base_revision"], 3);
  // The title is trimmed while the notes keep their spaces. The date that was not given is sent as
  // an explicit null next to the new time.
  EXPECT_EQ(commands[1].body["args"],
            Json::parse(R"({"title":"عنوان","notes":" ن ","due_at":"2026-12-17T10:00:00.000Z",
                           "due_date":null,"time_zone":"Asia/Riyadh"})"));
  // The first step of a task gets position 0.
  EXPECT_EQ(commands[2].body["args"]["position"], 0);
  // The step added just before is still open when the task is completed, and the command carries
  // the confirmation for that.
  EXPECT_EQ(commands[3].body["args"], Json::parse(R"({"confirm_open_subtasks":true})"));
  EXPECT_EQ(commands[5].body["args"]["enabled"], true);
  // The local record keeps its zone while the command carries the current one.
  EXPECT_EQ(TaskItem::fromJson(stored("task", "t1")).timeZone, "Africa/Cairo");
  // Editing a cancelled reminder enabled it; each local copy counted up.
  const ReminderItem after = ReminderItem::fromJson(stored("reminder", "r1"));
  // Starts at 4 from the seeded record; the edit makes it 5 and the cancellation 6.
  EXPECT_EQ(after.localRevision, 6);
  EXPECT_FALSE(after.enabled);
}

// Four reminders cover the cases: a and b are linked and enabled, c is linked but cancelled
// beforehand, and the last has no task.
TEST_F(AppStoreTest, CompletingDisablesOnlyEnabledLinkedRemindersInOneWrite) {
  AppStore& s = start();
  const TaskItem task = await(s.addTask("مهمة"));
  const auto a = await(s.addReminder("أ", local("2026-12-16T00:00:00Z"), task.id));
  const auto b = await(s.addReminder("ب", local("2026-12-16T01:00:00Z"), task.id));
  const auto c = await(s.addReminder("ج", local("2026-12-16T02:00:00Z"), task.id));
  await(s.cancelReminder(c));
  const auto other = await(s.addReminder("د", local("2026-12-16T03:00:00Z")));
  // Read after the cancellation and before the completion, so any further write to c would show as
  // a higher number.
  const std::int64_t cRevision = ReminderItem::fromJson(stored("reminder", c.id)).localRevision;

  await(s.setCompleted(task, true));
  for (const auto& r : {a, b}) {
    const auto after = ReminderItem::fromJson(stored("reminder", r.id));
    EXPECT_FALSE(after.enabled);
    // A new reminder starts at 1, and being disabled counts as one local change.
    EXPECT_EQ(after.localRevision, 2);
    EXPECT_EQ(after.deliveryState, "pending");
  }
  EXPECT_EQ(ReminderItem::fromJson(stored("reminder", c.id)).localRevision, cRevision);
  EXPECT_TRUE(ReminderItem::fromJson(stored("reminder", other.id)).enabled);

  await(s.setCompleted(task, false));  // reopening leaves them disabled
  EXPECT_FALSE(ReminderItem::fromJson(stored("reminder", a.id)).enabled);
}

// A sync may store a newer server copy of a linked reminder after the last
// reload; completing or deleting the task must disable that copy, not put the
// older listed one back (its revision would go backwards).
TEST_F(AppStoreTest, CompletingOrDeletingDisablesTheStoredCopiesOfLinkedReminders) {
  AppStore& s = start();
  // Each round makes its own task and reminder, so deleting does not start from what completing
  // left behind.
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "delete" : "complete");
    const TaskItem task = await(s.addTask("مهمة"));
    const ReminderItem reminder =
        await(s.addReminder("منبه", local("2026-12-16T00:00:00Z"), task.id));
    // Built from the stored record, so it keeps the id and the link to the task and differs in
    // revision and title alone.
    Json newer = stored("reminder", reminder.id);
    newer["revision"] = 7;
    newer["title"] = "من الخادم";
    await(database->mutate("guest", "reminder", newer));  // the lists are not reloaded

    if (deleting) {
      await(s.deleteTask(task));
    } else {
      await(s.setCompleted(task, true));
    }
    const ReminderItem after = ReminderItem::fromJson(stored("reminder", reminder.id));
    EXPECT_FALSE(after.enabled);
    // Disabling is a local change and leaves the server revision at 7.
    EXPECT_EQ(after.revision, 7);
    EXPECT_EQ(after.title, "من الخادم");
  }
}

// A host answer that arrives after the profile or epoch moved on belongs to
// the older activation and must not be kept.
TEST_F(AppStoreTest, HostAnswersArrivingAfterANewerStartAreDropped) {
  AppStore& s = start();
  // Runs while addReminder() is waiting for the host, which puts the epoch change between the
  // question and the answer.
  host.answer("scheduleReminder", [this](const Value&) {
    // A newer start of the application raises the stored epoch while the
    // host is answering.
    (void)database->setMeta("activation_epoch", "99");
    return channel::MethodResult(channel::Success{Map{{"status", "scheduled"}}});
  });
  const ReminderItem reminder = await(s.addReminder("منبه", local("2026-12-16T00:00:00Z")));
  EXPECT_EQ(host.callsOf("scheduleReminder").size(), 1u);
  // The host was asked once and said "scheduled", but the store was started under epoch 1 and the
  // database now says 99, so no state is recorded.
  EXPECT_FALSE(s.alarmStates().contains(reminder.id));
}

TEST_F(AppStoreTest, StepsKeepPositionsAndTheLimitOnlyStopsNewOnes) {
  AppStore& s = start();
  const TaskItem task = await(s.addTask("مهمة"));
  for (int i = 0; i < 3; ++i) await(s.saveStep(task, "خطوة " + std::to_string(i), std::nullopt));
  // Three steps hold positions 0 to 2, so the next one is appended at 3.
  await(s.saveStep(task, "الرابعة", std::nullopt));
  TaskItem saved = TaskItem::fromJson(stored("task", task.id));
  ASSERT_EQ(saved.subtasks.size(), 4u);
  EXPECT_EQ(saved.subtasks[3].position, 3);

  // Moving a step: two saves that exchange positions.
  const TaskStep first = saved.subtasks[0];
  const TaskStep second = saved.subtasks[1];
  // Leaves the completed state unset, which keeps it as it was. Until the second save both steps
  // have position 1.
  await(s.saveStep(task, first.title, first, std::nullopt, second.position));
  await(s.saveStep(task, second.title, second, true, first.position));
  saved = TaskItem::fromJson(stored("task", task.id));
  // The stored steps are ordered by position, so the exchange shows in their order.
  EXPECT_EQ(saved.subtasks[0].id, second.id);
  EXPECT_TRUE(saved.subtasks[0].completed);
  EXPECT_EQ(saved.subtasks[1].id, first.id);

  // A full task refuses a new step but still renames one.
  std::vector<TaskStep> steps;
  // Exactly 200 steps is full: adding one more is refused.
  for (int i = 0; i < 200; ++i) {
    steps.push_back({"s" + std::to_string(i), "x", false, i, 0});
  }
  const TaskItem full = saved.copyWith({.subtasks = steps});
  // Written straight to the database, so the refusal must come from counting the stored steps; the
  // task passed in was returned before it had any.
  await(database->mutate("guest", "task", full.toJson()));
  EXPECT_THROW(await(s.saveStep(task, "جديدة", std::nullopt)), StoreError);
  // Passing an existing step makes this an edit, which adds nothing to the count.
  await(s.saveStep(task, "اسم آخر", steps[5]));
  EXPECT_EQ(TaskItem::fromJson(stored("task", task.id)).subtasks[5].title, "اسم آخر");
}

TEST_F(AppStoreTest, RefusalsCarryTheirTextAndWriteNothing) {
  seedAccount();
  AppStore& s = start();
  const TaskItem task = await(s.addTask("مهمة"));
  const TaskItem done = await(s.addTask("منجزة"));
  await(s.setCompleted(done, true));
  const ReminderItem reminder = await(s.addReminder("منبه", local("2026-12-16T00:00:00Z")));
  // The longest title accepted; one character more is refused.
  const std::string exact(256, 'a');
  const std::string tooLong(257, 'a');
  // 260 characters in all but 250 once trimmed. A new task accepts it, while updateTask() and
  // saveStep() are expected to refuse the same text, because they count it before trimming.
  const std::string padded = std::string(5, ' ') + std::string(250, 'b') + std::string(5, ' ');
  await(s.addTask(exact));
  await(s.addTask(padded));  // trimmed before counting
  // Counted after the accepted additions, so that an equal number at the end means no refused call
  // queued a command.
  const std::size_t before = outbox().size();

  // Copies that are valid except for an id under which nothing is stored.
  TaskItem ghost = task;
  ghost.id = "no-such-task";
  ReminderItem ghostReminder = reminder;
  ghostReminder.id = "no-such-reminder";
  // A reminder must lie strictly after the current time, so the same instant is refused.
  const QDateTime past = local("2026-12-15T08:00:00Z");  // equal to now
  const QDateTime later = local("2026-12-16T00:00:00Z");

  struct Case {
    const char* message;
    // The call is held back as a function so that it starts inside the try block of its own row.
    std::function<QCoro::Task<void>()> call;
  };
  const std::vector<Case> cases = {
      {"اكتب اسمًا للمهمة لا يتجاوز 256 حرف.",
       [&] {
         // Wraps a call that returns an item into a task without a result, as the table needs. The
         // inner task is a parameter and not a capture, so it is moved into the coroutine and
         // outlives the temporary lambda.
         return [](auto t) -> QCoro::Task<void> { co_await std::move(t); }(s.addTask("   "));
       }},
      {"اكتب اسمًا للمهمة لا يتجاوز 256 حرف.",
       [&] {
         return [](auto t) -> QCoro::Task<void> { co_await std::move(t); }(s.addTask(tooLong));
       }},
      {"اسم المهمة مطلوب وبحد أقصى 256 حرف.",
       [&] { return s.updateTask(task, std::nullopt, std::nullopt, "", padded); }},
      {"اسم المهمة مطلوب وبحد أقصى 256 حرف.",
       [&] { return s.updateTask(task, std::nullopt, std::nullopt, "", " "); }},
      {"اكتب اسم الخطوة.", [&] { return s.saveStep(task, padded, std::nullopt); }},
      {"هذه المهمة لم تعد موجودة.", [&] { return s.setCompleted(ghost, true); }},
      {"اكتب اسم المنبّه.",
       [&] {
         return [](auto t) -> QCoro::Task<void> {
           co_await std::move(t);
         }(s.addReminder(tooLong, later));
       }},
      {"اختر وقتًا قادمًا للمنبّه.",
       [&] {
         return
             [](auto t) -> QCoro::Task<void> { co_await std::move(t); }(s.addReminder("م", past));
       }},
      {"أعد فتح المهمة قبل إضافة منبّه مرتبط بها.",
       [&] {
         // Refused because of the linked task, which was completed above; the title and the time
         // are both acceptable.
         return [](auto t) -> QCoro::Task<void> {
           co_await std::move(t);
         }(s.addReminder("م", later, done.id));
       }},
      {"أدخل اسمًا ووقتًا قادمًا.", [&] { return s.editReminder(reminder, "م", past); }},
      {"أدخل اسمًا ووقتًا قادمًا.", [&] { return s.editReminder(reminder, " ", later); }},
      {"هذا المنبّه لم يعد موجودًا.", [&] { return s.cancelReminder(ghostReminder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      await(c.call());
      // Records the failure and goes on, so one accepted call does not hide the rows after it.
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(outbox().size(), before);
  EXPECT_EQ(TaskItem::fromJson(stored("task", task.id)).title, "مهمة");
}

TEST_F(AppStoreTest, QueuedEditsRunInCallOrderAndAreRefusedDuringAProfileSwitch) {
  AppStore& s = start();
  const TaskItem task = await(s.addTask("مهمة"));
  // The three edits are started without waiting, so they queue up behind one another, and are then
  // awaited in a different order. The last title wins because the order of the calls counts, not
  // the order of waiting.
  auto first = s.updateTask(task, std::nullopt, std::nullopt, "", "أولى");
  auto second = s.setCompleted(task, true);
  auto third = s.updateTask(task, std::nullopt, std::nullopt, "", "ثالثة");
  await(std::move(third));
  await(std::move(first));
  await(std::move(second));
  const TaskItem saved = TaskItem::fromJson(stored("task", task.id));
  EXPECT_EQ(saved.title, "ثالثة");
  EXPECT_TRUE(saved.completed);  // the third edit ran on what the second stored

  // An edit queued behind a running one meets the switch when its turn comes.
  auto running = s.updateTask(task, std::nullopt, std::nullopt, "", "قبل");
  auto queued = s.setCompleted(task, false);
  // Set while the first edit is under way: that one still finishes, and the second is refused
  // because the flag is checked when its turn comes.
  s.setSwitchingProfile(true);
  await(std::move(running));
  try {
    await(std::move(queued));
    ADD_FAILURE() << "queued edit ran during the switch";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::BadState);
    EXPECT_STREQ(error.what(), "تغير الحساب. أعد فتح المهمة قبل تعديلها.");
  }
  s.setSwitchingProfile(false);
  // A refused edit must still let the next one run, otherwise this call would never finish.
  await(s.setCompleted(task, false));  // the chain is not blocked
  EXPECT_FALSE(TaskItem::fromJson(stored("task", task.id)).completed);
}

TEST_F(AppStoreTest, NativeUpdatesChooseTheMethodPerReminder) {
  AppStore& s = start();
  // The first start serves to learn the device id, which the reminder meant for this device has to
  // carry.
  const std::string device = s.deviceId();
  stop();
  // Forgets the calls of the first start, so the counts below belong to the second.
  host.clear();
  const std::string fire = R"("fire_at":"2026-12-16T00:00:00.123456Z")";
  // Each of the five reminders takes a different path: another device's is left alone, this
  // device's is scheduled, a pending action is sent as a response, and a disabled or deleted one
  // is cancelled.
  seed("guest", "reminder", R"({"id":"elsewhere","title":"a","device_id":"other",)" + fire + "}");
  seed("guest", "reminder",
       R"({"id":"mine","title":"b","device_id":")" + device + R"(",)" + fire + "}");
  seed("guest", "reminder",
       R"({"id":"snoozed","title":"c","pending_action":"snooze",)" + fire + "}");
  seed("guest", "reminder", R"({"id":"off","title":"d","enabled":false,)" + fire + "}");
  seed("guest", "reminder",
       R"({"id":"gone","title":"e","deleted":true,"pending_action":"dismiss",)" + fire + "}");
  host.answer("scheduleReminder", [](const Value&) {
    return channel::MethodResult(channel::Success{Map{{"status", "scheduled"}}});
  });
  host.answerWith("cancelReminder", Map{{"status", "cancelled"}});
  // Makes each response to a reminder fail, which gives the snoozed one its "failed" state. The
  // deleted one also has a pending action, so its "cancelled" state shows that deletion comes
  // first.
  host.failWith("respondToReminder", "platform_error", "Stale reminder revision");

  AppStore& restarted = start();
  EXPECT_EQ(restarted.alarmStates(),
            (std::map<std::string, std::string>{{"elsewhere", "on_other_device"},
                                                {"mine", "scheduled"},
                                                {"snoozed", "failed"},
                                                {"off", "cancelled"},
                                                {"gone", "cancelled"}}));
  const auto scheduled = host.callsOf("scheduleReminder");
  ASSERT_EQ(scheduled.size(), 1u);
  const auto& args = *scheduled[0].arguments.as<Map>();
  EXPECT_EQ(args.at("id"), Value("mine"));
  EXPECT_EQ(args.at("atEpochMs"), Value(std::int64_t{1797379200123}));  // microseconds dropped
  // Two, because this is the second start on the same database.
  EXPECT_EQ(args.at("activationEpoch"), Value(std::int64_t{2}));
  // A reminder without a task sends the key with a null value and does not leave it out.
  EXPECT_EQ(args.at("taskId"), Value());
  EXPECT_EQ(host.callsOf("updateWidget").size(), 1u);
}

TEST_F(AppStoreTest, AHostWithoutReminderMethodsLeavesThemUnsupported) {
  AppStore& s = start();
  const auto reminder = await(s.addReminder("م", local("2026-12-16T00:00:00Z")));
  // The state of a reminder whose scheduling method the host does not offer; the reminder itself
  // is still added.
  EXPECT_EQ(s.alarmStates().at(reminder.id), "unsupported");

  // One entry to accept and two to ignore: one belongs to another profile, and one has a status
  // that is not text.
  host.answerWith(
      "getReminderSnapshot",
      channel::List{
          Value(Map{{"id", reminder.id}, {"profileId", "guest"}, {"nativeStatus", "fired"}}),
          Value(Map{{"id", "x"}, {"profileId", "other"}, {"nativeStatus", "fired"}}),
          Value(Map{{"id", "y"}, {"profileId", "guest"}, {"nativeStatus", std::int64_t{1}}})});
  await(s.refreshAlarmStates());
  // What the host reports replaces the state recorded when the reminder was added.
  EXPECT_EQ(s.alarmStates().at(reminder.id), "fired");
  EXPECT_FALSE(s.alarmStates().contains("x"));
  EXPECT_FALSE(s.alarmStates().contains("y"));
}

TEST_F(AppStoreTest, ChangesCloseTogetherStartOneSyncAfterTheLast) {
  AppStore& s = start();
  const int idle = timers->activeCount();  // the periodic sync timer
  await(s.addTask("أولى"));
  EXPECT_EQ(timers->activeCount(), idle + 1);
  // The second change comes at 300 ms and starts the wait again. After 599 ms more, 899 ms have
  // passed since the first change and nothing has fired; the sync starts at 900 ms.
  timers->advance(300ms);
  await(s.addTask("ثانية"));
  timers->advance(599ms);
  EXPECT_EQ(timers->activeCount(), idle + 1) << "fired before 600 ms had passed";
  timers->advance(1ms);
  EXPECT_EQ(timers->activeCount(), idle) << "one sync start, 600 ms after the second change";
}

TEST_F(AppStoreTest, TheInboxFollowsTheHostAndRemovingACandidateReadsItAgain) {
  AppStore& s = start();  // a host without the method: an empty inbox
  EXPECT_TRUE(s.inbox().empty());

  // The second entry is not a map, yet it is kept, so the inbox has two entries.
  const List candidates{Value(Map{{"id", "c1"}, {"title", "اتصل"}}), Value("not a map")};
  host.answerWith("getNotificationInbox", candidates);
  await(s.refreshInbox());
  ASSERT_EQ(s.inbox().size(), 2u);
  EXPECT_EQ(s.inbox()[0]["title"], "اتصل");

  host.failWith("getNotificationInbox", "platform_error", "broken");
  await(s.refreshInbox());
  // A failed read empties the inbox and does not leave the old candidates on show.
  EXPECT_TRUE(s.inbox().empty());

  host.answerWith("getNotificationInbox", candidates);
  host.answerWith("deleteNotificationCandidate", Value());
  await(s.removeCandidate("c1"));
  EXPECT_EQ(host.callsOf("deleteNotificationCandidate").at(0).arguments, Value(Map{{"id", "c1"}}));
  // The scripted host still returns both candidates, so a count of two shows that the list came
  // from reading again and not from dropping the entry locally.
  EXPECT_EQ(s.inbox().size(), 2u);

  // A failed delete ends before the inbox is read again.
  host.clear();
  host.failWith("deleteNotificationCandidate", "platform_error", "gone");
  // The host's error reaches the caller, unlike a failed read of the inbox, which is absorbed.
  EXPECT_THROW(await(s.removeCandidate("c1")), PlatformError);
  EXPECT_TRUE(host.callsOf("getNotificationInbox").empty());
}

TEST_F(AppStoreTest, AConflictIsSettledByTheServerCopyOrByOfferingTheChangeAgain) {
  seedAccount();
  AppStore& s = start();
  const TaskItem task = await(s.addTask("محلي"));
  // Marks the latest queued command as refused, with the given server copy, and reloads so that
  // the store lists the conflict. It needs at least one command in the queue.
  const auto refuse = [&](const Json& remote) {
    const PendingCommand command = outbox().back();
    await(database->recordConflict(kAccountProfile, command, "رفض", remote));
    await(s.refresh());
    return s.conflictList().at(0);
  };

  // Without a server copy only a retry can settle it.
  SyncConflict conflict = refuse(Json::object());
  try {
    // The flag chooses the way out: true takes the server copy, false offers the local change
    // again.
    await(s.resolveConflict(conflict, true));
    ADD_FAILURE() << "took a server copy that does not exist";
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "لا توجد نسخة خادم صالحة؛ أعد المحاولة أو راجع الاتصال.");
  }
  // The refused attempt leaves the conflict in place, so it can still be settled by a retry.
  EXPECT_EQ(s.conflictList().size(), 1u);

  // Trying again: a new command id on top of the server's revision.
  await(database->mutate(kAccountProfile, "task", stored("task", task.id)));
  conflict = refuse(Json::parse(R"({"id":")" + task.id + R"(","title":"خادم","revision":4})"));
  // Lets the timer started by addTask() run out first; otherwise it would be part of the count
  // taken next, and the timer of the retry would not stand out.
  timers->advance(AppStore::kChangeDelay);  // the delay of the earlier changes has passed
  const int idle = timers->activeCount();
  await(s.resolveConflict(conflict, false));
  const auto retried = outbox();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0].id, conflict.commandId);
  // The retried command is queued without the error that the refusal had recorded.
  EXPECT_FALSE(retried[0].error.has_value());
  EXPECT_EQ(retried[0].body["command_id"], retried[0].id);
  EXPECT_TRUE(s.conflictList().empty());
  EXPECT_EQ(timers->activeCount(), idle + 1) << "a sync follows the change";

  // Taking the server copy drops the local change and its commands.
  conflict = refuse(Json::parse(R"({"id":")" + task.id + R"(","title":"خادم","revision":4})"));
  await(s.resolveConflict(conflict, true));
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(s.conflictList().empty());
  EXPECT_EQ(s.tasks().at(0).title, "خادم");
  // The local record takes over the server's revision together with its title.
  EXPECT_EQ(s.tasks().at(0).revision, 4);
}

TEST_F(AppStoreTest, DraftsArePerProfile) {
  AppStore& s = start();
  // A profile with no saved draft reads as empty text, not as an error.
  EXPECT_EQ(await(s.loadDraft()), "");
  await(s.saveDraft("  مسودة "));
  // A draft comes back exactly as typed, spaces included, whereas task titles are trimmed.
  EXPECT_EQ(await(s.loadDraft()), "  مسودة ");
  // The guest's draft was saved under its own profile, so the key of the account profile stays
  // absent.
  EXPECT_EQ(await(database->getMeta(std::string("draft:") + kAccountProfile)), std::nullopt);
}

}  // namespace
}  // namespace korvel::app
