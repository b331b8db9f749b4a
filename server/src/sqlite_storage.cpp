/*
 * Keeps the service's records in one SQLite file with a write-ahead log. Writers queue in
 * transaction(), where one thread runs the waiting bodies on the single writing connection and
 * commits them together; read() runs its body on a pooled connection with a fixed view. A
 * thread-local slot remembers the connection in use, and the row methods get theirs through db(),
 * so the same method works inside both. A background thread copies the log into the file as it
 * grows, and the committing thread does so itself when the log gets too long.
 */
#include "korvel/server/sqlite_storage.h"

#include "korvel/server/json_reader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace korvel::server {

namespace {

// Runs at each opening, so each statement must do nothing when its table or index exists. A table
// that exists keeps its old columns: a new column needs a migration as well, as last_used has. The
// entities table holds the latest state of a record, while changes keeps a row for each change
// appended.
constexpr const char* kSchema = R"sql(
-- NOCASE folds the ASCII letters A-Z and nothing else: the e-mail rule.
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL,
  time_zone TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
-- last_used: seconds since 1970 (UTC), written at most once per recording
-- period (see TokenUse).
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  last_used INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS entities (
  user_id TEXT NOT NULL,
  type TEXT NOT NULL,
  id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (user_id, type, id)
);
CREATE TABLE IF NOT EXISTS acknowledgements (
  user_id TEXT NOT NULL,
  command_id TEXT NOT NULL,
  answer TEXT NOT NULL,
  PRIMARY KEY (user_id, command_id)
);
-- A cursor is the row id. Changes are never deleted, so the next row id is
-- always above every cursor handed out; files made before this keep their
-- AUTOINCREMENT, which gives the same numbers and writes a counter page more
-- with every change.
CREATE TABLE IF NOT EXISTS changes (
  cursor INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS changes_by_user ON changes(user_id, cursor);
CREATE TABLE IF NOT EXISTS devices (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  device TEXT NOT NULL,
  registered_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (user_id, id)
);
CREATE TABLE IF NOT EXISTS receipts (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  reminder_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  state TEXT NOT NULL,
  body TEXT NOT NULL,
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS receipts_by_reminder ON receipts(user_id, reminder_id);
CREATE TABLE IF NOT EXISTS voice_drafts (
  user_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  cost_microusd INTEGER NOT NULL,
  answer TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (user_id, request_id)
);
CREATE TABLE IF NOT EXISTS integrations (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  client_name TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, id)
);
CREATE TABLE IF NOT EXISTS integration_tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  integration_id TEXT NOT NULL,
  last_used_ms INTEGER NOT NULL
);
)sql";

// Files made before tokens expired have no last use: their tokens count as
// used when the file is first opened by this version.
constexpr const char* kTokenLastUse = R"sql(
ALTER TABLE tokens ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0;
UPDATE tokens SET last_used = CAST(strftime('%s', 'now') AS INTEGER);
)sql";
// Kept out of the schema because in an older file the column is there only after the migration.
constexpr const char* kTokenLastUseIndex =
    "CREATE INDEX IF NOT EXISTS tokens_by_last_use ON tokens(last_used)";

using sqlite::Statement;

// Log pages written before a checkpoint is asked for (about 16 MiB of
// 4 KiB pages), and the log length at which the committing thread
// checkpoints itself (about 64 MiB). A checkpoint syncs the log and the
// file; the committing thread's own one holds every write back meanwhile
// (about 10 ms on a small machine), so it comes rarely.
constexpr int kCheckpointFrames = 4000;
constexpr int kLogFramesLimit = 16000;

// Makes a string of its own, because text that SQLite hands out for a column lasts only until the
// statement steps on, is reset or ends.
std::string text(const Statement& row, int column) { return std::string(row.columnText(column)); }
// Stored JSON is read with the same depth bound as request bodies.
Json json(const Statement& row, int column) {
  Json value = readJson(row.columnText(column));
  // A parse failure comes back as a discarded value, not as an exception. Throwing here makes a
  // damaged row fail the call instead of passing for a record.
  if (value.is_discarded()) {
    throw std::runtime_error("unreadable JSON in the database");
  }
  return value;
}

