/*
 * Runs the asynchronous operations of the local store against a real SQLite file in a temporary
 * folder and checks both their results and the rows they leave. Small builders make the payloads,
 * command envelopes and feed changes that go in; `await` runs each operation to its end. A second,
 * plain connection reads the tables and plants rows or triggers the API could not create. Tests of
 * failures take a picture of the tables, provoke the error and compare again, so a write that was
 * half done shows up.
 */
#include "data/local_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <atomic>

#include "korvel/sqlite/sqlite.h"
#include "store_error.h"
#include "support/await_task.h"

namespace korvel::app {
namespace {

using ::testing::ElementsAre;

using testing::await;

// Built through the record type, so the payload has the shape the application stores. Equal
// arguments give equal payloads, which the tests rely on when they compare a stored row with a
// fresh call.
Json taskPayload(const std::string& id, std::int64_t revision = 0, bool deleted = false) {
  TaskItem task;
  task.id = id;
  task.title = "مهمة " + id;
  task.revision = revision;
  task.deleted = deleted;
  return task.toJson();
}

Json reminderPayload(const std::string& id, std::int64_t revision = 0) {
  ReminderItem reminder;
  reminder.id = id;
  reminder.revision = revision;
  return reminder.toJson();
}

// Makes the envelope of an outbox command. Without `target` the key is left out altogether, not
// set to null. The entity a command belongs to is taken from the payload given to `mutate`, so a
// command without a target is still tied to one.
Json command(const std::string& id, const std::string& operation,
             std::optional<std::pair<std::string, std::int64_t>> target = std::nullopt) {
  Json envelope = {{"schema_version", 1},
                   {"command_id", id},
                   {"operation", operation},
                   {"args", Json::object()}};
  if (target) {
    envelope["target"] = {{"entity_id", target->first}, {"base_revision", target->second}};
  }
  envelope["execution_mode"] = "execute";
  return envelope;
}

// Makes one entry of the server feed. The row takes its revision and cursor from this outer
// object: `taskPayload` carries revision 0 by default, and a change with revision 9 is stored as
// 9.
Json change(const std::string& type, const std::string& id, Json payload, std::int64_t revision,
            std::int64_t cursor) {
  return {{"entity_type", type},
          {"entity_id", id},
          {"payload", std::move(payload)},
          {"revision", revision},
          {"cursor", cursor}};
}

// Gives each test a database file of its own. The path is worked out from XDG_DATA_HOME, by the
// store and by `raw()` alike, so the variable has to be set before `open()` and keep its value
// until the test ends.
class LocalDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    qputenv("XDG_DATA_HOME", _dir.path().toUtf8());
    db = await(LocalDatabase::open());
  }

  void TearDown() override {
    // `db` is null when `SetUp` stopped at its assertion, or when a test closed the database and
    // reset the pointer itself.
    if (db) await(db->close());
  }

  // A second, plain connection to the same file, for looking at rows and
  // setting up what the API cannot write.
  sqlite::Connection raw() { return sqlite::Connection(LocalDatabase::filePath()); }

  // Opens a new connection for each call and so sees what is committed at that moment. It returns
  // the first column of each row as text, numbers included.
  std::vector<std::string> column(const char* sql) {
    auto connection = raw();
    auto query = connection.query(sql);
    std::vector<std::string> values;
    while (query.step()) values.emplace_back(query.columnText(0));
    return values;
  }

  // Everything the database holds, to show that a failed operation left no trace.
  std::vector<std::string> everything() {
    // Each query joins its columns into one string per row and sorts the rows, so two equal
    // results mean the same content in the same order. The `ifnull` is needed because joining with
    // NULL gives NULL and would lose the whole row. The outbox sequence is part of the string, so
    // a command that was removed and added again shows too.
    std::vector<std::string> rows;
    for (const char* sql :
         {"SELECT profile||'|'||type||'|'||id||'|'||revision||'|'||payload FROM entities ORDER BY "
          "1",
          "SELECT sequence||'|'||id||'|'||profile||'|'||entity_id||'|'||body||'|'||ifnull(error,"
          "'-') FROM outbox ORDER BY sequence",
          "SELECT profile||'|'||command_id||'|'||message||'|'||remote_json FROM conflicts ORDER "
          "BY 1",
          "SELECT key||'='||value FROM metadata ORDER BY 1"}) {
      for (auto& row : column(sql)) rows.push_back(std::move(row));
    }
    return rows;
  }

  // Keeps the order in which the commands would be sent, so comparing this list checks the order
  // as well as the content.
  std::vector<std::string> pendingIds(const std::string& profile) {
    std::vector<std::string> ids;
    for (const auto& pendingCommand : await(db->pending(profile))) ids.push_back(pendingCommand.id);
    return ids;
  }

  // Returns a copy that stays usable after the command has left the queue; some tests acknowledge
  // or refuse it later on purpose. An unknown id throws and fails the test at once.
  PendingCommand pendingCommand(const std::string& profile, const std::string& id) {
    for (auto& pendingCommand : await(db->pending(profile))) {
      if (pendingCommand.id == id) return pendingCommand;
    }
    throw std::runtime_error("no such command " + id);
  }

  // Throws when there is no such row, so a test cannot go on with an empty value by mistake.
  Json stored(const std::string& profile, const std::string& type, const std::string& id) {
    return await(db->entity(profile, type, id)).value();
  }

  QTemporaryDir _dir;
  std::unique_ptr<LocalDatabase> db;
};

// ---- Opening ------------------------------------------------------------------

