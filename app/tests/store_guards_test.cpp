// The store's guards: work that stops being current mid-way, records that a
// server change removed, the time-zone rule, the exact host arguments of the
// reminder answers, and two connections on one database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "app_store.h"
#include "korvel/sqlite/sqlite.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using channel::Map;
using channel::Value;
using testing::await;
using namespace std::chrono_literals;

// One key ties the account fixtures together: it is the value of active_profile and the suffix of
// both the "account:" row and the "session:" secret. The part after the bar equals the "id" in the
// seeded account JSON, so change the two together.
constexpr const char* kAccountProfile = "aHR0cHM6Ly9leGFtcGxlLm9yZw|u1";

// Dereferences the parse result unchecked, so the text has to be a time that parseTime accepts.
Instant at(const char* text) { return *parseTime(text); }

// A second, raw connection to the database file, as another process of the
// same user (a later start, a background run) would hold it.
class OtherConnection {
 public:
  // The path is asked for at construction, so an instance belongs after SetUp has redirected the
  // data directory; made earlier, it would look outside the test's own folder.
  OtherConnection() {
    if (sqlite3_open(LocalDatabase::filePath().c_str(), &db_) != SQLITE_OK) {
      throw std::runtime_error("cannot open the database file");
    }
    // Without this, a statement that meets a lock held by the store's connection would fail at
    // once with a busy error; now it retries for up to five seconds.
    sqlite3_busy_timeout(db_, 5000);
  }
  // SQLite rolls back a transaction still open at close, so a test that ends early does not leave
  // the file locked.
  ~OtherConnection() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  // The message is allocated by SQLite, so it is copied into a string before sqlite3_free, and
  // only then thrown. SQLite may leave the pointer null, hence the "?".
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  // Another start of the application raised the activation epoch.
  void raiseEpoch() {
    // The cast makes the addition numeric, so a stored "7" becomes 8. If no such row exists, the
    // update succeeds and changes nothing.
    exec("UPDATE metadata SET value = CAST(value AS INTEGER) + 1 WHERE key = 'activation_epoch'");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own folder, database file, scripted host and fake timers. The store is not
// built in SetUp: a test first seeds rows and scripts host answers, then calls start(). Tests that
// exercise the database alone never call it.
class StoreGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Has to come before the database is opened, so that the file is created in the temporary
    // folder and not in the user's own data.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    database = await(LocalDatabase::open());
    // A default answer that lets start() get past activation; a test may script another one before
    // starting.
    host.answerWith("activateProfile", Value());
  }

  void TearDown() override {
    // The store holds a reference to the database, so it goes first and the database is closed
    // after it.
    testing::disposeStore(store);
    await(database->close());
  }

