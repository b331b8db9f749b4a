#include "data/local_database.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/sqlite/sqlite.h"
#include "store_error.h"

namespace korvel::app {

namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE entities (profile TEXT NOT NULL, type TEXT NOT NULL, id TEXT NOT NULL, revision "
    "INTEGER NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(profile,type,id))",
    "CREATE TABLE outbox (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "profile TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, body TEXT NOT "
    "NULL, error TEXT)",
    "CREATE INDEX outbox_profile ON outbox(profile,sequence)",
    "CREATE TABLE conflicts (profile TEXT NOT NULL, command_id TEXT NOT NULL, entity_type TEXT NOT "
    "NULL, entity_id TEXT NOT NULL, message TEXT NOT NULL, remote_json TEXT NOT NULL, PRIMARY "
    "KEY(profile,command_id))",
};

constexpr const char* kNoServerCopy = "لا توجد نسخة خادم صالحة؛ أعد المحاولة أو راجع الاتصال.";

const char* const kSelectMeta = "SELECT value FROM metadata WHERE key=?";
const char* const kWriteMeta = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";
const char* const kSelectPayloads = "SELECT payload FROM entities WHERE profile=? AND type=?";
const char* const kSelectEntity =
    "SELECT revision, payload FROM entities WHERE profile=? AND type=? AND id=?";

std::int64_t userVersion(sqlite::Connection& db) {
  auto query = db.query("PRAGMA user_version");
  return query.step() ? query.columnInt(0) : 0;
}

std::unique_ptr<sqlite::Connection> openFile(const std::string& path) {
  const QString dir = QFileInfo(QString::fromStdString(path)).absolutePath();
  if (!QDir().mkpath(dir)) {
    throw std::runtime_error("cannot create the directory " + dir.toStdString());
  }
  auto db = std::make_unique<sqlite::Connection>(path);
  db->execute("PRAGMA foreign_keys = ON");
  db->execute("PRAGMA busy_timeout = 5000");
  db->execute("PRAGMA journal_mode = WAL");
  // A small page cache: reading the lists scans far more pages than the
  // default 2 MB cache holds, so a larger cache saves no reads there and
  // only stays resident; the system's file cache serves the rereads.
  db->execute("PRAGMA cache_size = -256");
  if (userVersion(*db) == 0) {
    // The schema and its version go in together, and the version is checked
    // again under the write lock: a crash half-way or a second process opening
    // the same new file must not leave a file that can never be opened again.
    sqlite::Transaction transaction(*db);
    if (userVersion(*db) == 0) {
      for (const char* statement : kSchema) db->execute(statement);
      db->execute("PRAGMA user_version = 1");
    }
    transaction.commit();
  }
  return db;
}

bool isTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The text under `key`, or TypeError.
std::string requireText(const Json& map, std::string_view key, std::string_view what) {
  const Json& value = field(map, key);
  if (!value.is_string()) {
    throw TypeError(std::string(what) + " \"" + std::string(key) + "\" is missing or not text");
  }
  return value.get<std::string>();
}

// A text or null value of a change; anything else fails the page.
std::optional<std::string> changeText(const Json& change, std::string_view key) {
  const Json& value = field(change, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw TypeError("change \"" + std::string(key) + "\" is not text");
  }
  return value.get<std::string>();
}

std::optional<std::string> getMetaOn(sqlite::Connection& db, const std::string& key) {
  auto query = db.query(kSelectMeta);
  query.bind(1, key);
  if (!query.step()) return std::nullopt;
  return std::string(query.columnText(0));
}

void setMetaOn(sqlite::Connection& db, const std::string& key, const std::string& value) {
  auto query = db.query(kWriteMeta);
  query.bind(1, key).bind(2, value);
  query.run();
}

// Settings that hold numbers count as 0 when absent or unreadable.
std::int64_t metaNumber(const std::optional<std::string>& value) {
  return value ? asInt(Json(*value), 0) : 0;
}

bool isActiveOn(sqlite::Connection& db, const std::string& profile, std::int64_t epoch) {
  auto query = db.query("SELECT key, value FROM metadata WHERE key IN (?,?)");
  query.bind(1, "active_profile").bind(2, "activation_epoch");
  std::optional<std::string> storedProfile;
  std::optional<std::string> storedEpoch;
  while (query.step()) {
    auto& target = query.columnText(0) == "active_profile" ? storedProfile : storedEpoch;
    target = std::string(query.columnText(1));
  }
  return storedProfile.value_or("guest") == profile && metaNumber(storedEpoch) == epoch;
}

// The stored revision and payload text of one entity.
struct StoredEntity {
  std::int64_t revision;
  std::string payload;
};

std::optional<StoredEntity> storedEntity(sqlite::Connection& db, const std::string& profile,
                                         const std::string& type, const std::string& id) {
  auto query = db.query(kSelectEntity);
  query.bind(1, profile).bind(2, type).bind(3, id);
  if (!query.step()) return std::nullopt;
  return StoredEntity{query.columnInt(0), std::string(query.columnText(1))};
}

// Writes of what the server already holds, its acknowledgements and feed
// pages, commit without waiting for the disk: when a power loss undoes one,
// the command goes again and is answered as a duplicate, or the page is read
// again from the older cursor. Local edits, which exist nowhere else, keep
// the connection's own setting.
class ServerCopyWrites {
 public:
  explicit ServerCopyWrites(sqlite::Connection& db) : db_(db) {
    auto query = db_.query("PRAGMA synchronous");
    previous_ = query.step() ? query.columnInt(0) : 2;
    db_.execute("PRAGMA synchronous = NORMAL");
  }
  ~ServerCopyWrites() {
    try {
      db_.execute(("PRAGMA synchronous = " + std::to_string(previous_)).c_str());
    } catch (const std::exception&) {
      // The connection keeps NORMAL; the next write tries again.
    }
  }
  ServerCopyWrites(const ServerCopyWrites&) = delete;
  ServerCopyWrites& operator=(const ServerCopyWrites&) = delete;