TEST_F(LocalDatabaseTest, ANewFileHasExactlyTheSchema) {
  EXPECT_EQ(LocalDatabase::filePath(), (_dir.path() + "/korvel/korvel.sqlite").toStdString());
  // Compares the stored SQL text word for word, in the order of creation, so even a change of
  // spacing in the schema fails here. Names beginning with sqlite_ are left out because SQLite
  // adds those itself, for AUTOINCREMENT and for the primary keys.
  EXPECT_THAT(
      column("SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      ElementsAre(
          "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE entities (profile TEXT NOT NULL, type TEXT NOT NULL, id TEXT NOT NULL, "
          "revision INTEGER NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(profile,type,id))",
          "CREATE TABLE outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL "
          "UNIQUE, profile TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
          "body TEXT NOT NULL, error TEXT)",
          "CREATE INDEX outbox_profile ON outbox(profile,sequence)",
          "CREATE TABLE conflicts (profile TEXT NOT NULL, command_id TEXT NOT NULL, entity_type "
          "TEXT NOT NULL, entity_id TEXT NOT NULL, message TEXT NOT NULL, remote_json TEXT NOT "
          "NULL, PRIMARY KEY(profile,command_id))"));
  EXPECT_THAT(column("PRAGMA user_version"), ElementsAre("1"));
  EXPECT_THAT(column("PRAGMA journal_mode"), ElementsAre("wal"));

  // Opening again keeps the file as it is.
  await(db->setMeta("device_id", "d"));
  await(db->close());
  db = await(LocalDatabase::open());
  EXPECT_EQ(await(db->getMeta("device_id")), "d");
  // Four tables and one index make five: the second opening created nothing more.
  EXPECT_EQ(column("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"5"});
}

// Computes the path without opening a database, so nothing is created in the real home folder. An
// empty value and a relative one both count as not set.
TEST(LocalDatabasePath, FallsBackToTheHomeDataDirectory) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  for (const char* value : {"", "relative/dir"}) {
    qputenv("XDG_DATA_HOME", value);
    EXPECT_EQ(LocalDatabase::filePath(),
              (QDir::homePath() + "/.local/share/korvel/korvel.sqlite").toStdString());
  }
  // A variable that was unset comes back as an empty one, which `filePath()` treats in the same
  // way.
  qputenv("XDG_DATA_HOME", saved);
}

TEST(LocalDatabaseOpen, FailsWhenTheDirectoryCannotBeMade) {
  QTemporaryDir dir;
  const QString blocker = dir.filePath("file");
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  qputenv("XDG_DATA_HOME", blocker.toUtf8());  // a file where the directory should go
  // No folder can be made below a plain file, whatever rights the user has, which makes this a
  // dependable way to let `open()` fail.
  EXPECT_THROW(await(LocalDatabase::open()), std::runtime_error);
}

// ---- Settings -------------------------------------------------------------------

TEST_F(LocalDatabaseTest, SettingsAreReadAndReplaced) {
  // A key that was never written gives no value, which differs from an empty string.
  EXPECT_EQ(await(db->getMeta("server_url")), std::nullopt);
  await(db->setMeta("server_url", "https://a.example"));
  await(db->setMeta("server_url", "https://b.example"));
  EXPECT_EQ(await(db->getMeta("server_url")), "https://b.example");
  await(db->setManyMeta({{"active_profile", "p"}, {"activation_epoch", "3"}}));
  EXPECT_EQ(await(db->getMeta("active_profile")), "p");
  EXPECT_EQ(await(db->getMeta("activation_epoch")), "3");
}

TEST_F(LocalDatabaseTest, SetManyMetaWritesNothingWhenALaterEntryFails) {
  {
    // The inner block closes this connection before the store writes. The trigger stays in the
    // file and refuses one particular key, which makes a failure in the middle of a batch
    // possible.
    auto connection = raw();
    connection.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON metadata WHEN NEW.key='bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(await(db->setManyMeta({{"good", "1"}, {"bad", "2"}})), sqlite::Error);
  // The acceptable entry must be missing too: one refused entry takes the whole batch back.
  EXPECT_EQ(await(db->getMeta("good")), std::nullopt);
}

// With no settings stored, the active profile is "guest" with epoch 0. Both values have to match:
// the right profile with epoch 6 instead of 7 is refused, and so is the wrong profile with the
// right epoch.
TEST_F(LocalDatabaseTest, IsActiveProfileComparesStoredProfileAndEpoch) {
  EXPECT_TRUE(await(db->isActiveProfile("guest", 0)));
  EXPECT_FALSE(await(db->isActiveProfile("guest", 1)));
  await(db->setManyMeta({{"active_profile", "acct"}, {"activation_epoch", "7"}}));
  EXPECT_FALSE(await(db->isActiveProfile("guest", 7)));
  EXPECT_TRUE(await(db->isActiveProfile("acct", 7)));
  EXPECT_FALSE(await(db->isActiveProfile("acct", 6)));
  await(db->setMeta("activation_epoch", "7x"));
  // An epoch that is not wholly a number, such as "7x", reads as 0 and not as 7.
  EXPECT_TRUE(await(db->isActiveProfile("acct", 0)));
}

// ---- Threads and order ------------------------------------------------------------

TEST_F(LocalDatabaseTest, OperationsRunInCallOrderAndResumeOnTheAwaitingThread) {
  // All six operations are started before the first one is awaited, so their results show the
  // order of the calls and not the order of the awaits. `read1` lies between the two writes and
  // must give "1", although the second write may be done long before it is looked at.
  auto write1 = db->setMeta("k", "1");
  auto read1 = db->getMeta("k");
  auto write2 = db->setMeta("k", "2");
  auto read2 = db->getMeta("k");
  // This one fails because its payload has no id. The failure belongs to this task alone: `read3`,
  // called after it, still runs and gives "2".
  auto failing = db->mutate("guest", "task", Json{{"title", "no id"}});
  auto read3 = db->getMeta("k");
  // Awaited out of order: the results still follow the calls.
  EXPECT_EQ(await(std::move(read3)), "2");
  EXPECT_THROW(await(std::move(failing)), TypeError);
  EXPECT_EQ(await(std::move(read2)), "2");
  EXPECT_EQ(await(std::move(read1)), "1");
  await(std::move(write1));
  await(std::move(write2));

  QThread* caller = QThread::currentThread();
  QThread* resumedOn = nullptr;
  // A coroutine lambda uses its captures through the lambda object itself. `probe` is therefore a
  // named variable that lives until the await below has ended.
  auto probe = [&]() -> QCoro::Task<void> {
    co_await db->getMeta("k");
    resumedOn = QThread::currentThread();
  };
  await(probe());
  EXPECT_EQ(resumedOn, caller);

  // A profile check runs on the calling thread when the database thread is
  // idle; it still comes after the writes called before it.
  auto switched = db->setManyMeta({{"active_profile", "acct"}, {"activation_epoch", "3"}});
  // Called while the switch before it may still be waiting. A check that overtook the switch would
  // see "guest" with epoch 0 and turn both answers round: `checked` would be false and `stale`
  // true.
  auto checked = db->isActiveProfile("acct", 3);
  auto stale = db->isActiveProfile("guest", 0);
  EXPECT_FALSE(await(std::move(stale)));
  EXPECT_TRUE(await(std::move(checked)));
  await(std::move(switched));
  // The same two questions with nothing left in the queue, so that a check on the calling thread
  // gives the same answers.
  EXPECT_TRUE(await(db->isActiveProfile("acct", 3)));
  EXPECT_FALSE(await(db->isActiveProfile("guest", 0)));
}

// Notes the thread on which the code after the await goes on. It begins running when called, and
// its callers drop the task, so both references must outlive it. The pointer is atomic because one
// thread writes it while another reads it.
QCoro::Task<void> recordResumingThread(LocalDatabase& db, std::atomic<QThread*>& resumedOn) {
  co_await db.getMeta("k");
  resumedOn = QThread::currentThread();
}

// A thread that ends while its await is pending never resumes; the result is
// dropped and the database goes on.
TEST_F(LocalDatabaseTest, AnAwaitOfAThreadThatEndedIsDropped) {
  std::vector<BatchEntry> bulk;
  // 3000 entries in one transaction keep the database thread occupied long enough for the other
  // thread to end while its read is still queued.
  for (int i = 0; i < 3000; ++i)
    bulk.push_back({std::nullopt, taskPayload("bulk-" + std::to_string(i)), "task"});
  auto ahead = db->mutateMany("acct", bulk);  // keeps the next job queued
  std::atomic<QThread*> resumedOn{nullptr};
  {
    QThread other;
    other.start();
    QObject anchor;
    anchor.moveToThread(&other);
    // The lambda runs on `other`, where `anchor` lives. The blocking connection returns once the
    // lambda has returned, and by then the coroutine is suspended at its read. Ending the thread
    // earlier could mean that the read was never called.
    QMetaObject::invokeMethod(
        &anchor, [&] { recordResumingThread(*db, resumedOn); }, Qt::BlockingQueuedConnection);
    other.quit();
    other.wait();
  }
  await(std::move(ahead));
  // This read is queued behind the dropped one, so when it returns the dropped one has been dealt
  // with, and the database has shown that it still works.
  EXPECT_EQ(await(db->getMeta("k")), std::nullopt);
  // Delivers whatever was posted to this thread. Had the result been redirected here instead of
  // dropped, `resumedOn` would now be set.
  QCoreApplication::processEvents();
  EXPECT_EQ(resumedOn.load(), nullptr);
}

TEST_F(LocalDatabaseTest, AwaitsFromAnotherThreadResumeThere) {
  QThread other;
  other.start();
  QObject anchor;
  anchor.moveToThread(&other);
  std::atomic<QThread*> resumedOn{nullptr};
  // `anchor` lives on the other thread, so the call is queued and the coroutine both starts and
  // waits there.
  QMetaObject::invokeMethod(&anchor, [&] { recordResumingThread(*db, resumedOn); });
  // This thread sleeps and handles no events while it waits. A resume that needed this thread's
  // event loop would run into the ten seconds and leave the pointer null.
  const QDeadlineTimer deadline(10000);
  while (resumedOn == nullptr && !deadline.hasExpired()) QThread::msleep(1);
  other.quit();
  other.wait();
  EXPECT_EQ(resumedOn.load(), &other);
}

TEST_F(LocalDatabaseTest, OperationsAfterCloseFail) {
  await(db->close());
  EXPECT_THROW(await(db->getMeta("k")), std::logic_error);
  // The profile check can run on the calling thread without the queue, so it needs to notice the
  // closed database as well.
  EXPECT_THROW(await(db->isActiveProfile("guest", 0)), std::logic_error);
  // Leaves nothing for `TearDown` to close a second time.
  db.reset();
}

// ---- Entities and local changes -----------------------------------------------------

TEST_F(LocalDatabaseTest, GuestChangesWriteOnlyTheEntity) {
  // A change without a command is stored and queues nothing, which is how the guest profile works:
  // it has no server to send to.
  await(db->mutate("guest", "task", taskPayload("t1")));
  await(db->mutate("guest", "task", taskPayload("t2", 0, true)));
  await(db->mutate("other", "task", taskPayload("t3")));
  const auto payloads = await(db->entities("guest", "task"));
  ASSERT_EQ(payloads.size(), 2u);  // the deleted one too
  EXPECT_EQ(payloads[0], taskPayload("t1"));
  EXPECT_TRUE(await(db->pending("guest")).empty());
  // "t3" exists, but under another profile. Rows are found by profile, type and id together.
  EXPECT_EQ(await(db->entity("guest", "task", "t3")), std::nullopt);
  EXPECT_TRUE(await(db->entities("guest", "reminder")).empty());

  // The row's revision column follows the payload.
  await(db->mutate("guest", "task", taskPayload("t1", 6)));
  // The second write for "t1" replaced the row instead of adding one: a single value comes back,
  // and it is the revision from the new payload.
  EXPECT_THAT(column("SELECT revision FROM entities WHERE id='t1'"), ElementsAre("6"));
}

TEST_F(LocalDatabaseTest, AStoredPayloadThatIsNotJsonFailsTheRead) {
  {
    // The API takes parsed JSON, so a broken payload can get into the file just through a plain
    // connection.
    auto connection = raw();
    auto insert = connection.query(
        "INSERT INTO entities (profile, type, id, revision, payload) VALUES (?, ?, ?, 0, ?)");
    insert.bind(1, "guest").bind(2, "task").bind(3, "broken").bind(4, "{not json");
    insert.run();
  }
  // The broken row is not skipped. One of them makes each of these readers fail, the lists and the
  // snapshot as well as the single lookup.
  EXPECT_THROW(await(db->entities("guest", "task")), JsonError);
  EXPECT_THROW(await(db->entity("guest", "task", "broken")), JsonError);
  EXPECT_THROW(await(db->tasks("guest")), JsonError);
  EXPECT_THROW(await(db->snapshot("guest")), JsonError);
}

TEST_F(LocalDatabaseTest, MutateWritesEntityAndCommandTogether) {
  await(db->mutate("acct", "task", taskPayload("t1"), command("c1", "create_task")));
  const auto pending = await(db->pending("acct"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "c1");
  EXPECT_EQ(pending[0].entityType, "task");
  // The command has no target; its entity id comes from the payload that was written with it.
  EXPECT_EQ(pending[0].entityId, "t1");
  EXPECT_EQ(pending[0].body, command("c1", "create_task"));
  EXPECT_FALSE(pending[0].error);

  // A used command id, or a payload without a text id, leaves nothing behind.
  const auto before = everything();
  // The changed title makes a half-finished write visible: if the entity were stored and just the
  // command refused, the comparison at the end would differ.
  Json changed = taskPayload("t1");
  changed["title"] = "changed";
  try {
    await(db->mutate("acct", "task", changed, command("c1", "update_task", {{"t1", 0}})));
    ADD_FAILURE() << "a used command id was accepted";
  } catch (const sqlite::Error& error) {
    // The refusal comes from the UNIQUE column `id` of the outbox, after which the entity's new
    // title has to be taken back as well.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  EXPECT_THROW(await(db->mutate("acct", "task", Json{{"id", 5}}, command("c2", "create_task"))),
               TypeError);
  // A `command_id` that is a number is refused like a payload whose `id` is a number. Neither is
  // turned into text.
  EXPECT_THROW(await(db->mutate("acct", "task", taskPayload("t9"), Json{{"command_id", 1}})),
               TypeError);
  EXPECT_EQ(everything(), before);
}

TEST_F(LocalDatabaseTest, MutateManyWritesAllOrNothing) {
  // The second entry has no command: it is stored without being queued. Three entries therefore
  // give two pending commands and two reminders.
  await(db->mutateMany("acct",
                       {{command("c1", "create_task"), taskPayload("t1"), "task"},
                        {std::nullopt, reminderPayload("r1"), "reminder"},
                        {command("c2", "create_reminder"), reminderPayload("r2"), "reminder"}}));
  EXPECT_THAT(pendingIds("acct"), ElementsAre("c1", "c2"));
  EXPECT_EQ(await(db->entities("acct", "reminder")).size(), 2u);

  const auto before = everything();
  // In both batches the first two entries are valid, so their rows would remain if each entry were
  // written by itself. The first batch fails in SQLite and the second while the payload is read,
  // which is why the loop accepts any exception.
  const std::vector<std::vector<BatchEntry>> failingBatches = {
      // The third entry reuses a command id.
      {{command("c3", "create_task"), taskPayload("t3"), "task"},
       {command("c4", "create_task"), taskPayload("t4"), "task"},
       {command("c1", "create_task"), taskPayload("t5"), "task"}},
      // The third entry has no id.
      {{command("c3", "create_task"), taskPayload("t3"), "task"},
       {std::nullopt, taskPayload("t4"), "task"},
       {std::nullopt, Json{{"title", "x"}}, "task"}},
  };
  for (const auto& batch : failingBatches) {
    EXPECT_ANY_THROW(await(db->mutateMany("acct", batch)));
    EXPECT_EQ(everything(), before);
  }
}

// A refused command is not taken out of the list. It stays in its place between the others and
// carries the message in `error`; whoever sends has to pass it by. Commands of another profile are
// not listed.
TEST_F(LocalDatabaseTest, PendingListsRefusedCommandsInSendingOrder) {
  for (const char* id : {"c1", "c2", "c3"}) {
    await(db->mutate("acct", "task", taskPayload(std::string("t-") + id),
                     command(id, "create_task")));
  }
  await(db->mutate("other", "task", taskPayload("x"), command("cx", "create_task")));
  await(db->recordConflict("acct", pendingCommand("acct", "c2"), "refused", Json::object()));
  const auto pending = await(db->pending("acct"));
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].id, "c1");
  EXPECT_EQ(pending[1].id, "c2");
  EXPECT_EQ(pending[1].error, "refused");
  EXPECT_EQ(pending[2].id, "c3");
  EXPECT_FALSE(pending[2].error);
}

// The sync cycle's steps write only while their profile and epoch are the
// stored ones, and read the next command past blocked and refused entities.
TEST_F(LocalDatabaseTest, SyncStepsWriteOnlyForTheActiveProfileAndSkipBlockedEntities) {
  // Profile "acct" with epoch 4 is the active one from here on. The commands are laid out so that
  // "t2" has two of them, one behind the other, and "t1" and "t3" have one each.
  await(db->setManyMeta({{"active_profile", "acct"}, {"activation_epoch", "4"}}));
  await(db->mutate("acct", "task", taskPayload("t1"), command("c1", "create_task")));
  await(db->mutate("acct", "task", taskPayload("t2"), command("c2", "create_task")));
  await(db->mutate("acct", "task", taskPayload("t2"), command("c3", "update_task", {{"t2", 0}})));
  await(db->mutate("acct", "task", taskPayload("t3"), command("c4", "create_task")));

  // The arguments are the profile, its epoch, the entities to leave out and the outcome of the
  // last command sent. At the start of a cycle there is no outcome, so this step just reads the
  // first command.
  const OutboxStep first = await(db->outboxStep("acct", 4, {}, std::nullopt));
  ASSERT_TRUE(first.current);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.next->id, "c1");
  EXPECT_EQ(first.next->body, command("c1", "create_task"));

  // An outcome holds the command with either an acknowledgement or a refusal. It is written in the
  // same step that looks for the next command.
  CommandOutcome accepted;
  accepted.command = *first.next;
  accepted.acknowledgement = Json{{"revision", 2}};
  // Another activation (a sign-out, a second start) came in between: nothing
  // is written and nothing read.
  const auto before = everything();
  // One pair has an old epoch and the other a different profile; either alone must stop the step.
  // `accepted` is passed along, so an acknowledgement that was written anyway would show in the
  // comparison.
  for (const auto& [profile, epoch] : {std::pair{"acct", 3}, std::pair{"guest", 4}}) {
    const OutboxStep stale = await(db->outboxStep(profile, epoch, {}, accepted));
    EXPECT_FALSE(stale.current);
    EXPECT_FALSE(stale.next);
    EXPECT_FALSE(
        await(db->feedStep(profile, epoch,
                           Json::array({change("task", "t9", taskPayload("t9"), 1, 5)}), 5))
            .current);
  }
  EXPECT_EQ(everything(), before);

  // Accepted: written as `acknowledge` writes it. "t2" is blocked by the
  // caller (refused in this cycle) and "t3" has a refused command, so
  // nothing is left to send.
  // With nothing left, the step reads the feed cursor for the feed's first
  // page.
  await(db->recordConflict("acct", pendingCommand("acct", "c4"), "مرفوض", Json::object()));
  await(db->setMeta("cursor:acct", "3"));
  // With "c1" accepted it leaves the queue. "c2" and "c3" both belong to the entity named by the
  // key "task:t2", and "c4" has its conflict, so no command is left. That is when the step reports
  // the cursor, here 3.
  const OutboxStep second = await(db->outboxStep("acct", 4, {"task:t2"}, accepted));
  EXPECT_TRUE(second.current);
  EXPECT_FALSE(second.next);
  EXPECT_EQ(second.cursor, 3);
  EXPECT_EQ(pendingIds("acct"), (std::vector<std::string>{"c2", "c3", "c4"}));
  EXPECT_EQ(stored("acct", "task", "t1")["revision"], 2);

  // Refused: recorded as a conflict, which blocks the entity's later command.
  CommandOutcome refused;
  // This time no entity is named as blocked. "c3" must be held back by the conflict that this very
  // step records for "c2", since both change "t2".
  refused.command = pendingCommand("acct", "c2");
  refused.refusal = "تعارض";
  refused.current = Json{{"id", "t2"}, {"revision", 5}};
  const OutboxStep third = await(db->outboxStep("acct", 4, {}, refused));
  EXPECT_TRUE(third.current);
  EXPECT_FALSE(third.next);
  EXPECT_EQ(column("SELECT command_id||'|'||message FROM conflicts ORDER BY 1"),
            (std::vector<std::string>{"c2|تعارض", "c4|مرفوض"}));

  // A feed page is applied with its cursor, which the step reads back.
  const FeedStep page = await(
      db->feedStep("acct", 4, Json::array({change("task", "t9", taskPayload("t9"), 1, 8)}), 8));
  EXPECT_TRUE(page.current);
  EXPECT_EQ(page.cursor, 8);
  EXPECT_EQ(stored("acct", "task", "t9")["revision"], 1);
  // Without a page the step is a plain read of the stored cursor, and the 0 passed with it has no
  // effect.
  EXPECT_EQ(await(db->feedStep("acct", 4, std::nullopt, 0)).cursor, 8);
}