  // Builds the store over the fixture's parts and returns once initialisation has finished. The
  // clock lambda reads the member at each call, so assigning to now would move the store's time.
  AppStore& start() {
    store = std::make_unique<AppStore>(
        *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
    // Connected ahead of initialize(), so notifications from the start are counted too; tests that
    // check the count set it back to zero first.
    QObject::connect(store.get(), &AppStore::changed, [this] { ++notified; });
    await(store->initialize());
    return *store;
  }

  // Call it before start() to get a signed-in store. The account's zone, Asia/Riyadh, differs from
  // the guest fallback Asia/Aden, which lets the time-zone test tell the two apart.
  void seedAccount() {
    await(database->setMeta("active_profile", kAccountProfile));
    // A loopback address nobody answers on: a sync the store starts fails at
    // once and never leaves the machine.
    await(database->setMeta("server_url", "http://127.0.0.1:9"));
    await(database->setMeta(
        std::string("account:") + kAccountProfile,
        R"({"id":"u1","email":"a@example.org","display_name":"أ","time_zone":"Asia/Riyadh"})"));
    secureStore.entries[QString("session:") + kAccountProfile] = "token-1";
  }

  // Passes no command to mutate, so the row does not show up among the pending changes. Tests that
  // expect pending() to be empty depend on that.
  void seed(const std::string& profile, const std::string& type, const std::string& payload) {
    await(database->mutate(profile, type, Json::parse(payload)));
  }

  // Members are destroyed in reverse order, so the folder outlives the database, and the store at
  // the end goes before the bridge, timers and database it was given. Keep that order when adding
  // members.
  QTemporaryDir dir;
  std::unique_ptr<LocalDatabase> database;
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  // Fixed so that the reminders seeded for 16 to 18 December 2026 lie in the future whenever the
  // tests run.
  Instant now = at("2026-12-15T08:00:00Z");
  std::unique_ptr<AppStore> store;
  int notified = 0;
};

// ---- Work that stops being current -------------------------------------

TEST_F(StoreGuardsTest, AStartWhoseEpochMovedWhileTheHostActivatedLoadsNothing) {
  seed("guest", "task", R"({"id":"t1","title":"مهمة"})");
  seed("guest", "reminder", R"({"id":"r1","title":"ر","fire_at":"2026-12-16T00:00:00.000Z"})");
  OtherConnection other;
  // Raising the epoch inside the answer puts the change exactly between the store's request and
  // its handling of the reply. The seeded task and reminder would appear below if loading went on.
  host.answer("activateProfile", [&](const Value&) {
    other.raiseEpoch();
    return channel::MethodResult(channel::Success{Value()});
  });

  AppStore& s = start();
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_TRUE(s.reminders().empty());
  EXPECT_EQ(host.methods(), std::vector<std::string>{"activateProfile"});
  EXPECT_EQ(timers->activeCount(), 0) << "no sync timer for a start that is no longer current";
}

// The start schedules all three reminders, which shows that the pass normally covers them. In the
// second pass the first answer moves the epoch, so one call is recorded instead of three.
TEST_F(StoreGuardsTest, ANativePassStopsAtTheFirstAnswerAfterTheEpochMoved) {
  seed("guest", "reminder", R"({"id":"r1","title":"أ","fire_at":"2026-12-16T00:00:00.000Z"})");
  seed("guest", "reminder", R"({"id":"r2","title":"ب","fire_at":"2026-12-17T00:00:00.000Z"})");
  seed("guest", "reminder", R"({"id":"r3","title":"ج","fire_at":"2026-12-18T00:00:00.000Z"})");
  AppStore& s = start();
  ASSERT_EQ(host.callsOf("scheduleReminder").size(), 3u);

  OtherConnection other;
  host.answer("scheduleReminder", [&](const Value&) {
    other.raiseEpoch();
    return channel::MethodResult(channel::Success{Map{{"status", "scheduled"}}});
  });
  // Drops the three calls recorded during the start, so that the count below belongs to the
  // refresh alone.
  host.clear();
  notified = 0;
  await(s.refresh());
  EXPECT_EQ(host.callsOf("scheduleReminder").size(), 1u) << "the pass went on after the answer";
  EXPECT_EQ(notified, 1) << "only the refresh itself may notify, not the stopped pass";
}

TEST_F(StoreGuardsTest, AnAlarmSnapshotThatArrivesAfterTheEpochMovedIsDropped) {
  AppStore& s = start();
  OtherConnection other;
  // The reply carries a real state, r1 as fired, so an empty map afterwards means the reply was
  // discarded and not that it held nothing.
  host.answer("getReminderSnapshot", [&](const Value&) {
    other.raiseEpoch();
    return channel::MethodResult(channel::Success{channel::List{
        Value(Map{{"id", "r1"}, {"profileId", "guest"}, {"nativeStatus", "fired"}})}});
  });
  notified = 0;
  await(s.refreshAlarmStates());
  EXPECT_TRUE(s.alarmStates().empty());
  EXPECT_EQ(notified, 0);
}

TEST_F(StoreGuardsTest, ARefreshThatOutlivesItsStoreDropsWhatItRead) {
  AppStore& s = start();
  // Seeded after the start, so the store has not loaded these rows; they could reach it only
  // through the refresh below.
  seed("guest", "task", R"({"id":"t1","title":"مهمة"})");
  seed("guest", "reminder", R"({"id":"r1","title":"ر","fire_at":"2026-12-16T00:00:00.000Z"})");
  host.clear();
  notified = 0;
  // The database thread is held by a write that waits for another
  // connection's lock, so the refresh's read is still queued when the store
  // goes away.
  OtherConnection other;
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
  // and the mutation below would not be held up.
  other.exec("BEGIN IMMEDIATE");
  auto blocked = database->mutate("guest", "task", Json{{"id", "t2"}, {"title", "لاحقة"}});
  auto refreshing = s.refresh();
  // Disposing does not destroy the object, which the fixture still owns, so its lists can be read
  // afterwards. It has to happen before the COMMIT, which lets the queued read run.
  s.dispose();
  other.exec("COMMIT");
  await(std::move(blocked));
  await(std::move(refreshing));
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(notified, 0);
}

// ---- Records a server change removed -------------------------------------

TEST_F(StoreGuardsTest, EditsOfATaskTheServerDeletedMeanwhileAreRefusedAndWriteNothing) {
  seedAccount();
  seed(kAccountProfile, "task",
       R"({"id":"t1","title":"مهمة","revision":4,"subtasks":[{"id":"s1","title":"خطوة"}]})");
  AppStore& s = start();
  // A copy, as an open details view would hold it: still at revision 4 and not deleted, whatever
  // happens to the store's list.
  const TaskItem onScreen = s.tasks().at(0);

  // The change feed brings the deletion while the details are open.
  Json deleted = onScreen.toJson();
  deleted["deleted"] = true;
  // Goes straight to the database with no refresh of the store, so the edits below start from
  // outdated data and have to notice the deletion in the stored row, now at revision 5.
  await(database->applyChanges(kAccountProfile,
                               Json::array({Json{{"entity_type", "task"},
                                                 {"entity_id", "t1"},
                                                 {"payload", deleted},
                                                 {"revision", 5},
                                                 {"cursor", 1}}}),
                               1));
  // Taken after the deletion and compared whole at the end, so a changed field counts as a write
  // even if the task stays deleted.
  const Json stored = *await(database->entity(kAccountProfile, "task", "t1"));

  struct Case {
    const char* what;
    std::function<QCoro::Task<void>()> edit;
  };
  // The edits are wrapped in lambdas because a QCoro task starts running when it is created;
  // stored as tasks, all five would start together and outside the try block.
  const std::vector<Case> cases = {
      {"rename", [&] { return s.updateTask(onScreen, std::nullopt, std::nullopt, "", "جديد"); }},
      {"complete", [&] { return s.setCompleted(onScreen, true); }},
      {"delete", [&] { return s.deleteTask(onScreen); }},
      {"new step", [&] { return s.saveStep(onScreen, "أخرى", std::nullopt); }},
      {"step edit", [&] { return s.saveStep(onScreen, "معدلة", onScreen.subtasks[0], true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      await(c.edit());
      ADD_FAILURE() << "the edit was accepted";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::BadState);
      EXPECT_STREQ(error.what(), "هذه المهمة لم تعد موجودة.");
    }
  }
  EXPECT_EQ(*await(database->entity(kAccountProfile, "task", "t1")), stored);
  // An edit refused after queueing its command would still leave something to send to the server,
  // so the queue is checked as well as the row.
  EXPECT_TRUE(await(database->pending(kAccountProfile)).empty());
}

// ---- The time zone of new records ----------------------------------------

TEST_F(StoreGuardsTest, TheHostsZoneIsUsedOnlyWhenItNamesAZone) {
  struct Case {
    const char* why;
    std::optional<Value> hostZone;
    bool signedIn;
    const char* expected;
  };
  // A host zone counts when it is a string that is "UTC" or contains a slash. Anything else falls
  // back to the account's zone, or to Asia/Aden for a guest: "EST" gives Asia/Aden, and "Arabian
  // Standard Time" when signed in gives Asia/Riyadh.
  const std::vector<Case> cases = {
      {"an IANA zone", Value("Africa/Cairo"), false, "Africa/Cairo"},
      {"UTC itself", Value("UTC"), false, "UTC"},
      {"empty, guest", Value(""), false, "Asia/Aden"},
      {"no slash, guest", Value("EST"), false, "Asia/Aden"},
      {"a number", Value(std::int64_t{3}), false, "Asia/Aden"},
      {"absent", std::nullopt, false, "Asia/Aden"},
      {"empty, signed in", Value(""), true, "Asia/Riyadh"},
      {"no slash, signed in", Value("Arabian Standard Time"), true, "Asia/Riyadh"},
      {"an IANA zone, signed in", Value("Asia/Dubai"), true, "Asia/Dubai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.signedIn) seedAccount();
    Map capabilities{{"exactAlarm", true}};
    // For nullopt the key is left out altogether, which is a different case from a key with an
    // unusable value.
    if (c.hostZone) capabilities.emplace("timeZoneId", *c.hostZone);
    host.answerWith("getCapabilities", capabilities);
    AppStore& s = start();
    EXPECT_EQ(s.timeZone(), c.expected);
    // Checks the zone stamped on a new record too, not just the one the store reports.
    EXPECT_EQ(await(s.addTask("مهمة")).timeZone, c.expected);
    testing::disposeStore(store);
    // Undoes seedAccount's choice of profile, so a guest case may follow a signed-in one in the
    // table.
    await(database->setMeta("active_profile", "guest"));
  }
}

// ---- What the host is told about answered and cancelled reminders --------

TEST_F(StoreGuardsTest, CancelAndRespondCarryExactlyTheirArguments) {
  // Shared tail of the three payloads; each raw string ends in a comma, and the closing brace is
  // added after this text.
  const std::string fire = R"("fire_at":"2026-12-16T00:00:00.000Z")";
  // The local and server revisions differ, 3 and 7 here, so swapping them in the host call would
  // be caught.
  seed("guest", "reminder",
       R"({"id":"off","title":"أ","enabled":false,"revision":7,"_local_revision":3,)" + fire + "}");
  seed("guest", "reminder",
       R"({"id":"snoozed","title":"ب","revision":9,"_local_revision":2,"pending_action":"snooze",
           "occurrence_id":"occ-1","pending_command_id":"cmd-1","action_base_revision":8,
           "action_expires_at":"2026-12-16T01:00:00.500Z",
           "snoozed_until":"2026-12-16T00:10:00.999999Z",)" +
           fire + "}");
  seed("guest", "reminder",
       R"({"id":"dismissed","title":"ج","pending_action":"dismiss",)" + fire + "}");
  host.answerWith("cancelReminder", Map{{"status", "cancelled"}});
  host.answerWith("respondToReminder", Map{{"status", "dismissed"}});
  AppStore& s = start();
  // Read from the running store, since the epoch is a counter and not a value the test sets.
  const Value epoch(s.activationEpoch());

  const auto cancels = host.callsOf("cancelReminder");
  ASSERT_EQ(cancels.size(), 1u);
  // Compares the whole map, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(cancels[0].arguments, Value(Map{{"id", "off"},
                                            {"revision", std::int64_t{3}},
                                            {"serverRevision", std::int64_t{7}},
                                            {"profileId", "guest"},
                                            {"activationEpoch", epoch}}));

  // Keyed by id, so the checks do not depend on the order in which the store answers the
  // reminders.
  std::map<std::string, Value> responses;
  for (const auto& call : host.callsOf("respondToReminder")) {
    responses[std::get<std::string>(call.arguments.as<Map>()->at("id").data)] = call.arguments;
  }
  ASSERT_EQ(responses.size(), 2u);
  // Fractions are cut to whole milliseconds, not rounded: a snooze end of 00:10:00.999999 becomes
  // ...800999, where rounding would give ...801000. The expiry at 01:00:00.500 keeps its 500.
  EXPECT_EQ(responses["snoozed"], Value(Map{{"id", "snoozed"},
                                            {"revision", std::int64_t{2}},
                                            {"serverRevision", std::int64_t{9}},
                                            {"profileId", "guest"},
                                            {"activationEpoch", epoch},
                                            {"actionBaseRevision", std::int64_t{8}},
                                            {"occurrenceId", "occ-1"},
                                            {"commandId", "cmd-1"},
                                            {"action", "snooze"},
                                            {"expiresAtEpochMs", std::int64_t{1797382800500}},
                                            {"snoozedUntilEpochMs", std::int64_t{1797379800999}}}));
  // Without a snooze end the key is left out; missing values are null.
  EXPECT_EQ(responses["dismissed"], Value(Map{{"id", "dismissed"},
                                              {"revision", std::int64_t{1}},
                                              {"serverRevision", std::int64_t{0}},
                                              {"profileId", "guest"},
                                              {"activationEpoch", epoch},
                                              {"actionBaseRevision", Value()},
                                              {"occurrenceId", Value()},
                                              {"commandId", Value()},
                                              {"action", "dismiss"},
                                              {"expiresAtEpochMs", Value()}}));
  // The host was scripted to answer "dismissed" to both responses, so the snoozed reminder shows
  // that state: what is kept is the host's status, not the action requested.
  EXPECT_EQ(s.alarmStates().at("snoozed"), "dismissed");
  EXPECT_EQ(s.alarmStates().at("off"), "cancelled");
}