 private:
  sqlite::Connection& db_;
  std::int64_t previous_ = 2;
};

// The feed passes a change by while its entity has a command queued, and the
// cursor moves past it for good. When that command was refused, its
// conflicts take the change as their server copy if it is newer: taking the
// server copy later must not go back to the version the refusal carried,
// and offering the change again must start from the server's present one.
void keepNewestConflictCopy(sqlite::Connection& db, const std::string& profile,
                            const std::string& type, const std::string& id, const Json& change) {
  Json payload = asJson(field(change, "payload"));
  if (payload.empty()) return;
  const std::int64_t revision = asInt(field(change, "revision"));
  payload["id"] = id;
  payload["revision"] = revision;
  payload["deleted"] = isTrue(field(change, "deleted")) || isTrue(field(payload, "deleted"));
  std::vector<std::string> older;
  {
    auto query = db.query(
        "SELECT command_id, remote_json FROM conflicts WHERE profile=? AND entity_type=? AND "
        "entity_id=?");
    query.bind(1, profile).bind(2, type).bind(3, id);
    while (query.step()) {
      const Json remote = asJson(parseJson(query.columnText(1)));
      if (remote.empty() || asInt(field(remote, "revision")) < revision) {
        older.emplace_back(query.columnText(0));
      }
    }
  }
  for (const std::string& commandId : older) {
    auto update = db.query("UPDATE conflicts SET remote_json=? WHERE profile=? AND command_id=?");
    update.bind(1, payload.dump()).bind(2, profile).bind(3, commandId);
    update.run();
  }
}

// A row as a map of column name to value, for the records' `fromRow`.
Json rowJson(const sqlite::Statement& query) {
  Json row = Json::object();
  for (int i = 0; i < query.columnCount(); ++i) {
    Json& value = row[std::string(query.columnName(i))];
    switch (query.columnType(i)) {
      case sqlite::Type::Integer:
        value = query.columnInt(i);
        break;
      case sqlite::Type::Null:
        break;
      default:
        value = std::string(query.columnText(i));
        break;
    }
  }
  return row;
}

// Every row `sql` selects for `profile`, read by the record's `fromRow`.
template <class Record>
std::vector<Record> rowsOf(sqlite::Connection& db, const char* sql, const std::string& profile) {
  auto query = db.query(sql);
  query.bind(1, profile);
  std::vector<Record> records;
  while (query.step()) records.push_back(Record::fromRow(rowJson(query)));
  return records;
}

std::vector<PendingCommand> pendingOn(sqlite::Connection& db, const std::string& profile) {
  return rowsOf<PendingCommand>(
      db,
      "SELECT sequence, id, profile, entity_type, entity_id, body, error FROM outbox WHERE "
      "profile=? ORDER BY sequence",
      profile);
}

void recordConflictOn(sqlite::Connection& db, const std::string& profile,
                      const PendingCommand& command, const std::string& message,
                      const Json& current);

// The first queued command of `profile`, in sending order, whose entity
// ("type:id") is not in `blocked` and has no refused command. Only that
// command's body is read as JSON.
std::optional<PendingCommand> nextToSendOn(sqlite::Connection& db, const std::string& profile,
                                           std::set<std::string> blocked) {
  {
    auto refused =
        db.query("SELECT entity_type, entity_id FROM outbox WHERE profile=? AND error IS NOT NULL");
    refused.bind(1, profile);
    while (refused.step()) {
      blocked.insert(std::string(refused.columnText(0)) + ":" + std::string(refused.columnText(1)));
    }
  }
  std::optional<std::int64_t> sequence;
  {
    auto queued = db.query(
        "SELECT sequence, entity_type, entity_id FROM outbox WHERE profile=? ORDER BY sequence");
    queued.bind(1, profile);
    while (!sequence && queued.step()) {
      const std::string key =
          std::string(queued.columnText(1)) + ":" + std::string(queued.columnText(2));
      if (!blocked.contains(key)) sequence = queued.columnInt(0);
    }
  }
  if (!sequence) return std::nullopt;
  auto query = db.query(
      "SELECT sequence, id, profile, entity_type, entity_id, body, error FROM outbox WHERE "
      "sequence=?");
  query.bind(1, *sequence);
  if (!query.step()) return std::nullopt;
  return PendingCommand::fromRow(rowJson(query));
}

// What a step through the outbox reads once the profile and epoch are
// checked: the next command to send or, when there is none, the feed cursor.
OutboxStep outboxReadOn(sqlite::Connection& db, const std::string& profile,
                        const std::set<std::string>& blocked) {
  OutboxStep step;
  step.current = true;
  step.next = nextToSendOn(db, profile, blocked);
  if (!step.next) step.cursor = metaNumber(getMetaOn(db, "cursor:" + profile));
  return step;
}

std::vector<SyncConflict> conflictsOn(sqlite::Connection& db, const std::string& profile) {
  return rowsOf<SyncConflict>(
      db,
      "SELECT profile, command_id, entity_type, entity_id, message, remote_json FROM conflicts "
      "WHERE profile=?",
      profile);
}

template <class Record, class Read>
std::vector<Record> readRecords(sqlite::Connection& db, const std::string& profile,
                                const char* type, Read read) {
  std::vector<Record> records;
  {
    // Counting on the primary key is cheap next to growing the list step by step.
    auto count = db.query("SELECT count(*) FROM entities WHERE profile=? AND type=?");
    count.bind(1, profile).bind(2, type);
    if (count.step()) records.reserve(static_cast<std::size_t>(count.columnInt(0)));
  }
  auto query = db.query(kSelectPayloads);
  query.bind(1, profile).bind(2, type);
  while (query.step()) records.push_back(read(query.columnText(0)));
  return records;
}

// Resumes coroutines of the thread it lives on: one per thread that awaits
// database jobs, made by the first such await. Never deleted: a thread may
// end while a job it awaits still runs, and the job's end then posts to an
// object whose thread has ended (the call is dropped) instead of a freed one.
QObject& resumerOfThisThread() {
  thread_local QObject* const resumer = new QObject();
  return *resumer;
}

// The result of one queued operation, handed from the database thread to the
// awaiting one: the value is moved out, never copied, and the exception is
// rethrown as it was raised. The job's end posts the waiting coroutine's
// resumption to the event loop of the thread that awaits it.
template <class Result>
struct Slot {
  std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> value;
  std::exception_ptr error;