// The steps that turn out only to read run on this thread when the database
// thread is idle, and are queued when it is busy. Either way they come after
// every write called before them, and a page's higher cursor is still
// written.
TEST_F(LocalDatabaseTest, ReadingSyncStepsComeAfterEveryWriteCalledBeforeThem) {
  // The large write goes to a third profile, "other", so it occupies the thread without touching
  // the lists that are checked.
  std::vector<BatchEntry> bulk;
  for (int i = 0; i < 2000; ++i)
    bulk.push_back({std::nullopt, taskPayload("bulk-" + std::to_string(i)), "task"});
  // Both rounds use the same database, so each has its own profile, epoch and cursor key and
  // cannot pass on what the other one left behind.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "database thread busy" : "database thread idle");
    const std::string profile = busy ? "busy" : "idle";
    const std::int64_t epoch = busy ? 2 : 1;
    // Taken before any write of this round. Further down it stands for a reader whose lists are
    // out of date.
    const SnapshotSource empty = await(db->snapshot(profile)).source;
    std::vector<QCoro::Task<void>> ahead;
    // Keeps the database thread busy with another profile's write.
    const auto occupy = [&] {
      if (busy) ahead.push_back(db->mutateMany("other", bulk));
    };

    occupy();
    // In the busy round neither this write nor the next is awaited until the end. The steps below
    // can then find the right profile, command and cursor just by coming after them in the queue.
    auto switched = db->setManyMeta({{"active_profile", profile},
                                     {"activation_epoch", std::to_string(epoch)},
                                     {"cursor:" + profile, "5"}});
    auto created = db->mutate(profile, "task", taskPayload("t-" + profile),
                              command("c-" + profile, "create_task"));
    // In the idle round both writes are finished first, so the steps meet a database thread with
    // nothing to do.
    if (!busy) {
      await(std::move(switched));
      await(std::move(created));
    }

    occupy();
    const OutboxStep outbox = await(db->outboxStep(profile, epoch, {}, std::nullopt));
    ASSERT_TRUE(outbox.current);
    ASSERT_TRUE(outbox.next);
    EXPECT_EQ(outbox.next->id, "c-" + profile);
    occupy();
    EXPECT_FALSE(await(db->outboxStep(profile, epoch - 1, {}, std::nullopt)).current);

    occupy();
    // The page ends at 4 and the stored cursor is 5. The higher one stands, so there is nothing to
    // write and 5 comes back.
    const FeedStep lower = await(db->feedStep(profile, epoch, Json::array(), 4));
    EXPECT_TRUE(lower.current);
    EXPECT_EQ(lower.cursor, 5);
    occupy();
    // Here 7 is above the stored 5, so the step has to write even though the page is empty. The
    // direct read of the setting below shows that the value was stored and not just returned.
    const FeedStep higher = await(db->feedStep(profile, epoch, Json::array(), 7));
    EXPECT_TRUE(higher.current);
    EXPECT_EQ(higher.cursor, 7);
    EXPECT_EQ(await(db->getMeta("cursor:" + profile)), "7");
    occupy();
    EXPECT_FALSE(await(db->feedStep(profile, epoch + 1, std::nullopt, 0)).current);

    occupy();
    // `empty` was taken before the task was created, so the lists have to be read again and must
    // contain that task.
    const std::optional<ProfileSnapshot> lists = await(db->snapshotIfChanged(profile, empty));
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->tasks.size(), 1u);
    EXPECT_EQ(lists->tasks.front().id, "t-" + profile);
    // No write is called between the two snapshots, so the source just returned still holds and
    // nothing is read.
    EXPECT_FALSE(await(db->snapshotIfChanged(profile, lists->source)));

    if (busy) {
      await(std::move(switched));
      await(std::move(created));
    }
    // The tasks started by `occupy` are finished here, before the next round and before the
    // database is closed.
    for (auto& write : ahead) await(std::move(write), 30000);
  }
}