// ---- Two connections on one file -----------------------------------------

Json serverChange(const std::string& id, std::int64_t cursor) {
  return Json::array({Json{{"entity_type", "task"},
                           {"entity_id", id},
                           {"payload", Json{{"id", id}, {"title", id}}},
                           {"revision", cursor},
                           {"cursor", cursor}}});
}

// Applying server changes reads before it writes. Its transaction takes the
// write lock at its start; one that read first and took the lock only to
// write would find its snapshot outdated once another connection committed,
// and fail with "database is locked" without any busy wait.
TEST_F(StoreGuardsTest, TwoConnectionsWritingAtOnceLandEveryWrite) {
  std::unique_ptr<LocalDatabase> second = await(LocalDatabase::open());
  constexpr int kWrites = 60;
  // The writes are collected first and awaited after the loop, so that both connections have work
  // under way at the same time. Awaiting each one inside the loop would run them in turn and test
  // no contention.
  std::vector<QCoro::Task<void>> writes;
  for (int i = 0; i < kWrites; ++i) {
    const std::string id = "t" + std::to_string(i);
    // Even numbers are server changes on the first connection, with cursors 1, 3 up to 59; odd
    // ones are local edits with a command on the second. That makes 60 distinct tasks, t0 to t59,
    // and 30 pending commands, as server changes queue none.
    if (i % 2 == 0) {
      writes.push_back(database->applyChanges("guest", serverChange(id, i + 1), i + 1));
    } else {
      writes.push_back(
          second->mutate("guest", "task", Json{{"id", id}, {"title", id}},
                         Json{{"command_id", "c" + id}, {"operation", "create_task"}}));
    }
  }
  for (auto& write : writes) await(std::move(write));
  EXPECT_EQ(await(database->entities("guest", "task")).size(), std::size_t{kWrites});
  EXPECT_EQ(await(second->pending("guest")).size(), std::size_t{kWrites / 2});
  await(second->close());
}