  // On the database thread, once `value` or `error` is set.
  void finish() {
    std::coroutine_handle<> next;
    QObject* target = nullptr;
    {
      const std::lock_guard lock(mutex);
      done = true;
      next = std::exchange(waiter, nullptr);
      target = resumer;
    }
    if (next)
      QMetaObject::invokeMethod(
          target, [next] { next.resume(); }, Qt::QueuedConnection);
  }

  // What the awaiting coroutine waits on; it goes on at once when the job
  // has already ended.
  struct Ended {
    Slot& slot;
    bool await_ready() const {
      const std::lock_guard lock(slot.mutex);
      return slot.done;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      const std::lock_guard lock(slot.mutex);
      if (slot.done) return false;
      slot.waiter = awaiting;
      slot.resumer = &resumerOfThisThread();
      return true;
    }
    void await_resume() const {}
  };

  std::mutex mutex;
  bool done = false;
  std::coroutine_handle<> waiter;
  QObject* resumer = nullptr;
};

template <class Result>
QCoro::Task<Result> awaitSlot(std::shared_ptr<Slot<Result>> slot) {
  co_await typename Slot<Result>::Ended{*slot};
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*slot->value);
}

}  // namespace

// The database thread: runs queued jobs one at a time, in order, and owns the
// connection, which only ever runs here.
class LocalDatabase::Worker {
 public:
  Worker() : _thread([this] { loop(); }) {}