TEST_F(LocalDatabaseTest, RecordReadersGiveTheSameRecordsAsTheMaps) {
  TaskItem task = TaskItem::fromJson(taskPayload("t1"));
  // A subtask and a date without a time make the comparison cover nested and optional fields, not
  // just the plain ones.
  task.subtasks = {{"s1", "خطوة", true, 1, 0}};
  task.dueDate = "2024-05-01";
  await(db->mutate("guest", "task", task.toJson()));
  await(db->mutate("guest", "task", taskPayload("t2", 3, true)));
  await(db->mutate("guest", "reminder", reminderPayload("r1", 2)));
  std::vector<TaskItem> fromMaps;
  for (const auto& payload : await(db->entities("guest", "task"))) {
    fromMaps.push_back(TaskItem::fromJson(payload));
  }
  // The deleted "t2" is expected in both lists. These readers hand over all rows and leave the
  // sorting out of deleted ones to the snapshot.
  EXPECT_EQ(await(db->tasks("guest")), fromMaps);
  EXPECT_EQ(await(db->reminders("guest")),
            std::vector<ReminderItem>{ReminderItem::fromJson(reminderPayload("r1", 2))});
}

// The rows are written in an order that differs from the expected one, so a snapshot that merely
// kept the order of writing would fail.
TEST_F(LocalDatabaseTest, SnapshotSplitsAndOrdersTheLists) {
  auto dated = [](const std::string& id, const char* due, bool completed) {
    TaskItem task;
    task.id = id;
    task.dueAt = parseTime(std::string_view(due));
    task.completed = completed;
    return task.toJson();
  };
  await(db->mutate("acct", "task", dated("done", "2024-01-01T00:00:00Z", true)));
  await(db->mutate("acct", "task", dated("later", "2024-03-01T00:00:00Z", false)));
  await(db->mutate("acct", "task", taskPayload("gone", 0, true)));
  await(db->mutate("acct", "task", dated("sooner", "2024-02-01T00:00:00Z", false),
                   command("c1", "update_task", {{"sooner", 0}})));
  auto reminder = [](const std::string& id, const char* fire, bool deleted) {
    ReminderItem item;
    item.id = id;
    item.fireAt = parseTime(std::string_view(fire)).value();
    item.deleted = deleted;
    return item.toJson();
  };
  await(db->mutate("acct", "reminder", reminder("r-late", "2024-05-02T00:00:00Z", false)));
  await(db->mutate("acct", "reminder", reminder("r-del", "2024-05-01T00:00:00Z", true)));
  await(db->mutate("acct", "reminder", reminder("r-early", "2024-05-01T00:00:00Z", false)));
  await(db->recordConflict("acct", pendingCommand("acct", "c1"), "no", Json::object()));

  const ProfileSnapshot snapshot = await(db->snapshot("acct"));
  std::vector<std::string> taskIds;
  for (const auto& task : snapshot.tasks) taskIds.push_back(task.id);
  // Open tasks come first, by due time, and the completed one goes last although its date is the
  // earliest. The deleted task is missing.
  EXPECT_THAT(taskIds, ElementsAre("sooner", "later", "done"));
  ASSERT_EQ(snapshot.reminders.size(), 2u);
  EXPECT_EQ(snapshot.reminders[0].id, "r-early");
  EXPECT_EQ(snapshot.reminders[1].id, "r-late");
  // Deleted reminders get a list of their own instead of being dropped, so that the caller can
  // still see which ones are gone.
  ASSERT_EQ(snapshot.deletedReminders.size(), 1u);
  EXPECT_EQ(snapshot.deletedReminders[0].id, "r-del");
  ASSERT_EQ(snapshot.pending.size(), 1u);
  ASSERT_EQ(snapshot.conflicts.size(), 1u);
  EXPECT_EQ(snapshot.conflicts[0].commandId, "c1");
}