// Runs a statement that may break a constraint; false when it did.
bool tryRun(Statement& statement) {
  try {
    statement.run();
    return true;
  } catch (const sqlite::Error& error) {
    // The low byte is the primary code, the rest tells the kind of constraint: a UNIQUE violation
    // is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Other errors, such as a busy or full
    // database, go on to the caller.
    if ((error.code() & 0xff) == SQLITE_CONSTRAINT) return false;
    throw;
  }
}

sqlite::Connection openDatabase(const std::string& path) {
  // Accounts and tokens live here: a new file is the owner's alone, and
  // SQLite gives its log and shared-memory files the same mode.
  const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A failed open is not reported here, since opening through SQLite below meets the same path and
  // gives the error. The mode applies only to a file created now; an existing one keeps its own.
  if (created >= 0) {
    ::close(created);
  }
  try {
    return sqlite::Connection(path);
  } catch (const sqlite::Error& error) {
    throw std::runtime_error("cannot open the database " + path + ": " + error.what());
  }
}

// The first row as `read` gives it, or none when there is no row.
template <class Read>
auto firstRow(Statement& select, Read read) -> std::optional<decltype(read(select))> {
  // One step is enough for DELETE and UPDATE with RETURNING too: SQLite makes the whole change
  // before it hands out the first row.
  if (!select.step()) return std::nullopt;
  return read(select);
}

// Savepoints and reads' transaction control through statements prepared
// once per connection, as sqlite::Transaction does.
void run(sqlite::Connection& connection, const char* sql) { connection.query(sql).run(); }

// The column order must match the SELECT lists of userByEmail and userById.
UserRow readUser(const Statement& row) {
  return UserRow{text(row, 0), text(row, 1), text(row, 2), text(row, 3), text(row, 4)};
}

// The connection this thread's transaction or read uses, per storage.
struct Active {
  // Compared with `this`, so that a body which calls another storage object does not reach it
  // through this one's connection.
  const SqliteStorage* storage = nullptr;
  sqlite::Connection* connection = nullptr;
};
// One slot for each thread, so readers on different threads need no lock to find their connection.
thread_local Active active;

// Restores what the thread was using when a transaction or read ends.
class ActiveScope {
 public:
  // The old value is saved before the body overwrites it, which lets scopes nest: the destructor
  // puts back the outer connection, also when an exception passes through.
  ActiveScope(const SqliteStorage* storage, sqlite::Connection* connection) : saved_(active) {
    active = Active{storage, connection};
  }
  ~ActiveScope() { active = saved_; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  Active saved_;
};

}  // namespace

// At least one reader is allowed even when zero is asked for; with a capacity of zero
// acquireReader would wait forever.
SqliteStorage::SqliteStorage(const std::string& path, std::size_t readers)
    : path_(path), db_(openDatabase(path)), readerCapacity_(std::max<std::size_t>(1, readers)) {
  db_.execute("PRAGMA busy_timeout=5000");
  // The log mode is stored in the file, so the reader and checkpoint connections find it set. The
  // other settings belong to a connection and must be made on each one that needs them.
  db_.execute("PRAGMA journal_mode=WAL");
  // In log mode this syncs at checkpoints and not at each commit: a power cut may lose the latest
  // commits but leaves the file consistent.
  db_.execute("PRAGMA synchronous=NORMAL");
  // Off by default in SQLite. With it, a token for a user that does not exist is refused.
  db_.execute("PRAGMA foreign_keys=ON");
  db_.execute(kSchema);
  // A new file has the column from the schema, so this is true only for an older one. Adding and
  // filling the column share a transaction: were the column kept without the update, the next
  // opening would skip the migration and the tokens would stay at last use 0, idle since 1970.
  if (!db_.query("SELECT 1 FROM pragma_table_info('tokens') WHERE name = 'last_used'").step()) {
    sqlite::Transaction migration(db_);
    db_.execute(kTokenLastUse);
    migration.commit();
  }
  db_.execute(kTokenLastUseIndex);
  // Opened here and not in the thread, so a failure reaches whoever constructs the storage.
  auto checkpointing = std::make_unique<sqlite::Connection>(path_);
  checkpointing->execute("PRAGMA synchronous=NORMAL");
  db_.onCommit([this](int frames) { committed(frames); });
  // Started last: if an earlier step throws, there is no running thread that would have to be
  // joined.
  checkpointer_ = std::thread(&SqliteStorage::checkpointLoop, this, std::move(checkpointing));
}