  ~Worker() {
    {
      const std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
  }

  void post(std::function<void()> job) {
    {
      const std::lock_guard lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
  }

  // Runs `work` on the calling thread instead, when this thread is idle and
  // nothing is queued: every job posted before has then ended, so call order
  // holds, and the connection is never used by two threads at once. Saves
  // the two thread switches of a queued job (tens of microseconds) for small
  // reads. None when the database thread is busy.
  template <class Work>
  std::optional<std::invoke_result_t<Work&, Worker&>> runHereIfIdle(Work& work) {
    {
      const std::lock_guard lock(_mutex);
      if (_busy || !_jobs.empty() || _stopping) return std::nullopt;
      _busy = true;
    }
    struct Release {
      Worker& worker;
      ~Release() {
        bool queued = false;
        {
          const std::lock_guard lock(worker._mutex);
          worker._busy = false;
          queued = !worker._jobs.empty() || worker._stopping;
        }
        // Only a thread that waits for jobs queued meanwhile is woken.
        if (queued) worker._wake.notify_one();
      }
    } const release{*this};
    return work(*this);
  }

  sqlite::Connection& db() {
    if (!connection) throw std::logic_error("the local database is closed");
    return *connection;
  }

  std::unique_ptr<sqlite::Connection> connection;
  PayloadReader reader;

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return !_busy && (_stopping || !_jobs.empty()); });
        if (_jobs.empty()) break;
        job = std::move(_jobs.front());
        _jobs.pop_front();
        _busy = true;
      }
      job();
      const std::lock_guard lock(_mutex);
      _busy = false;
    }
    connection.reset();
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  bool _busy = false;  // a job, here or on a calling thread, holds the connection
  bool _stopping = false;
  std::thread _thread;  // last: starts once everything above exists
};

LocalDatabase::LocalDatabase() : _worker(std::make_unique<Worker>()) {}

LocalDatabase::~LocalDatabase() = default;

template <class Result, class Work>
QCoro::Task<Result> LocalDatabase::_run(Work work) {
  auto slot = std::make_shared<Slot<Result>>();
  _worker->post([slot, work = std::move(work), worker = _worker.get()]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        work(*worker);
      } else {
        slot->value.emplace(work(*worker));
      }
    } catch (...) {
      slot->error = std::current_exception();
    }
    slot->finish();
  });
  return awaitSlot<Result>(std::move(slot));
}

template <class Result, class Read, class Work>
QCoro::Task<Result> LocalDatabase::_readHereOr(Read read, Work work) {
  if (const auto here = _worker->runHereIfIdle(read); here && *here) co_return std::move(**here);
  co_return co_await _run<Result>(std::move(work));
}

template <class Result, class Read>
QCoro::Task<Result> LocalDatabase::_readHere(Read read) {
  if (auto here = _worker->runHereIfIdle(read)) co_return std::move(*here);
  co_return co_await _run<Result>(std::move(read));
}

std::string LocalDatabase::filePath() {
#ifdef Q_OS_WIN
  const QString base = qEnvironmentVariable("APPDATA");
  if (base.isEmpty()) throw std::runtime_error("APPDATA is not set");
  return QDir::toNativeSeparators(base + "/Korvel/korvel.sqlite").toStdString();
#else
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // Relative values are invalid and ignored, as the XDG base directory rules say.
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.local/share";
  return (base + "/korvel/korvel.sqlite").toStdString();
#endif
}

QCoro::Task<std::unique_ptr<LocalDatabase>> LocalDatabase::open() {
  std::unique_ptr<LocalDatabase> database(new LocalDatabase());
  co_await database->_run<void>([](Worker& worker) { worker.connection = openFile(filePath()); });
  co_return std::move(database);
}

QCoro::Task<void> LocalDatabase::close() {
  return _run<void>([](Worker& worker) { worker.connection.reset(); });
}

// ---- Settings ----

QCoro::Task<std::optional<std::string>> LocalDatabase::getMeta(std::string key) {
  return _run<std::optional<std::string>>(
      [key = std::move(key)](Worker& worker) { return getMetaOn(worker.db(), key); });
}

QCoro::Task<void> LocalDatabase::setMeta(std::string key, std::string value) {
  return _run<void>([key = std::move(key), value = std::move(value)](Worker& worker) {
    setMetaOn(worker.db(), key, value);
  });
}

QCoro::Task<void> LocalDatabase::setManyMeta(MetaEntries entries) {
  return _run<void>([entries = std::move(entries)](Worker& worker) {
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    for (const auto& [key, value] : entries) setMetaOn(db, key, value);
    transaction.commit();
  });
}

QCoro::Task<bool> LocalDatabase::isActiveProfile(std::string profile, std::int64_t epoch) {
  // Asked after nearly every wait of every operation: when the database
  // thread is idle, the read (two rows of settings) runs on this thread.
  return _readHere<bool>([profile = std::move(profile), epoch](Worker& worker) {
    return isActiveOn(worker.db(), profile, epoch);
  });
}

// ---- Entities ----

QCoro::Task<std::vector<Json>> LocalDatabase::entities(std::string profile, std::string type) {
  return _run<std::vector<Json>>(
      [profile = std::move(profile), type = std::move(type)](Worker& worker) {
        auto query = worker.db().query(kSelectPayloads);
        query.bind(1, profile).bind(2, type);
        std::vector<Json> payloads;
        while (query.step()) payloads.push_back(asJson(parseJson(query.columnText(0))));
        return payloads;
      });
}

QCoro::Task<std::optional<Json>> LocalDatabase::entity(std::string profile, std::string type,
                                                       std::string id) {
  return _run<std::optional<Json>>([profile = std::move(profile), type = std::move(type),
                                    id = std::move(id)](Worker& worker) -> std::optional<Json> {
    auto stored = storedEntity(worker.db(), profile, type, id);
    if (!stored) return std::nullopt;
    return asJson(parseJson(stored->payload));
  });
}