TEST_F(StoreGuardsTest, AWriterWaitsForAnotherConnectionsTransactionAndReadersDoNot) {
  seed("guest", "task", R"({"id":"t1","title":"قبل"})");
  OtherConnection other;
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO metadata (key, value) VALUES ('other', 'written')");

  // A read goes on while the other connection holds the write lock.
  EXPECT_EQ(await(database->entities("guest", "task"), 2000).size(), 1u);

  // A server change waits for the lock instead of failing, and lands once it
  // is free, on top of what the other connection wrote.
  auto write = database->applyChanges("guest", serverChange("t2", 1), 1);
  // Atomic because the releasing thread writes it while this one reads it.
  std::atomic<bool> committing = false;
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    // Set before the COMMIT. The other way round, the write could land between the two steps and
    // be reported as not having waited.
    committing = true;
    other.exec("COMMIT");
  });
  // An exception must not leave this scope while the thread is joinable, since destroying such a
  // std::thread ends the process. It is kept here and rethrown after the join.
  std::exception_ptr failure;
  try {
    await(std::move(write));
  } catch (...) {
    failure = std::current_exception();
  }
  // Read before the join; afterwards the flag would be true in any case and prove nothing.
  const bool waited = committing;
  releaser.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(waited) << "the write ended while the other connection held the lock";
  EXPECT_EQ(await(database->entities("guest", "task")).size(), 2u);
  EXPECT_EQ(await(database->getMeta("other")), "written");
}

TEST_F(StoreGuardsTest, AWriteThatFindsTheFileLockedBeyondTheBusyWaitFailsWhole) {
  OtherConnection other;
  other.exec("BEGIN IMMEDIATE");
  // The limit given to await has to be longer than the database's busy wait, so that the error
  // seen is SQLite's own and not the test giving up.
  EXPECT_THROW(await(database->mutate("guest", "task", Json{{"id", "t1"}, {"title", "x"}},
                                      Json{{"command_id", "c1"}, {"operation", "create_task"}}),
                     15000),
               sqlite::Error);
  other.exec("ROLLBACK");
  // The task and its command belong to one write, so neither may remain: a command left alone
  // would announce a task that does not exist locally.
  EXPECT_TRUE(await(database->entities("guest", "task")).empty());
  EXPECT_TRUE(await(database->pending("guest")).empty());
}

}  // namespace
}  // namespace korvel::app