SqliteStorage::~SqliteStorage() {
  {
    // The flag is set under the mutex, so the loop cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(checkpointMutex_);
    closing_ = true;
  }
  checkpointWanted_.notify_one();
  // A checkpoint under way is finished first. The members the thread uses must outlive it, so the
  // join comes before they are destroyed.
  checkpointer_.join();
}

// Takes the log's length in pages after a commit and asks for a checkpoint each time it has grown
// by 4000. If the log passes through 4000, 8000 and 12000, the background thread is woken at each;
// at 16000 this thread does the work. When the next write starts the log over, the length drops
// below the last mark and the mark returns to 0.
void SqliteStorage::committed(int logFrames) {
  std::unique_lock lock(checkpointMutex_);
  if (logFrames < checkpointAskedAt_) {
    checkpointAskedAt_ = 0;  // the log started over
  }
  if (logFrames - checkpointAskedAt_ < kCheckpointFrames) {
    return;
  }
  checkpointAskedAt_ = logFrames;
  if (logFrames < kLogFramesLimit) {
    checkpointDue_ = true;
    checkpointWanted_.notify_one();
    return;
  }
  // The log starts over only at a write that finds it copied completely,
  // which checkpoints beside the writes rarely leave it. A checkpoint here,
  // between two writes, does.
  lock.unlock();
  // The mutex is free by now, so the background thread and the destructor are not held up while
  // the disk syncs.
  db_.checkpoint();
}

void SqliteStorage::checkpointLoop(std::unique_ptr<sqlite::Connection> connection) {
  std::unique_lock lock(checkpointMutex_);
  while (true) {
    // The flag keeps a request that arrives during a checkpoint: the condition is then true at
    // once and the loop does not sleep. Several requests in that time become one checkpoint.
    checkpointWanted_.wait(lock, [&] { return checkpointDue_ || closing_; });
    // Closing goes first, so a checkpoint still due is dropped; the log stays valid without it.
    if (closing_) {
      return;
    }
    // Cleared before the checkpoint and not after it, or a request made meanwhile would be lost.
    checkpointDue_ = false;
    lock.unlock();
    try {
      connection->checkpoint();
    } catch (const sqlite::Error&) {
      // Tried again once the log has grown further.
    }
    lock.lock();
  }
}

// Inside read() this is the reader with its fixed view; inside transaction() it is the writing
// connection, which sees the transaction's own uncommitted rows. Outside both it is the writing
// connection too.
sqlite::Connection& SqliteStorage::db() {
  return active.storage == this ? *active.connection : db_;
}

// One caller's place in the queue. It lives on that caller's stack, and the queue holds a bare
// pointer to it: this works because transaction() does not return before `done` is set under
// writersMutex_.
struct SqliteStorage::Waiting {
  const std::function<void()>* body;
  // Carries the failure from the thread that ran the body to the one that asked for it.
  std::exception_ptr error;
  bool done = false;
};

void SqliteStorage::transaction(const std::function<void()>& body) {
  // The connection is compared as well as the storage: inside read() the active one is a reader
  // that refuses writes, so a transaction begun there must queue for the writing connection. A
  // nested body gets no savepoint, so its writes stand or fall with the outer transaction.
  if (active.storage == this && active.connection == &db_) {
    body();  // inside one of this storage's transactions already
    return;
  }
  Waiting mine{&body, nullptr, false};
  std::unique_lock lock(writersMutex_);
  waiting_.push_back(&mine);
  // Say A arrives first and commits alone, while B and C queue up behind it. When A is done both
  // wake; if B gets the lock first it takes B and C as one batch, and C then finds its work done
  // and leaves.
  while (!mine.done) {
    if (committing_) {
      batchDone_.wait(lock);
      continue;
    }
    // This thread commits for everyone waiting, itself included.
    committing_ = true;
    std::vector<Waiting*> batch;
    // Taken under the lock, so later arrivals go into the next batch. This thread's own entry is
    // still in the queue: had another thread taken it, `done` would be set by now.
    batch.swap(waiting_);
    lock.unlock();
    commitTogether(batch);
    lock.lock();
    for (Waiting* waiting : batch) {
      waiting->done = true;
    }
    committing_ = false;
    // Wakes everyone, since the callers of this batch must leave and one of those queued since
    // must lead the next.
    batchDone_.notify_all();
  }
  lock.unlock();
  if (mine.error) {
    std::rethrow_exception(mine.error);
  }
}