QCoro::Task<std::vector<TaskItem>> LocalDatabase::tasks(std::string profile) {
  return _run<std::vector<TaskItem>>([profile = std::move(profile)](Worker& worker) {
    return readRecords<TaskItem>(worker.db(), profile, "task",
                                 [&](std::string_view text) { return worker.reader.task(text); });
  });
}

QCoro::Task<std::vector<ReminderItem>> LocalDatabase::reminders(std::string profile) {
  return _run<std::vector<ReminderItem>>([profile = std::move(profile)](Worker& worker) {
    return readRecords<ReminderItem>(worker.db(), profile, "reminder", [&](std::string_view text) {
      return worker.reader.reminder(text);
    });
  });
}

namespace {

SnapshotSource sourceOn(sqlite::Connection& db, const std::string& profile) {
  return SnapshotSource{profile, db.dataVersion(), db.totalChanges()};
}

}  // namespace

ProfileSnapshot LocalDatabase::_readSnapshot(Worker& worker, const std::string& profile) {
  auto& db = worker.db();
  ProfileSnapshot snapshot;
  // Taken before the reads: a commit of another connection during them
  // moves the source on, and the next reload reads again.
  snapshot.source = sourceOn(db, profile);
  snapshot.tasks = readRecords<TaskItem>(
      db, profile, "task", [&](std::string_view text) { return worker.reader.task(text); });
  std::erase_if(snapshot.tasks, [](const TaskItem& task) { return task.deleted; });
  sortTasks(snapshot.tasks);
  auto reminders = readRecords<ReminderItem>(
      db, profile, "reminder", [&](std::string_view text) { return worker.reader.reminder(text); });
  for (auto& reminder : reminders) {
    (reminder.deleted ? snapshot.deletedReminders : snapshot.reminders)
        .push_back(std::move(reminder));
  }
  sortReminders(snapshot.reminders);
  snapshot.pending = pendingOn(db, profile);
  snapshot.conflicts = conflictsOn(db, profile);
  snapshot.timePreferences = getMetaOn(db, "time_preferences:" + profile);
  return snapshot;
}

QCoro::Task<ProfileSnapshot> LocalDatabase::snapshot(std::string profile) {
  return _run<ProfileSnapshot>(
      [profile = std::move(profile)](Worker& worker) { return _readSnapshot(worker, profile); });
}

QCoro::Task<std::optional<ProfileSnapshot>> LocalDatabase::snapshotIfChanged(std::string profile,
                                                                             SnapshotSource since) {
  using Answer = std::optional<ProfileSnapshot>;
  // Whether anything changed is two numbers of the connection: asked here
  // when the database thread is idle, and the lists are only read there.
  const auto unchanged = [profile, since](Worker& worker) -> std::optional<Answer> {
    if (sourceOn(worker.db(), profile) == since) return Answer();
    return std::nullopt;
  };
  return _readHereOr<Answer>(unchanged, [profile, unchanged](Worker& worker) -> Answer {
    if (unchanged(worker)) return std::nullopt;
    return _readSnapshot(worker, profile);
  });
}

QCoro::Task<void> LocalDatabase::discard(ProfileSnapshot old) {
  // The lists die with the job, on the database thread.
  return _run<void>([old = std::make_shared<ProfileSnapshot>(std::move(old))](Worker&) {});
}

// ---- Local changes ----

void LocalDatabase::_writeEntity(sqlite::Connection& db, const std::string& profile,
                                 const std::string& type, const Json& payload) {
  const std::string id = requireText(payload, "id", "entity");
  auto query = db.query(
      "INSERT INTO entities (profile, type, id, revision, payload) VALUES (?, ?, ?, ?, ?) ON "
      "CONFLICT (profile, type, id) DO UPDATE SET revision=excluded.revision, "
      "payload=excluded.payload");
  query.bind(1, profile).bind(2, type).bind(3, id);
  query.bind(4, asInt(field(payload, "revision"))).bind(5, payload.dump());
  query.run();
}

void LocalDatabase::_writeCommand(sqlite::Connection& db, const std::string& profile,
                                  const std::string& entityType, const std::string& entityId,
                                  const Json& envelope) {
  const std::string id = requireText(envelope, "command_id", "command");
  // A plain insert: a command id used before violates the UNIQUE constraint.
  auto query = db.query(
      "INSERT INTO outbox (id, profile, entity_type, entity_id, body) VALUES (?, ?, ?, ?, ?)");
  query.bind(1, id).bind(2, profile).bind(3, entityType).bind(4, entityId);
  query.bind(5, envelope.dump());
  query.run();
}