// A reload reads again exactly when something may have changed what it
// reads: a write of this connection, a commit of any other one (a background
// sync has its own), or another profile. Reads change nothing.
TEST_F(LocalDatabaseTest, AReloadReadsAgainOnlyWhenTheFileMayHaveChanged) {
  await(db->mutate("acct", "task", taskPayload("t1")));
  struct Case {
    const char* name;
    std::function<void()> between;
    const char* profile;
    std::optional<std::size_t> tasks;  // none: nothing read again
  };
  // The file keeps what earlier cases wrote, so the expected numbers add up: one task at first,
  // two after "t2", three after "t3". For another profile nothing in the file has changed, but the
  // source belongs to "acct", so an empty list is read instead of nothing.
  const Case cases[] = {
      {"nothing", [] {}, "acct", std::nullopt},
      {"reads only",
       [&] {
         await(db->pending("acct"));
         await(db->getMeta("cursor:acct"));
       },
       "acct", std::nullopt},
      {"another profile", [] {}, "other", 0},
      {"a write of this connection", [&] { await(db->mutate("acct", "task", taskPayload("t2"))); },
       "acct", 2},
      {"a commit of another connection",
       [&] {
         // Goes past the store altogether, as another process would, so the store can learn of it
         // just from the file.
         auto other = raw();
         auto insert = other.query(
             "INSERT INTO entities (profile, type, id, revision, payload) VALUES "
             "('acct', 'task', 't3', 0, ?)");
         insert.bind(1, taskPayload("t3").dump()).run();
       },
       "acct", 3},
  };
  for (const Case& c : cases) {
    // A fresh source for each case, so that the writes of the cases before do not count as
    // changes.
    const SnapshotSource since = await(db->snapshot("acct")).source;
    c.between();
    const std::optional<ProfileSnapshot> again = await(db->snapshotIfChanged(c.profile, since));
    ASSERT_EQ(again.has_value(), c.tasks.has_value()) << c.name;
    if (again) {
      EXPECT_EQ(again->tasks.size(), *c.tasks) << c.name;
    }
  }
}

// ---- Server changes ------------------------------------------------------------

TEST_F(LocalDatabaseTest, AQueuedCommandProtectsItsEntityUntilAcknowledged) {
  await(
      db->mutate("acct", "task", taskPayload("t1", 2), command("c1", "update_task", {{"t1", 2}})));
  const Json local = stored("acct", "task", "t1");
  await(
      db->applyChanges("acct", Json::array({change("task", "t1", taskPayload("t1"), 9, 10)}), 10));
  // The feed's copy has the higher revision, 9 against 2, and still does not replace the row while
  // "c1" is queued. Otherwise the user's change would vanish from view before it was sent.
  EXPECT_EQ(stored("acct", "task", "t1"), local);
  EXPECT_EQ(await(db->getMeta("cursor:acct")), "10");  // the cursor still moves

  // This acknowledgement brings a revision and no copy, so the row moves to 3 and the queue is
  // empty. From then on revision 9 is newer and nothing protects the row.
  await(db->acknowledge("acct", pendingCommand("acct", "c1"), Json{{"revision", 3}}));
  Json server = taskPayload("t1");
  server["title"] = "من الخادم";
  await(db->applyChanges("acct", Json::array({change("task", "t1", server, 9, 11)}), 11));
  EXPECT_EQ(stored("acct", "task", "t1")["title"], "من الخادم");
  EXPECT_EQ(stored("acct", "task", "t1")["revision"], 9);
}

TEST_F(LocalDatabaseTest, FeedChangesOnlyMoveForwardInRevisionAndCursor) {
  // The title is the one thing that differs between the payloads, and it names the case that wrote
  // the row last.
  auto titled = [](const char* title) {
    Json payload = taskPayload("t1");
    payload["title"] = title;
    return payload;
  };
  await(
      db->applyChanges("acct", Json::array({change("task", "t1", titled("first"), 5, 100)}), 100));
  // The row starts at revision 5, cursor 100. A lower revision loses even with cursor 200. At an
  // equal revision the cursor has to be higher, so 50 and 100 are refused and 101 is taken. A
  // higher revision wins with any cursor, even 0, and the last case then goes on from that 0.
  struct Case {
    const char* name;
    std::int64_t revision;
    std::int64_t cursor;
    bool applied;
  };
  // Each case runs against the row the cases before it left.
  const std::vector<Case> cases = {
      {"lower revision", 4, 200, false},
      {"equal revision, older cursor", 5, 50, false},
      {"equal revision, same cursor", 5, 100, false},
      {"equal revision, newer cursor", 5, 101, true},
      {"higher revision, no cursor", 6, 0, true},
      {"higher revision after a cursorless change", 7, 1, true},
  };
  for (const auto& c : cases) {
    const Json before = stored("acct", "task", "t1");
    // The page cursor 0 keeps the profile's own cursor out of this test, which is about the
    // revision and cursor of the single row.
    await(db->applyChanges(
        "acct", Json::array({change("task", "t1", titled(c.name), c.revision, c.cursor)}), 0));
    const Json after = stored("acct", "task", "t1");
    EXPECT_EQ(after != before, c.applied) << c.name;
    if (c.applied) {
      EXPECT_EQ(after["title"], c.name);
      EXPECT_EQ(after["revision"], c.revision);
      EXPECT_EQ(after["_remote_cursor"], c.cursor);
    }
  }
}