// Failures are stored in the entries and never thrown, so the leader gets back to clearing
// committing_ and waking the rest. Bodies of other callers run on the leader's thread, so a body
// must not rely on thread-local state of the thread that passed it in.
void SqliteStorage::commitTogether(const std::vector<Waiting*>& batch) noexcept {
  ActiveScope scope(this, &db_);
  try {
    sqlite::Transaction transaction(db_);
    // A lone body needs no savepoint, as rolling back the whole transaction undoes just its own
    // work.
    if (batch.size() == 1) {
      try {
        (*batch.front()->body)();
      } catch (...) {
        batch.front()->error = std::current_exception();
        return;  // rolled back as `transaction` ends
      }
      transaction.commit();
      return;
    }
    // Each body in a savepoint of its own: one that fails is undone alone,
    // and the others, run one after the other as if each had had the file
    // to itself, commit together.
    for (Waiting* waiting : batch) {
      run(db_, "SAVEPOINT request");
      try {
        (*waiting->body)();
      } catch (...) {
        waiting->error = std::current_exception();
        // Undoes the writes but leaves the savepoint open. The RELEASE below ends it in both
        // cases, which frees the name for the next body.
        run(db_, "ROLLBACK TO request");
      }
      run(db_, "RELEASE request");
    }
    transaction.commit();
  } catch (...) {
    // BEGIN, a savepoint or COMMIT failed: nothing of the batch is kept.
    const std::exception_ptr failure = std::current_exception();
    for (Waiting* waiting : batch) {
      // A body that failed by itself keeps its own error. The others ran to their end but their
      // writes are gone, so they must hear of the failure and not take the call for a success.
      if (!waiting->error) {
        waiting->error = failure;
      }
    }
  }
}

// Gives the body one unchanging view of the data, however many statements it runs and whatever is
// committed meanwhile. A long body has a cost: log pages newer than its view cannot all be copied,
// so the log cannot start over until it ends.
void SqliteStorage::read(const std::function<void()>& body) {
  if (active.storage == this) {
    body();  // inside a transaction or read of this storage already
    return;
  }
  std::unique_ptr<sqlite::Connection> reader = acquireReader();
  // Set only once ROLLBACK has succeeded. If BEGIN, COMMIT or ROLLBACK itself throws, the state of
  // the connection is unknown, and it is dropped instead of going back to the pool, where the next
  // BEGIN could fail.
  bool ended = false;  // no transaction left open on the reader
  try {
    ActiveScope scope(this, reader.get());
    // A deferred transaction: its first read fixes the view, and it never
    // takes the write lock.
    run(*reader, "BEGIN");
    try {
      body();
    } catch (...) {
      run(*reader, "ROLLBACK");
      ended = true;
      throw;
    }
    // There is nothing to write; this lets go of the view so that the pooled connection does not
    // hold back the log.
    run(*reader, "COMMIT");
  } catch (...) {
    releaseReader(ended ? std::move(reader) : nullptr);
    throw;
  }
  releaseReader(std::move(reader));
}