QCoro::Task<void> LocalDatabase::mutate(std::string profile, std::string type, Json payload,
                                        std::optional<Json> command) {
  return _run<void>([profile = std::move(profile), type = std::move(type),
                     payload = std::move(payload), command = std::move(command)](Worker& worker) {
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    _writeEntity(db, profile, type, payload);
    if (command) _writeCommand(db, profile, type, requireText(payload, "id", "entity"), *command);
    transaction.commit();
  });
}

QCoro::Task<void> LocalDatabase::mutateMany(std::string profile, std::vector<BatchEntry> entries) {
  return _run<void>([profile = std::move(profile), entries = std::move(entries)](Worker& worker) {
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    for (const auto& entry : entries) {
      _writeEntity(db, profile, entry.type, entry.payload);
      if (entry.command) {
        _writeCommand(db, profile, entry.type, requireText(entry.payload, "id", "entity"),
                      *entry.command);
      }
    }
    transaction.commit();
  });
}

QCoro::Task<std::vector<PendingCommand>> LocalDatabase::pending(std::string profile) {
  return _run<std::vector<PendingCommand>>(
      [profile = std::move(profile)](Worker& worker) { return pendingOn(worker.db(), profile); });
}

// ---- Server changes ----

QCoro::Task<void> LocalDatabase::applyChanges(std::string profile, Json changes,
                                              std::int64_t nextCursor) {
  return _run<void>(
      [profile = std::move(profile), changes = std::move(changes), nextCursor](Worker& worker) {
        auto& db = worker.db();
        const ServerCopyWrites relaxed(db);
        sqlite::Transaction transaction(db);
        _applyChanges(db, profile, changes, nextCursor);
        transaction.commit();
      });
}

// The writes of `applyChanges`, inside the caller's transaction.
void LocalDatabase::_applyChanges(sqlite::Connection& db, const std::string& profile,
                                  const Json& changes, std::int64_t nextCursor) {
  if (!changes.is_null() && !changes.is_array()) throw TypeError("the change list is not a list");
  for (const Json& change : changes) {
    // field() reads an element that is not a map as an empty map.
    const auto type = changeText(change, "entity_type");
    const auto id = changeText(change, "entity_id");
    if (!id || !type || (*type != "task" && *type != "reminder")) continue;
    {
      // A local change the server has not acknowledged yet stays.
      auto queued = db.query(
          "SELECT 1 FROM outbox WHERE profile=? AND entity_type=? AND entity_id=? LIMIT 1");
      queued.bind(1, profile).bind(2, *type).bind(3, *id);
      if (queued.step()) {
        keepNewestConflictCopy(db, profile, *type, *id, change);
        continue;
      }
    }
    Json payload = asJson(field(change, "payload"));
    if (payload.empty()) continue;
    const std::int64_t revision = asInt(field(change, "revision"));
    const bool deleted = isTrue(field(change, "deleted")) || isTrue(field(payload, "deleted"));
    payload["id"] = *id;
    payload["revision"] = revision;
    payload["deleted"] = deleted;

    const auto stored = storedEntity(db, profile, *type, *id);
    const Json storedPayload = stored ? asJson(parseJson(stored->payload)) : Json::object();
    // Never back to an older server revision, nor to an older feed position.
    if (stored && revision < stored->revision) continue;
    const std::int64_t cursor = asInt(field(change, "cursor"));
    if (cursor > 0 && asInt(field(storedPayload, "_remote_cursor")) >= cursor) continue;
    payload["_remote_cursor"] = cursor;
    if (*type == "reminder") {
      payload["_local_revision"] =
          stored ? asInt(field(storedPayload, "_local_revision"), 1) + 1 : 1;
    }
    _writeEntity(db, profile, *type, payload);
  }
  const std::string cursorKey = "cursor:" + profile;
  if (metaNumber(getMetaOn(db, cursorKey)) < nextCursor) {
    setMetaOn(db, cursorKey, std::to_string(nextCursor));
  }
}

QCoro::Task<void> LocalDatabase::acknowledge(std::string profile, PendingCommand command,
                                             Json answer) {
  return _run<void>([profile = std::move(profile), command = std::move(command),
                     answer = std::move(answer)](Worker& worker) {
    auto& db = worker.db();
    const ServerCopyWrites relaxed(db);
    sqlite::Transaction transaction(db);
    _acknowledge(db, profile, command, answer);
    transaction.commit();
  });
}