TEST_F(LocalDatabaseTest, APageAppliedTwiceWritesNothingAndTheCursorNeverGoesBack) {
  const Json page = Json::array({change("task", "t1", taskPayload("t1"), 1, 41),
                                 change("reminder", "r1", reminderPayload("r1"), 1, 42)});
  await(db->applyChanges("acct", page, 42));
  const auto before = everything();
  await(db->applyChanges("acct", page, 42));
  // Both changes meet a row with the same revision and cursor and are passed over. Writing the
  // reminder again would raise its `_local_revision` and show up here.
  EXPECT_EQ(everything(), before);

  // The page cursor 7 is below the stored 42. The change itself is still stored; it is just the
  // cursor that stays where it is.
  await(db->applyChanges("acct", Json::array({change("task", "t2", taskPayload("t2"), 1, 43)}), 7));
  EXPECT_EQ(await(db->getMeta("cursor:acct")), "42");
  EXPECT_TRUE(await(db->entity("acct", "task", "t2")));
  // A stored cursor that is not a number does not block progress: the page's 3 replaces it. The
  // page here is null, which counts as one without changes.
  await(db->setMeta("cursor:acct", "garbage"));
  await(db->applyChanges("acct", Json(), 3));
  EXPECT_EQ(await(db->getMeta("cursor:acct")), "3");
}

TEST_F(LocalDatabaseTest, FeedPayloadsGetBookkeepingAndKeepUnknownKeys) {
  Json payload = reminderPayload("r1");
  payload["server_only"] = {{"nested", true}};
  // The payload contradicts the change around it on purpose. `deleted` and `id` are taken from the
  // outer object where it has them, so the row ends up deleted and keeps the id "r1".
  payload["deleted"] = false;
  payload["id"] = "ignored";
  Json first = change("reminder", "r1", payload, 4, 9);
  first["deleted"] = true;
  // A revision sent as text is accepted and stored as the number 4.
  first["revision"] = "4";
  await(db->applyChanges("acct", Json::array({first}), 9));
  Json row = stored("acct", "reminder", "r1");
  EXPECT_EQ(row["id"], "r1");
  EXPECT_EQ(row["revision"], 4);
  EXPECT_EQ(row["deleted"], true);
  EXPECT_EQ(row["server_only"], Json({{"nested", true}}));
  EXPECT_EQ(row["_remote_cursor"], 9);
  // The counter belongs to this device: the first change stores 1 and the next one 2, whatever the
  // server's revisions are.
  EXPECT_EQ(row["_local_revision"], 1);

  await(db->applyChanges("acct", Json::array({change("reminder", "r1", payload, 5, 10)}), 10));
  row = stored("acct", "reminder", "r1");
  EXPECT_EQ(row["_local_revision"], 2);
  // This change has no outer `deleted`, so the payload's own false applies and the reminder is
  // back.
  EXPECT_EQ(row["deleted"], false);
  EXPECT_EQ(ReminderItem::fromJson(row).localRevision, 2);
}

TEST_F(LocalDatabaseTest, UnusableChangesAreSkippedAndMistypedOnesFailThePage) {
  // A missing type, a null id, an unknown type, an empty payload, a payload that is an array and
  // an entry that is no object are each passed over. The usable change after them is stored and
  // the cursor moves on, so such entries are not fetched again.
  Json noType = change("task", "a", taskPayload("a"), 1, 1);
  noType.erase("entity_type");
  Json noId = change("task", "b", taskPayload("b"), 1, 1);
  noId["entity_id"] = nullptr;
  const Json skipped = Json::array({noType, noId, change("note", "c", taskPayload("c"), 1, 1),
                                    change("task", "d", Json::object(), 1, 1),
                                    change("task", "e", Json::array({1}), 1, 1), Json("odd"),
                                    change("task", "ok", taskPayload("ok"), 1, 1)});
  await(db->applyChanges("acct", skipped, 5));
  EXPECT_EQ(column("SELECT id FROM entities"), std::vector<std::string>{"ok"});
  EXPECT_EQ(await(db->getMeta("cursor:acct")), "5");

  const auto before = everything();
  // A number where text belongs is treated differently from a missing value: the whole page fails.
  // The valid change "y" comes first in the page, so the comparison shows that it was taken back
  // and that the cursor did not move to 99.
  for (const char* key : {"entity_type", "entity_id"}) {
    Json mistyped = change("task", "z", taskPayload("z"), 1, 6);
    mistyped[key] = 12;
    const Json page = Json::array({change("task", "y", taskPayload("y"), 1, 6), mistyped});
    EXPECT_THROW(await(db->applyChanges("acct", page, 99)), TypeError) << key;
    EXPECT_EQ(everything(), before) << key;
  }
  EXPECT_THROW(await(db->applyChanges("acct", Json::object(), 99)), TypeError);
}

TEST_F(LocalDatabaseTest, AStoredPayloadThatIsNotJsonFailsThePage) {
  {
    // The unreadable row sits exactly where the change is to go, so the page has to read it before
    // it can decide which copy is newer.
    auto connection = raw();
    auto insert = connection.query(
        "INSERT INTO entities (profile, type, id, revision, payload) VALUES ('acct', 'task', "
        "'t1', 0, ?)");
    insert.bind(1, "nope");
    insert.run();
  }
  const auto before = everything();
  EXPECT_THROW(await(db->applyChanges(
                   "acct", Json::array({change("task", "t1", taskPayload("t1"), 1, 1)}), 1)),
               JsonError);
  // The cursor is part of this comparison. Had it moved, the change would not be offered again.
  EXPECT_EQ(everything(), before);
}

// ---- Acknowledgements ---------------------------------------------------------

TEST_F(LocalDatabaseTest, AcknowledgingWithASecondCommandQueuedRebasesIt) {
  // The local copy differs from the server's in its title, which shows later whose fields were
  // kept.
  Json local = taskPayload("t1", 2);
  local["title"] = "محلي";
  await(db->mutate("acct", "task", local, command("c1", "update_task", {{"t1", 2}})));
  Json second = command("c2", "complete_task");  // built without a target
  await(db->mutate("acct", "task", local, second));
  // A command of another entity, queued behind the others, which must come through the
  // acknowledgement untouched.
  await(db->mutate("acct", "task", taskPayload("t9"), command("c9", "create_task")));

  Json server = taskPayload("t1", 3);
  server["title"] = "من الخادم";
  await(db->acknowledge("acct", pendingCommand("acct", "c1"),
                        Json{{"revision", 3}, {"task", server}}));

  // "c2" still has to be sent, so the server copy in the acknowledgement is not adopted. The row
  // takes just its revision, from 2 to 3.
  Json expected = local;
  expected["revision"] = 3;
  EXPECT_EQ(stored("acct", "task", "t1"), expected);  // local fields stay
  EXPECT_THAT(pendingIds("acct"), ElementsAre("c2", "c9"));
  const Json body = pendingCommand("acct", "c2").body;
  // The waiting command is moved onto the revision the server has now. It had no target at all, so
  // one is added; left on the old base, it would be sent against a revision the server has already
  // passed.
  EXPECT_EQ(body["target"], Json({{"entity_id", "t1"}, {"base_revision", 3}}));
  EXPECT_EQ(body["operation"], "complete_task");
  EXPECT_EQ(pendingCommand("acct", "c9").body, command("c9", "create_task"));
}