// Hands out an idle connection, or opens one while fewer than the capacity exist, or else waits.
// Whoever takes one must give it back through releaseReader, with null if it is not to be used
// again.
std::unique_ptr<sqlite::Connection> SqliteStorage::acquireReader() {
  std::unique_lock lock(readersMutex_);
  readerReturned_.wait(lock,
                       [&] { return !idleReaders_.empty() || readersOpen_ < readerCapacity_; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  // The place is counted before the lock is released, so other threads cannot exceed the capacity
  // while this one opens the file.
  ++readersOpen_;
  lock.unlock();
  try {
    auto reader = std::make_unique<sqlite::Connection>(path_);
    reader->execute("PRAGMA busy_timeout=5000");
    // A write attempted inside read() fails instead of competing with the writing connection.
    reader->execute("PRAGMA query_only=ON");
    return reader;
  } catch (...) {
    lock.lock();
    // Gives the place back and wakes one waiter, which may now try to open a connection itself.
    --readersOpen_;
    readerReturned_.notify_one();
    throw;
  }
}

void SqliteStorage::releaseReader(std::unique_ptr<sqlite::Connection> reader) {
  std::lock_guard lock(readersMutex_);
  if (reader) {
    idleReaders_.push_back(std::move(reader));
  } else {
    --readersOpen_;  // dropped; the next read opens another
  }
  // Wakes a waiter in both cases: it can go on with an idle connection or with a free place. One
  // is enough, as one place came free.
  readerReturned_.notify_one();
}

// Returns false when the id is taken or the e-mail differs from a stored one at most in ASCII
// case. The table's own constraint decides, so two sign-ups at once cannot both succeed, as they
// could with a lookup beforehand.
bool SqliteStorage::createUser(const UserRow& user) {
  Statement insert = db().query(
      "INSERT INTO users (id, email, display_name, time_zone, password_hash) "
      "VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, user.id)
      .bind(2, user.email)
      .bind(3, user.displayName)
      .bind(4, user.timeZone)
      .bind(5, user.passwordHash);
  return tryRun(insert);
}

// The column's NOCASE rule applies to this comparison too, so the lookup agrees with the
// uniqueness check.
std::optional<UserRow> SqliteStorage::userByEmail(const std::string& email) {
  Statement select = db().query(
      "SELECT id, email, display_name, time_zone, password_hash FROM users "
      "WHERE email = ?");
  select.bind(1, email);
  return firstRow(select, readUser);
}

std::optional<UserRow> SqliteStorage::userById(const std::string& id) {
  Statement select = db().query(
      "SELECT id, email, display_name, time_zone, password_hash FROM users "
      "WHERE id = ?");
  select.bind(1, id);
  return firstRow(select, readUser);
}

// An unknown user changes nothing and raises no error. Tokens already given out stay valid;
// removeTokensOf ends those.
void SqliteStorage::setPasswordHash(const std::string& userId, const std::string& hash) {
  Statement update = db().query("UPDATE users SET password_hash = ? WHERE id = ?");
  update.bind(1, hash).bind(2, userId).run();
}

void SqliteStorage::addToken(const std::string& tokenHash, const std::string& userId,
                             std::int64_t now) {
  Statement insert = db().query("INSERT INTO tokens (hash, user_id, last_used) VALUES (?, ?, ?)");
  insert.bind(1, tokenHash).bind(2, userId).bind(3, now).run();
}

// The bound is inclusive. With idleBefore at 996400, a token last used at 996400 is found and one
// at 996399 is not, just as if it did not exist. The last use is returned but not renewed here;
// recordTokenUse does that.
std::optional<TokenOwner> SqliteStorage::userOfToken(const std::string& tokenHash,
                                                     std::int64_t idleBefore) {
  Statement select =
      db().query("SELECT user_id, last_used FROM tokens WHERE hash = ? AND last_used >= ?");
  select.bind(1, tokenHash).bind(2, idleBefore);
  return firstRow(select, [](const Statement& row) {
    return TokenOwner{text(row, 0), row.columnInt(1)};
  });
}

// An unknown hash, or one with the same or a later use on record, is left as it is without an
// error.
void SqliteStorage::recordTokenUse(const std::string& tokenHash, std::int64_t now) {
  // Never back in time, should clocks of the callers disagree.
  Statement update = db().query("UPDATE tokens SET last_used = ? WHERE hash = ? AND last_used < ?");
  update.bind(1, now).bind(2, tokenHash).bind(3, now).run();
}

// Deletes and reads the last use in one statement, and does so for an idle token too, so the
// caller can judge by the time whether it was still in use.
std::optional<std::int64_t> SqliteStorage::removeToken(const std::string& tokenHash) {
  Statement remove = db().query("DELETE FROM tokens WHERE hash = ? RETURNING last_used");
  remove.bind(1, tokenHash);
  return firstRow(remove, [](const Statement& row) { return row.columnInt(0); });
}

// Removes what userOfToken no longer accepts for the same bound, longest idle first and at most
// `most` rows, which bounds the length of one write. The subquery is there because stock SQLite
// has no LIMIT on DELETE.
void SqliteStorage::removeIdleTokens(std::int64_t idleBefore, std::size_t most) {
  Statement remove = db().query(
      "DELETE FROM tokens WHERE hash IN "
      "(SELECT hash FROM tokens WHERE last_used < ? ORDER BY last_used LIMIT ?)");
  remove.bind(1, idleBefore).bind(2, static_cast<std::int64_t>(most)).run();
}

void SqliteStorage::removeTokensOf(const std::string& userId) {
  Statement remove = db().query("DELETE FROM tokens WHERE user_id = ?");
  remove.bind(1, userId).run();
}

// A deleted record is returned as well, with its revision and the flag set; none means that there
// is no row at all.
std::optional<EntityRow> SqliteStorage::entity(const std::string& userId, const std::string& type,
                                               const std::string& id) {
  Statement select = db().query(
      "SELECT revision, deleted, payload FROM entities "
      "WHERE user_id = ? AND type = ? AND id = ?");
  select.bind(1, userId).bind(2, type).bind(3, id);
  return firstRow(select, [](const Statement& row) {
    return EntityRow{row.columnInt(0), row.columnInt(1) != 0, json(row, 2)};
  });
}

namespace {

// Writes an entity row whose payload is already JSON text.
void writeEntity(sqlite::Connection& db, const std::string& userId, const std::string& type,
                 const std::string& id, const EntityRow& row, const std::string& payload) {
  // Replaces the whole row for this key and does not compare revisions, so the caller must have
  // settled which one wins.
  Statement upsert = db.query(
      "INSERT OR REPLACE INTO entities (user_id, type, id, revision, deleted, payload) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  upsert.bind(1, userId)
      .bind(2, type)
      .bind(3, id)
      .bind(4, row.revision)
      .bind(5, std::int64_t{row.deleted ? 1 : 0})
      .bind(6, payload)
      .run();
}

}  // namespace

void SqliteStorage::putEntity(const std::string& userId, const std::string& type,
                              const std::string& id, const EntityRow& row) {
  writeEntity(db(), userId, type, id, row, row.payload.dump());
}

std::optional<Json> SqliteStorage::acknowledgement(const std::string& userId,
                                                   const std::string& commandId) {
  Statement select =
      db().query("SELECT answer FROM acknowledgements WHERE user_id = ? AND command_id = ?");
  select.bind(1, userId).bind(2, commandId);
  return firstRow(select, [](const Statement& row) { return json(row, 0); });
}

void SqliteStorage::putAcknowledgement(const std::string& userId, const std::string& commandId,
                                       const Json& answer) {
  // A plain INSERT: a second answer for the same command throws, and inside transaction() that
  // undoes the command's other writes too.
  Statement insert =
      db().query("INSERT INTO acknowledgements (user_id, command_id, answer) VALUES (?, ?, ?)");
  insert.bind(1, userId).bind(2, commandId).bind(3, answer.dump()).run();
}

// The cursor in `change` is ignored, as SQLite numbers the row. The numbers run across users: if
// two users write in turn, one gets 1 and 3, the other 2 and 4, so a gap does not mean a missed
// change.
void SqliteStorage::appendChange(const std::string& userId, const ChangeRow& change) {
  Statement insert = db().query(
      "INSERT INTO changes (user_id, entity_type, entity_id, revision, deleted, "
      "payload) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, userId)
      .bind(2, change.entityType)
      .bind(3, change.entityId)
      .bind(4, change.revision)
      .bind(5, std::int64_t{change.deleted ? 1 : 0})
      .bind(6, change.payload)
      .run();
}

// Opens no transaction of its own, so the three writes are kept or undone together only when the
// caller is inside transaction(). The stored payload is the text in `change`; the one in `row` is
// not used, and both must describe the same record.
void SqliteStorage::applyCommand(const std::string& userId, const EntityRow& row,
                                 const ChangeRow& change, const std::string& commandId,
                                 const Json& answer) {
  // The record's text as the change holds it, made once.
  writeEntity(db(), userId, change.entityType, change.entityId, row, change.payload);
  appendChange(userId, change);
  putAcknowledgement(userId, commandId, answer);
}

// Pages through a user's changes in order, strictly after the cursor. With rows 3, 7 and 9 and a
// limit of 1, cursor 3 gives 7, and passing 7 next gives 9. An empty result means that nothing is
// newer.
std::vector<ChangeRow> SqliteStorage::changesAfter(const std::string& userId, std::int64_t cursor,
                                                   std::size_t limit) {
  Statement select = db().query(
      "SELECT cursor, entity_type, entity_id, revision, deleted, payload FROM changes "
      "WHERE user_id = ? AND cursor > ? ORDER BY cursor LIMIT ?");
  select.bind(1, userId).bind(2, cursor).bind(3, static_cast<std::int64_t>(limit));
  std::vector<ChangeRow> changes;
  while (select.step()) {
    changes.push_back(ChangeRow{select.columnInt(0), text(select, 1), text(select, 2),
                                select.columnInt(3), select.columnInt(4) != 0,
                                storedJsonText(select.columnText(5))});
  }
  return changes;
}

void SqliteStorage::putDevice(const std::string& userId, const std::string& deviceId,
                              const Json& device) {
  // Updates the device text alone, so registered_at keeps the first registration; INSERT OR
  // REPLACE would set it anew.
  Statement upsert = db().query(
      "INSERT INTO devices (user_id, id, device) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id, id) DO UPDATE SET device = excluded.device");
  upsert.bind(1, userId).bind(2, deviceId).bind(3, device.dump()).run();
}

bool SqliteStorage::hasDevice(const std::string& userId, const std::string& deviceId) {
  Statement select = db().query("SELECT 1 FROM devices WHERE user_id = ? AND id = ?");
  select.bind(1, userId).bind(2, deviceId);
  return select.step();
}

// Nothing makes receipts unique, so a repeated report from a device adds another row.
void SqliteStorage::addReceipt(const std::string& userId, const ReceiptRow& receipt) {
  Statement insert = db().query(
      "INSERT INTO receipts (user_id, reminder_id, device_id, revision, state, body) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, userId)
      .bind(2, receipt.reminderId)
      .bind(3, receipt.deviceId)
      .bind(4, receipt.revision)
      .bind(5, receipt.state)
      .bind(6, receipt.body.dump())
      .run();
}

std::vector<ReceiptRow> SqliteStorage::receiptsOf(const std::string& userId,
                                                  const std::string& reminderId) {
  // Ordered by the insertion number, since two receipts may share the same millisecond in
  // received_at.
  Statement select = db().query(
      "SELECT reminder_id, device_id, revision, state, body, received_at "
      "FROM receipts WHERE user_id = ? AND reminder_id = ? ORDER BY sequence");
  select.bind(1, userId).bind(2, reminderId);
  std::vector<ReceiptRow> receipts;
  while (select.step()) {
    receipts.push_back(ReceiptRow{text(select, 0), text(select, 1), select.columnInt(2),
                                  text(select, 3), json(select, 4), text(select, 5)});
  }
  return receipts;
}

std::optional<Json> SqliteStorage::voiceDraft(const std::string& userId,
                                              const std::string& requestId) {
  Statement select =
      db().query("SELECT answer FROM voice_drafts WHERE user_id = ? AND request_id = ?");
  select.bind(1, userId).bind(2, requestId);
  return firstRow(select, [](const Statement& row) { return json(row, 0); });
}

void SqliteStorage::putVoiceDraft(const std::string& userId, const std::string& requestId,
                                  std::int64_t costMicrousd, const Json& answer) {
  // A second draft for the same request replaces the first along with its cost: 300 and then 500
  // counts as 500 in voiceSpentMicrousd, not 800.
  Statement insert = db().query(
      "INSERT OR REPLACE INTO voice_drafts (user_id, request_id, cost_microusd, answer) "
      "VALUES (?, ?, ?, ?)");
  insert.bind(1, userId).bind(2, requestId).bind(3, costMicrousd).bind(4, answer.dump()).run();
}

// Takes the draft's cost out of the user's total as well, since that is summed from these rows.
void SqliteStorage::removeVoiceDraft(const std::string& userId, const std::string& requestId) {
  Statement remove = db().query("DELETE FROM voice_drafts WHERE user_id = ? AND request_id = ?");
  remove.bind(1, userId).bind(2, requestId).run();
}

std::int64_t SqliteStorage::voiceSpentMicrousd(const std::string& userId) {
  Statement select =
      db().query("SELECT COALESCE(SUM(cost_microusd), 0) FROM voice_drafts WHERE user_id = ?");
  select.bind(1, userId);
  // An aggregate without GROUP BY gives exactly one row, so the result needs no check. SUM over no
  // rows is NULL, which COALESCE turns into 0.
  select.step();
  return select.columnInt(0);
}

// Adds or overwrites the integration. Its status also governs its tokens: useIntegrationToken
// accepts them only while it is 'active'.
void SqliteStorage::putIntegration(const std::string& userId, const IntegrationRow& integration) {
  Statement upsert = db().query(
      "INSERT OR REPLACE INTO integrations (user_id, id, client_name, status, "
      "created_at) VALUES (?, ?, ?, ?, ?)");
  upsert.bind(1, userId)
      .bind(2, integration.id)
      .bind(3, integration.clientName)
      .bind(4, integration.status)
      .bind(5, integration.createdAt)
      .run();
}

std::vector<IntegrationRow> SqliteStorage::integrations(const std::string& userId) {
  // The id settles ties in created_at, so the order is the same on each call.
  Statement select = db().query(
      "SELECT id, client_name, status, created_at FROM integrations "
      "WHERE user_id = ? ORDER BY created_at, id");
  select.bind(1, userId);
  std::vector<IntegrationRow> rows;
  while (select.step()) {
    rows.push_back(
        IntegrationRow{text(select, 0), text(select, 1), text(select, 2), text(select, 3)});
  }
  return rows;
}

// No foreign key ties the token to its integration; if there is no such row, useIntegrationToken
// finds nothing. Times are in milliseconds here, unlike the seconds in the tokens table.
void SqliteStorage::addIntegrationToken(const std::string& tokenHash, const std::string& userId,
                                        const std::string& integrationId, std::int64_t usedAtMs) {
  Statement insert = db().query(
      "INSERT INTO integration_tokens (hash, user_id, integration_id, last_used_ms) "
      "VALUES (?, ?, ?, ?)");
  insert.bind(1, tokenHash).bind(2, userId).bind(3, integrationId).bind(4, usedAtMs).run();
}

// Gives none alike for an unknown, idle or inactive token. A last use equal to idleSinceMs still
// passes, and the stored time never goes back: 5000 stays 5000 when nowMs is 4000. It writes, so
// it cannot run inside read().
std::optional<IntegrationToken> SqliteStorage::useIntegrationToken(const std::string& tokenHash,
                                                                   std::int64_t nowMs,
                                                                   std::int64_t idleSinceMs) {
  // The check and the new last use in one statement.
  Statement update = db().query(
      "UPDATE integration_tokens SET last_used_ms = MAX(last_used_ms, ?) "
      "WHERE hash = ? AND last_used_ms >= ? AND EXISTS (SELECT 1 FROM integrations i "
      "WHERE i.user_id = integration_tokens.user_id AND i.id = integration_tokens.integration_id "
      "AND i.status = 'active') RETURNING user_id, integration_id");
  update.bind(1, nowMs).bind(2, tokenHash).bind(3, idleSinceMs);
  return firstRow(update, [](const Statement& row) {
    return IntegrationToken{text(row, 0), text(row, 1)};
  });
}

std::vector<EntityRow> SqliteStorage::liveEntities(const std::string& userId,
                                                   const std::string& type) {
  // Rows marked deleted stay in the table and are filtered out here. No order is promised.
  Statement select = db().query(
      "SELECT revision, deleted, payload FROM entities "
      "WHERE user_id = ? AND type = ? AND deleted = 0");
  select.bind(1, userId).bind(2, type);
  std::vector<EntityRow> rows;
  while (select.step()) {
    rows.push_back(EntityRow{select.columnInt(0), select.columnInt(1) != 0, json(select, 2)});
  }
  return rows;
}

}  // namespace korvel::server