// The writes of `acknowledge`, inside the caller's transaction.
void LocalDatabase::_acknowledge(sqlite::Connection& db, const std::string& profile,
                                 const PendingCommand& command, const Json& answer) {
  {
    auto remove = db.query("DELETE FROM outbox WHERE profile=? AND id=?");
    remove.bind(1, profile).bind(2, command.id);
    remove.run();
  }
  if (db.changes() == 0) return;  // already acknowledged: nothing else changes
  const std::int64_t revision = asInt(field(answer, "revision"));

  // The next command of the same entity, if any.
  std::optional<std::pair<std::string, std::string>> next;
  {
    auto query = db.query(
        "SELECT id, body FROM outbox WHERE profile=? AND entity_type=? AND entity_id=? ORDER BY "
        "sequence LIMIT 1");
    query.bind(1, profile).bind(2, command.entityType).bind(3, command.entityId);
    if (query.step()) next.emplace(query.columnText(0), query.columnText(1));
  }

  Json copy = asJson(field(answer, command.entityType));
  const auto stored = storedEntity(db, profile, command.entityType, command.entityId);
  if (!next && !copy.empty()) {
    if (command.entityType == "reminder" && stored) {
      copy["_local_revision"] =
          asInt(field(asJson(parseJson(stored->payload)), "_local_revision"), 1) + 1;
    }
    _writeEntity(db, profile, command.entityType, copy);
  } else if (stored) {
    // Local fields stay: only the server revision moves.
    Json payload = asJson(parseJson(stored->payload));
    payload["revision"] = revision;
    _writeEntity(db, profile, command.entityType, payload);
  }

  if (next) {
    Json envelope = asJson(parseJson(next->second));
    Json target = asJson(field(envelope, "target"));
    target["entity_id"] = command.entityId;
    target["base_revision"] = revision;
    envelope["target"] = std::move(target);
    auto update = db.query("UPDATE outbox SET body=? WHERE id=?");
    update.bind(1, envelope.dump()).bind(2, next->first);
    update.run();
  }
}

QCoro::Task<void> LocalDatabase::recordConflict(std::string profile, PendingCommand command,
                                                std::string message, Json current) {
  return _run<void>([profile = std::move(profile), command = std::move(command),
                     message = std::move(message), current = std::move(current)](Worker& worker) {
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    recordConflictOn(db, profile, command, message, current);
    transaction.commit();
  });
}

namespace {

void recordConflictOn(sqlite::Connection& db, const std::string& profile,
                      const PendingCommand& command, const std::string& message,
                      const Json& current) {
  {
    auto mark = db.query("UPDATE outbox SET error=? WHERE profile=? AND id=?");
    mark.bind(1, message).bind(2, profile).bind(3, command.id);
    mark.run();
  }
  if (db.changes() > 0) {
    auto keep = db.query(
        "INSERT OR REPLACE INTO conflicts (profile, command_id, entity_type, entity_id, "
        "message, remote_json) VALUES (?, ?, ?, ?, ?, ?)");
    keep.bind(1, profile).bind(2, command.id).bind(3, command.entityType);
    keep.bind(4, command.entityId).bind(5, message).bind(6, asJson(current).dump());
    keep.run();
  }
}

}  // namespace

QCoro::Task<OutboxStep> LocalDatabase::outboxStep(std::string profile, std::int64_t epoch,
                                                  std::set<std::string> blocked,
                                                  std::optional<CommandOutcome> outcome) {
  if (!outcome) {
    // The first step only reads, in one snapshot: on this thread when the
    // database thread is idle.
    return _readHere<OutboxStep>(
        [profile = std::move(profile), epoch, blocked = std::move(blocked)](Worker& worker) {
          auto& db = worker.db();
          const sqlite::ReadTransaction transaction(db);
          return isActiveOn(db, profile, epoch) ? outboxReadOn(db, profile, blocked) : OutboxStep();
        });
  }
  return _run<OutboxStep>([profile = std::move(profile), epoch, blocked = std::move(blocked),
                           outcome = std::move(outcome)](Worker& worker) {
    auto& db = worker.db();
    // One transaction for the checks, the outcome and the read: the
    // acknowledgement commits as `acknowledge` commits it. Under the write
    // lock the stored profile cannot change between the checks.
    std::optional<ServerCopyWrites> relaxed;
    if (outcome->acknowledgement) relaxed.emplace(db);
    sqlite::Transaction transaction(db);
    if (!isActiveOn(db, profile, epoch)) return OutboxStep();
    if (outcome->acknowledgement) {
      _acknowledge(db, profile, outcome->command, *outcome->acknowledgement);
    } else {
      recordConflictOn(db, profile, outcome->command, outcome->refusal, outcome->current);
    }
    OutboxStep step = outboxReadOn(db, profile, blocked);
    transaction.commit();
    return step;
  });
}