TEST_F(LocalDatabaseTest, AcknowledgingTheLastCommandAdoptsTheServerCopy) {
  Json local = reminderPayload("r1", 1);
  local["_local_revision"] = 5;
  await(db->mutate("acct", "reminder", local, command("c1", "update_reminder", {{"r1", 1}})));
  Json server = reminderPayload("r1", 2);
  server["title"] = "من الخادم";
  // The server copy comes without the device's counter, so the counter has to be carried over from
  // the local row.
  server.erase("_local_revision");
  server["extra"] = "kept";
  const PendingCommand sent = pendingCommand("acct", "c1");
  await(db->acknowledge("acct", sent, Json{{"revision", 2}, {"reminder", server}}));
  Json expected = server;
  // The local row had 5, and adopting the server copy counts as one more change to it.
  expected["_local_revision"] = 6;
  EXPECT_EQ(stored("acct", "reminder", "r1"), expected);
  EXPECT_TRUE(await(db->pending("acct")).empty());

  // A second acknowledgement of the same command changes nothing.
  const auto before = everything();
  // "c1" is no longer in the outbox, so the late answer is ignored, even though it offers a higher
  // revision and a copy.
  await(
      db->acknowledge("acct", sent, Json{{"revision", 7}, {"reminder", reminderPayload("r1", 7)}}));
  EXPECT_EQ(everything(), before);

  // Without a copy only the revision moves.
  await(
      db->mutate("acct", "task", taskPayload("t1", 1), command("c2", "update_task", {{"t1", 1}})));
  // The revision arrives as text here and is still stored as the number 4, with the other fields
  // as they were.
  await(db->acknowledge("acct", pendingCommand("acct", "c2"), Json{{"revision", "4"}}));
  Json task = taskPayload("t1", 4);
  EXPECT_EQ(stored("acct", "task", "t1"), task);
}

TEST_F(LocalDatabaseTest, AServerCopyWithoutIdKeepsTheCommand) {
  await(db->mutate("acct", "task", taskPayload("t1"), command("c1", "create_task")));
  const auto before = everything();
  Json copy = taskPayload("t1", 1);
  copy.erase("id");
  // The copy is unusable, so the acknowledgement fails as a whole. The command stays queued with
  // its row unchanged instead of being lost.
  EXPECT_THROW(await(db->acknowledge("acct", pendingCommand("acct", "c1"),
                                     Json{{"revision", 1}, {"task", copy}})),
               TypeError);
  EXPECT_EQ(everything(), before);
}

// ---- Conflicts ------------------------------------------------------------------

TEST_F(LocalDatabaseTest, ARefusedCommandIsKeptWithTheServerCopy) {
  await(
      db->mutate("acct", "task", taskPayload("t1", 3), command("c1", "update_task", {{"t1", 3}})));
  await(db->mutate("acct", "task", taskPayload("t2"), command("c2", "create_task")));
  const Json remote = taskPayload("t1", 5);
  await(db->recordConflict("acct", pendingCommand("acct", "c1"), "تعارض", remote));
  await(db->recordConflict("acct", pendingCommand("acct", "c2"), "مرفوض", Json()));
  const auto conflicts = await(db->conflicts("acct"));
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].commandId, "c1");
  EXPECT_EQ(conflicts[0].entityType, "task");
  EXPECT_EQ(conflicts[0].entityId, "t1");
  EXPECT_EQ(conflicts[0].message, "تعارض");
  EXPECT_EQ(conflicts[0].remote, remote);
  // "c2" was refused with a null copy. It is stored as an empty object, so that readers find an
  // object in either case.
  EXPECT_EQ(conflicts[1].remote, Json::object());
  EXPECT_THAT(column("SELECT remote_json FROM conflicts WHERE command_id='c2'"), ElementsAre("{}"));
  // The refusal is noted in two places, in the conflict and on the queued command itself, and the
  // command stays in the outbox.
  EXPECT_EQ(pendingCommand("acct", "c1").error, "تعارض");
  EXPECT_TRUE(await(db->conflicts("other")).empty());

  // A command that is gone records nothing.
  PendingCommand gone = pendingCommand("acct", "c2");
  // The changed id no longer matches a command in the outbox, which is how a refusal looks when
  // its command was removed in the meantime.
  gone.id = "c-gone";
  const auto before = everything();
  await(db->recordConflict("acct", gone, "x", remote));
  EXPECT_EQ(everything(), before);
}

TEST_F(LocalDatabaseTest, RetryOffersTheCommandAgainInItsPlace) {
  await(
      db->mutate("acct", "task", taskPayload("t1", 3), command("c1", "update_task", {{"t1", 3}})));
  await(db->mutate("acct", "task", taskPayload("t2"), command("c2", "create_task")));
  // Not refused, and queued last: it shows whether the retried commands keep their places ahead of
  // it or go to the end.
  await(db->mutate("acct", "task", taskPayload("t3"), command("c3", "create_task")));
  await(db->recordConflict("acct", pendingCommand("acct", "c1"), "x", taskPayload("t1", 5)));
  await(db->recordConflict("acct", pendingCommand("acct", "c2"), "y", Json::object()));
  for (const auto& conflict : await(db->conflicts("acct")))
    await(db->retryConflict("acct", conflict));

  EXPECT_TRUE(await(db->conflicts("acct")).empty());
  const auto pending = await(db->pending("acct"));
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2].id, "c3");
  for (int i = 0; i < 2; ++i) {
    // A retried command gets a new id in the 36 characters of a UUID's text form, and the envelope
    // must carry the same one. With the old id the server could take it for the command it has
    // already answered.
    EXPECT_NE(pending[i].id, i == 0 ? "c1" : "c2");
    EXPECT_EQ(pending[i].body["command_id"], pending[i].id);
    EXPECT_EQ(pending[i].id.size(), 36u);
    EXPECT_FALSE(pending[i].error);
  }
  EXPECT_EQ(pending[0].entityId, "t1");
  // The command was built on revision 3 and the refusal brought a copy at 5. The retry is based on
  // 5; with the old base it would be refused for the same reason again.
  EXPECT_EQ(pending[0].body["target"], Json({{"entity_id", "t1"}, {"base_revision", 5}}));
  // Without a server copy the envelope keeps its target (here: none).
  EXPECT_EQ(pending[1].entityId, "t2");
  EXPECT_FALSE(pending[1].body.contains("target"));

  // When the command was removed meanwhile, only the conflict goes.
  await(db->recordConflict("acct", pending[2], "z", Json::object()));
  // Read while "c3" is still queued. The acknowledgement below then removes the command, so this
  // conflict refers to something that is gone.
  const SyncConflict conflict = await(db->conflicts("acct")).at(0);
  await(db->acknowledge("acct", pending[2], Json{{"revision", 1}}));
  const auto outboxBefore = column("SELECT id||body FROM outbox ORDER BY sequence");
  await(db->retryConflict("acct", conflict));
  EXPECT_TRUE(await(db->conflicts("acct")).empty());
  // Just the outbox is compared, because the conflict is meant to disappear. No new command may
  // take the place of the one that was done.
  EXPECT_EQ(column("SELECT id||body FROM outbox ORDER BY sequence"), outboxBefore);
}