QCoro::Task<FeedStep> LocalDatabase::feedStep(std::string profile, std::int64_t epoch,
                                              std::optional<Json> changes,
                                              std::int64_t nextCursor) {
  const bool someChanges =
      changes && !changes->is_null() && !(changes->is_array() && changes->empty());
  auto work = [profile, epoch, changes = std::move(changes), nextCursor](Worker& worker) {
    auto& db = worker.db();
    FeedStep step;
    // One transaction, as in `outboxStep`; the page commits as `applyChanges`
    // commits it.
    std::optional<ServerCopyWrites> relaxed;
    if (changes) relaxed.emplace(db);
    sqlite::Transaction transaction(db);
    if (!isActiveOn(db, profile, epoch)) return step;
    if (changes) _applyChanges(db, profile, *changes, nextCursor);
    step.cursor = metaNumber(getMetaOn(db, "cursor:" + profile));
    transaction.commit();
    step.current = true;
    return step;
  };
  if (someChanges) return _run<FeedStep>(std::move(work));
  // Without changes the step writes only a higher cursor; with none to write
  // it only reads, in one snapshot: on this thread when the database thread
  // is idle.
  const auto read = [profile = std::move(profile), epoch,
                     nextCursor](Worker& worker) -> std::optional<FeedStep> {
    auto& db = worker.db();
    const sqlite::ReadTransaction transaction(db);
    if (!isActiveOn(db, profile, epoch)) return FeedStep();
    const std::int64_t stored = metaNumber(getMetaOn(db, "cursor:" + profile));
    if (stored < nextCursor) return std::nullopt;
    return FeedStep{true, stored};
  };
  return _readHereOr<FeedStep>(read, std::move(work));
}

QCoro::Task<std::vector<SyncConflict>> LocalDatabase::conflicts(std::string profile) {
  return _run<std::vector<SyncConflict>>(
      [profile = std::move(profile)](Worker& worker) { return conflictsOn(worker.db(), profile); });
}

QCoro::Task<void> LocalDatabase::retryConflict(std::string profile, SyncConflict conflict) {
  return _run<void>([profile = std::move(profile), conflict = std::move(conflict)](Worker& worker) {
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    std::optional<std::string> body;
    {
      auto query = db.query("SELECT body FROM outbox WHERE profile=? AND id=?");
      query.bind(1, profile).bind(2, conflict.commandId);
      if (query.step()) body.emplace(query.columnText(0));
    }
    if (body) {
      Json envelope = asJson(parseJson(*body));
      if (conflict.remote.is_object() && !conflict.remote.empty()) {
        // The same change, offered again on top of the server's current version.
        Json target = asJson(field(envelope, "target"));
        target["base_revision"] = asInt(field(conflict.remote, "revision"));
        envelope["target"] = std::move(target);
      }
      const std::string newId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
      envelope["command_id"] = newId;
      auto update = db.query("UPDATE outbox SET id=?, body=?, error=NULL WHERE id=?");
      update.bind(1, newId).bind(2, envelope.dump()).bind(3, conflict.commandId);
      update.run();
    }
    auto remove = db.query("DELETE FROM conflicts WHERE profile=? AND command_id=?");
    remove.bind(1, profile).bind(2, conflict.commandId);
    remove.run();
    transaction.commit();
  });
}

QCoro::Task<void> LocalDatabase::useRemote(std::string profile, SyncConflict conflict) {
  return _run<void>([profile = std::move(profile), conflict = std::move(conflict)](Worker& worker) {
    if (!conflict.remote.is_object() || conflict.remote.empty()) {
      throw StoreError(StoreError::Kind::BadState, kNoServerCopy);
    }
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    _writeEntity(db, profile, conflict.entityType, conflict.remote);
    {
      auto dropCommands =
          db.query("DELETE FROM outbox WHERE profile=? AND entity_type=? AND entity_id=?");
      dropCommands.bind(1, profile).bind(2, conflict.entityType).bind(3, conflict.entityId);
      dropCommands.run();
    }
    auto dropConflicts =
        db.query("DELETE FROM conflicts WHERE profile=? AND entity_type=? AND entity_id=?");
    dropConflicts.bind(1, profile).bind(2, conflict.entityType).bind(3, conflict.entityId);
    dropConflicts.run();
    transaction.commit();
  });
}

// ---- Guest import ----

QCoro::Task<void> LocalDatabase::importGuest(std::string destination,
                                             std::vector<ImportEntry> entries,
                                             MetaEntries settings) {
  return _run<void>([destination = std::move(destination), entries = std::move(entries),
                     settings = std::move(settings)](Worker& worker) {
    // The guest rows are removed after the copy: importing into "guest" itself
    // would delete the very data it was meant to keep.
    if (destination == "guest") {
      throw std::invalid_argument("guest data cannot be imported into the guest profile");
    }
    auto& db = worker.db();
    sqlite::Transaction transaction(db);
    for (const auto& entry : entries) {
      _writeEntity(db, destination, entry.type, entry.payload);
      const std::string id = requireText(entry.payload, "id", "entity");
      for (const auto& command : entry.commands) {
        _writeCommand(db, destination, entry.type, id, command);
      }
    }
    {
      auto removeGuest = db.query("DELETE FROM entities WHERE profile=?");
      removeGuest.bind(1, "guest");
      removeGuest.run();
    }
    setMetaOn(db, "guest_import_destination", destination);
    for (const auto& [key, value] : settings) setMetaOn(db, key, value);
    transaction.commit();
  });
}

}  // namespace korvel::app