// The feed passes changes of a task with a refused command by, and its cursor
// moves past them for good: the conflict keeps the newest of them as its
// server copy, so that taking the server copy does not go back to the version
// the refusal carried.
TEST_F(LocalDatabaseTest, AConflictKeepsTheNewestServerCopyTheFeedPassedBy) {
  await(
      db->mutate("acct", "task", taskPayload("t1", 3), command("c1", "update_task", {{"t1", 3}})));
  const Json local = stored("acct", "task", "t1");
  await(db->recordConflict("acct", pendingCommand("acct", "c1"), "x", taskPayload("t1", 5)));
  Json newer = taskPayload("t1");
  newer["title"] = "أحدث";
  // The change with the later cursor has the lower revision, 6 after 7. The conflict started with
  // 5, takes 7 and must not fall back to 6, so the revision decides and not the position in the
  // page.
  await(db->applyChanges("acct",
                         Json::array({change("task", "t1", newer, 7, 20),
                                      change("task", "t1", taskPayload("t1"), 6, 21)}),
                         21));
  EXPECT_EQ(stored("acct", "task", "t1"), local);  // the local change still stands

  const SyncConflict conflict = await(db->conflicts("acct")).at(0);
  EXPECT_EQ(conflict.remote["revision"], 7);
  EXPECT_EQ(conflict.remote["title"], "أحدث");
  // The feed's cursor is already at 21 and these changes will not come again, so the conflict is
  // the source from which revision 7 can still be taken.
  await(db->useRemote("acct", conflict));
  EXPECT_EQ(stored("acct", "task", "t1")["revision"], 7);
  EXPECT_EQ(stored("acct", "task", "t1")["title"], "أحدث");
}

// "c1" is refused and "c2" is waiting behind it for the same task. "c3" belongs to another task
// and was refused without a copy. Together they show what is dropped and what has to stay.
TEST_F(LocalDatabaseTest, UseRemoteTakesTheServerCopyAndDropsTheEntityCommands) {
  await(
      db->mutate("acct", "task", taskPayload("t1", 3), command("c1", "update_task", {{"t1", 3}})));
  await(db->mutate("acct", "task", taskPayload("t1", 3),
                   command("c2", "complete_task", {{"t1", 3}})));
  await(db->mutate("acct", "task", taskPayload("t2"), command("c3", "create_task")));
  Json remote = taskPayload("t1", 8);
  remote["title"] = "من الخادم";
  await(db->recordConflict("acct", pendingCommand("acct", "c1"), "x", remote));
  await(db->recordConflict("acct", pendingCommand("acct", "c3"), "y", Json::object()));
  const auto conflicts = await(db->conflicts("acct"));

  // Without a server copy: refused, nothing written.
  const auto before = everything();
  try {
    // The conflict of "c3" holds an empty object, so there is nothing to adopt. Removing its
    // command now would lose the user's change with nothing to put in its place.
    await(db->useRemote("acct", conflicts[1]));
    ADD_FAILURE() << "useRemote without a server copy was accepted";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::BadState);
    EXPECT_STREQ(error.what(), "لا توجد نسخة خادم صالحة؛ أعد المحاولة أو راجع الاتصال.");
  }
  SyncConflict noId = conflicts[0];
  // A copy that has content but no id fails with a different error, again before a row or command
  // is removed.
  noId.remote.erase("id");
  EXPECT_THROW(await(db->useRemote("acct", noId)), TypeError);
  EXPECT_EQ(everything(), before);

  await(db->useRemote("acct", conflicts[0]));
  EXPECT_EQ(stored("acct", "task", "t1"), remote);  // unchanged, no bookkeeping added
  // "c2" goes as well although it was not refused itself: it was made on top of the change that
  // has just been given up. The other task keeps its command and its conflict.
  EXPECT_THAT(pendingIds("acct"), ElementsAre("c3"));
  const auto left = await(db->conflicts("acct"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].commandId, "c3");
}

// ---- Guest import -------------------------------------------------------------------

TEST_F(LocalDatabaseTest, GuestImportMovesEverythingInOneStep) {
  await(db->mutate("guest", "task", taskPayload("g1")));
  // A deleted guest task has no entry in the import below, yet it must be gone from the guest
  // profile afterwards too.
  await(db->mutate("guest", "task", taskPayload("g2", 0, true)));
  await(db->mutate("guest", "reminder", reminderPayload("gr")));
  await(db->mutate("acct", "task", taskPayload("a1"), command("c0", "create_task")));
  await(db->mutate("acct", "task", taskPayload("g1", 9)));

  Json completed = taskPayload("g1");
  completed["status"] = "completed";
  // One entry can carry several commands for its entity, here one that creates the task, three for
  // subtasks and one that completes it. The payload is the final state, stored once, while the
  // commands lead the server there step by step.
  const std::vector<ImportEntry> entries = {
      {{command("c1", "create_task"), command("c2", "upsert_subtask", {{"g1", 0}}),
        command("c3", "upsert_subtask", {{"g1", 0}}), command("c4", "upsert_subtask", {{"g1", 0}}),
        command("c5", "complete_task", {{"g1", 0}})},
       completed,
       "task"},
      {{command("c6", "create_reminder")}, reminderPayload("gr"), "reminder"},
  };
  await(db->importGuest(
      "acct", entries,
      {{"account:acct", R"({"id":"u"})"}, {"active_profile", "acct"}, {"activation_epoch", "4"}}));

  // The account's own command "c0" was queued earlier and stays first. The imported ones follow in
  // the order of the entries and, within an entry, in the order of its list.
  EXPECT_THAT(pendingIds("acct"), ElementsAre("c0", "c1", "c2", "c3", "c4", "c5", "c6"));
  EXPECT_EQ(pendingCommand("acct", "c6").entityId, "gr");
  EXPECT_EQ(stored("acct", "task", "g1"), completed);  // replaced the older copy
  EXPECT_TRUE(await(db->entities("guest", "task")).empty());
  EXPECT_TRUE(await(db->entities("guest", "reminder")).empty());
  // This setting is not among those passed in; the import writes it itself. The switch to the new
  // profile and epoch was passed in and takes effect in the same step.
  EXPECT_EQ(await(db->getMeta("guest_import_destination")), "acct");
  EXPECT_TRUE(await(db->isActiveProfile("acct", 4)));
}

// The guest profile holds just a deleted task, so there is nothing to send. The rows still have to
// go and the settings still have to be written.
TEST_F(LocalDatabaseTest, GuestImportWithoutEntriesStillClearsTheGuestProfile) {
  await(db->mutate("guest", "task", taskPayload("g1", 0, true)));
  await(db->importGuest("acct", {}, {{"active_profile", "acct"}}));
  EXPECT_TRUE(await(db->entities("guest", "task")).empty());
  EXPECT_EQ(await(db->getMeta("active_profile")), "acct");
}

TEST_F(LocalDatabaseTest, AFailedGuestImportChangesNothing) {
  await(db->mutate("guest", "task", taskPayload("g1")));
  await(db->mutate("acct", "task", taskPayload("a1"), command("c0", "create_task")));
  await(db->setManyMeta({{"active_profile", "guest"}, {"activation_epoch", "2"}}));
  const auto before = everything();
  // The first entry is valid in both cases, so its row and its command would remain if the import
  // were not one transaction. The first case fails on a command id that "acct" has already used,
  // the second on a payload without an id.
  const std::vector<std::vector<ImportEntry>> failing = {
      {{{command("c1", "create_task")}, taskPayload("g1"), "task"},
       {{command("c0", "create_task")}, taskPayload("g2"), "task"}},  // a used command id
      {{{command("c1", "create_task")}, taskPayload("g1"), "task"},
       {{}, Json{{"title", "no id"}}, "task"}},
  };
  for (const auto& entries : failing) {
    EXPECT_ANY_THROW(await(
        db->importGuest("acct", entries, {{"active_profile", "acct"}, {"activation_epoch", "3"}})));
    // The comparison includes the settings, so it also shows that "guest" with epoch 2 is still
    // the active profile and that the guest's task is still there.
    EXPECT_EQ(everything(), before);
  }
  // The import empties the guest profile, so it cannot also be the destination; this is refused
  // even without entries.
  EXPECT_THROW(await(db->importGuest("guest", {}, {})), std::invalid_argument);
  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace korvel::app
