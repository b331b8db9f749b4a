#include "korvel/server/postgres_storage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "korvel/server/json_reader.h"

namespace korvel::server {

namespace {

// 2: e-mail addresses unique up to ASCII letter case only (1: up to what
// the cluster's locale folds). 3: tokens have a last use.
constexpr int kSchemaVersion = 3;

// Advisory lock spaces (the first key of the two-key form): one per kind of
// lock, the second key being the account id's hash. A collision of hashes
// only makes two accounts wait for each other.
constexpr int kAccountLocks = 72710;
constexpr int kFeedLocks = 72711;
// The one-key form, for creating the schema once when processes start together.
constexpr std::int64_t kSchemaLock = 7271000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  time_zone TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
-- E-mail addresses: ASCII letters lower-cased, nothing else folded, as
-- SQLite's NOCASE does; lower() would fold what the locale folds.
CREATE UNIQUE INDEX IF NOT EXISTS users_by_email_ascii ON users (
  translate(email, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'));
-- last_used: seconds since 1970 (UTC), written at most once per recording
-- period (see TokenUse).
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  last_used BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens (user_id);
CREATE TABLE IF NOT EXISTS entities (
  user_id TEXT NOT NULL,
  type TEXT NOT NULL,
  id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  deleted BOOLEAN NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (user_id, type, id)
);
CREATE TABLE IF NOT EXISTS acknowledgements (
  user_id TEXT NOT NULL,
  command_id TEXT NOT NULL,
  answer TEXT NOT NULL,
  PRIMARY KEY (user_id, command_id)
);
CREATE SEQUENCE IF NOT EXISTS change_cursor;
CREATE TABLE IF NOT EXISTS changes (
  cursor BIGINT PRIMARY KEY,
  user_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  deleted BOOLEAN NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS changes_by_user ON changes (user_id, cursor);
CREATE TABLE IF NOT EXISTS devices (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  device TEXT NOT NULL,
  registered_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (user_id, id)
);
CREATE TABLE IF NOT EXISTS receipts (
  sequence BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  reminder_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  state TEXT NOT NULL,
  body TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS receipts_by_reminder ON receipts (user_id, reminder_id);
CREATE TABLE IF NOT EXISTS voice_drafts (
  user_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  cost_microusd BIGINT NOT NULL,
  answer TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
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
  last_used_ms BIGINT NOT NULL
);
)sql";

// Before version 3: tokens get a last use, "now" for those that exist (the
// default is taken once, when the column is added), and an index for
// removing idle ones.
constexpr const char* kTokenLastUse = R"sql(
ALTER TABLE tokens ADD COLUMN IF NOT EXISTS last_used BIGINT NOT NULL
  DEFAULT floor(extract(epoch FROM now()))::bigint;
ALTER TABLE tokens ALTER COLUMN last_used DROP DEFAULT;
CREATE INDEX IF NOT EXISTS tokens_by_last_use ON tokens (last_used);
)sql";

// The active transaction of this thread: which storage, which connection.
struct Active {
  const PostgresStorage* storage = nullptr;
  PostgresStorage::Connection* connection = nullptr;
};
thread_local Active active;

std::string number(std::int64_t value) { return std::to_string(value); }
const char* flag(bool value) { return value ? "true" : "false"; }

Json json(std::string_view text) {
  Json value = readJson(text);
  if (value.is_discarded()) {
    throw std::runtime_error("unreadable JSON in the database");
  }
  return value;
}

}  // namespace

// One query's rows, cleared when it goes.
class PostgresStorage::Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }

  const PGresult* raw() const { return result_; }
  int rows() const { return PQntuples(result_); }
  std::string text(int row, int column) const { return PQgetvalue(result_, row, column); }
  std::int64_t integer(int row, int column) const {
    return std::stoll(PQgetvalue(result_, row, column));
  }
  bool flag(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }
  Json json(int row, int column) const { return server::json(PQgetvalue(result_, row, column)); }
  std::string storedJson(int row, int column) const {
    return storedJsonText(PQgetvalue(result_, row, column));
  }
  bool null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
  // Rows changed by an INSERT, UPDATE or DELETE.
  int changed() const {
    const char* count = PQcmdTuples(result_);
    return count[0] == '\0' ? 0 : std::stoi(count);
  }

 private:
  PGresult* result_;
};

// A connection in pipeline mode, with its statements prepared on first
// use. Statements whose answer nothing waits for (locks, writes) are only
// queued; they go to the server together with the next statement whose rows
// are wanted, or with the commit. A transaction that checks, then writes,
// costs two or three round trips instead of one per statement. The server
// still runs every statement in the order it was queued, and a failed one
// fails the transaction: its error comes from the next read or the commit.
//
// Everything the server gets up to a sync point runs as one transaction,
// committed at the sync point, or rolled back there when a statement failed.
// A transaction whose statements all go with its commit therefore needs no
// BEGIN or COMMIT; one that waits for rows before it ends sends BEGIN ahead
// of that sync point, which makes the statements before it, and those after
// it, one transaction that only COMMIT ends.
class PostgresStorage::Connection {
 public:
  explicit Connection(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
    if (connection_ == nullptr || PQstatus(connection_) != CONNECTION_OK) {
      const std::string reason =
          connection_ != nullptr ? PQerrorMessage(connection_) : "out of memory";
      PQfinish(connection_);
      throw std::runtime_error("cannot connect to the database: " + reason);
    }
    PQsetClientEncoding(connection_, "UTF8");
    if (PQenterPipelineMode(connection_) != 1) {
      const std::string reason = PQerrorMessage(connection_);
      PQfinish(connection_);
      throw std::runtime_error("cannot use the database connection: " + reason);
    }
  }
  ~Connection() { PQfinish(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool healthy() const { return !broken_ && PQstatus(connection_) == CONNECTION_OK; }

  // A transaction opens on its first write or lock; reads before it run on
  // their own. At READ COMMITTED every statement sees a fresh snapshot
  // anyway, so this changes nothing but the round trips a read-only request
  // costs (a token check, a feed page: one instead of three).
  void begin() {
    wanted_ = true;
    lockedAccounts_.clear();
  }
  // Commits what was written, when anything was; throws the first failure
  // of a queued statement.
  void commit() {
    wanted_ = false;
    if (open_) {
      open_ = false;
      if (explicit_) {
        explicit_ = false;
        send("COMMIT", {});
      }
    }
    if (!pending_.empty()) {
      settle();
    }
  }
  void rollback() {
    wanted_ = false;
    const bool wasOpen = open_;
    open_ = false;
    if (wasOpen) {
      // Statements not yet synced would commit at the sync point.
      if (!explicit_) {
        send("BEGIN", {});
      }
      send("ROLLBACK", {});
    }
    explicit_ = false;
    if (!pending_.empty()) {
      try {
        settle();
      } catch (const std::runtime_error&) {
        // A queued statement failed: the transaction is over either way.
      }
    }
    // A failure before the ROLLBACK left the transaction aborted but open.
    if (healthy() && PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      send("ROLLBACK", {});
      settle();
    }
  }
  // Whether this transaction already holds the account's lock.
  bool holdsAccount(const std::string& userId) const {
    return std::find(lockedAccounts_.begin(), lockedAccounts_.end(), userId) !=
           lockedAccounts_.end();
  }
  void heldAccount(const std::string& userId) { lockedAccounts_.push_back(userId); }
  // Holds the account's feed lock to commit, unless the account's lock is
  // held already (it keeps every other writer out): the next transaction of
  // this account draws its cursor only once this one's change is visible.
  void lockFeed(const std::string& userId) {
    if (!holdsAccount(userId)) {
      defer("SELECT pg_advisory_xact_lock($1, hashtext($2))",
            {number(kFeedLocks).c_str(), userId.c_str()});
    }
  }

  // Runs SQL that may hold several statements, without parameters (the
  // schema, session settings), outside pipeline mode.
  void execute(const char* sql) {
    if (!pending_.empty()) {
      settle();
    }
    if (PQexitPipelineMode(connection_) != 1) {
      broken_ = true;
      throw std::runtime_error(std::string("database error: ") + PQerrorMessage(connection_));
    }
    Result result(PQexec(connection_, sql));
    const ExecStatusType status = PQresultStatus(result.raw());
    const bool entered = PQenterPipelineMode(connection_) == 1;
    if (!entered) {
      broken_ = true;
    }
    if ((status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) || !entered) {
      throw std::runtime_error(failure(result.raw(), sql));
    }
  }

  // Runs a statement with text parameters (nullptr for NULL) and waits for
  // its rows; values only ever reach SQL as parameters. A write opens the
  // transaction.
  enum class Kind { Write, Read };
  Result query(const char* sql, std::initializer_list<const char*> parameters = {},
               Kind kind = Kind::Write) {
    if (kind == Kind::Write) {
      opening();
    }
    sendPrepared(sql, parameters);
    return settle();
  }
  // Queues a write (or a lock) whose answer nothing needs; it opens the
  // transaction.
  void defer(const char* sql, std::initializer_list<const char*> parameters) {
    opening();
    sendPrepared(sql, parameters);
  }
  // Queues a statement (in the transaction, which it opens) whose rows go
  // to `onRows` once they come, at the latest with the commit; a failure
  // anywhere before then throws instead.
  void deferRead(const char* sql, std::initializer_list<const char*> parameters,
                 std::function<void(const Result&)> onRows) {
    defer(sql, parameters);
    pending_.back().onRows = std::move(onRows);
  }

 private:
  struct Pending {
    const char* sql;
    bool prepares;                              // a PREPARE: forgotten again unless it succeeds
    std::function<void(const Result&)> onRows;  // for a read queued with `deferRead`
  };

  void opening() {
    if (wanted_) {
      open_ = true;
    }
  }

  void send(const char* sql, std::initializer_list<const char*> parameters) {
    const std::vector<const char*> values(parameters);
    if (PQsendQueryParams(connection_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) != 1) {
      lost(sql);
    }
    pending_.push_back(Pending{sql, false, {}});
  }

  void sendPrepared(const char* sql, std::initializer_list<const char*> parameters) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      const std::string name = "k" + std::to_string(++names_);
      if (PQsendPrepare(connection_, name.c_str(), sql, 0, nullptr) != 1) {
        lost(sql);
      }
      pending_.push_back(Pending{sql, true, {}});
      found = prepared_.emplace(sql, name).first;
    }
    const std::vector<const char*> values(parameters);
    if (PQsendQueryPrepared(connection_, found->second.c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0) != 1) {
      lost(sql);
    }
    pending_.push_back(Pending{sql, false, {}});
  }

  [[noreturn]] void lost(const char* sql) {
    broken_ = true;
    throw std::runtime_error(std::string("database error: ") + PQerrorMessage(connection_) +
                             " in: " + std::string(sql, 0, 80));
  }

  std::string failure(const PGresult* raw, const char* sql) const {
    const char* state = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    const char* message = raw != nullptr ? PQresultErrorMessage(raw) : "";
    if (message == nullptr || message[0] == '\0') {
      message = PQerrorMessage(connection_);
    }
    return std::string("database error ") + (state ? state : "?") + ": " + message +
           " in: " + std::string(sql, 0, 80);
  }

  // Sends everything queued with a sync point and takes every answer up to
  // it. Returns the rows of the last statement queued before; throws the
  // first failure.
  Result settle() {
    const std::size_t wanted = pending_.size() - 1;
    if (open_ && !explicit_) {
      send("BEGIN", {});  // the transaction goes on past this sync point
      explicit_ = true;
    }
    if (PQpipelineSync(connection_) != 1) {
      pending_.clear();
      lost("sync");
    }
    std::string failed;
    std::optional<Result> last;
    std::vector<std::pair<std::function<void(const Result&)>, Result>> kept;
    std::size_t index = 0;
    bool synced = false;
    // Each statement's answer ends with a null; the sync point's answer
    // ends the pipeline. A lost connection answers nulls only.
    while (index <= pending_.size() + 1) {
      PGresult* raw = PQgetResult(connection_);
      if (raw == nullptr) {
        ++index;
        continue;
      }
      Result result(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
        break;
      }
      if (index >= pending_.size()) {
        continue;
      }
      const Pending& statement = pending_[index];
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (statement.onRows) {
          kept.emplace_back(statement.onRows, std::move(result));
        } else if (index == wanted) {
          last.emplace(std::move(result));
        }
      } else {
        if (statement.prepares) {
          prepared_.erase(statement.sql);
        }
        if (failed.empty() && status != PGRES_PIPELINE_ABORTED) {
          failed = failure(raw, statement.sql);
        }
      }
    }
    const char* lastSql = pending_[wanted].sql;
    const bool handedOn = static_cast<bool>(pending_[wanted].onRows);
    pending_.clear();
    if (!synced) {
      lost(failed.empty() ? lastSql : failed.c_str());
    }
    if (!failed.empty()) {
      throw std::runtime_error(failed);
    }
    for (const auto& [onRows, rows] : kept) {
      onRows(rows);
    }
    if (!last) {
      if (handedOn) {
        return Result(nullptr);  // its rows went to `onRows`
      }
      throw std::runtime_error(std::string("database error: no answer in: ") +
                               std::string(lastSql, 0, 80));
    }
    return std::move(*last);
  }

  PGconn* connection_;
  std::unordered_map<const char*, std::string> prepared_;
  std::size_t names_ = 0;
  std::vector<Pending> pending_;
  bool wanted_ = false;
  bool open_ = false;      // statements of the transaction were sent
  bool explicit_ = false;  // and BEGIN with them
  bool broken_ = false;
  std::vector<std::string> lockedAccounts_;
};

bool PostgresStorage::isUri(const std::string& database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

PostgresStorage::PostgresStorage(const std::string& uri, std::size_t connections)
    : uri_(uri), capacity_(std::max<std::size_t>(1, connections)) {
  transaction([&] {
    Connection& connection = *active.connection;
    // Several processes may start at once on a new database.
    connection.query("SELECT pg_advisory_xact_lock($1)", {number(kSchemaLock).c_str()});
    connection.execute("SET LOCAL client_min_messages = warning");
    connection.execute(kSchema);
    const Result version = connection.query("SELECT max(version) FROM schema_version");
    const std::string found = version.text(0, 0);  // "" when there is no row
    const int from = found.empty() ? 0 : std::stoi(found);
    if (from > kSchemaVersion) {
      throw std::runtime_error("the database has schema version " + found +
                               ", newer than this server knows (" + number(kSchemaVersion) + ")");
    }
    if (from < 3) {
      connection.execute(kTokenLastUse);
    }
    if (found.empty()) {
      connection.defer("INSERT INTO schema_version (version) VALUES ($1)",
                       {number(kSchemaVersion).c_str()});
    } else if (from < kSchemaVersion) {
      if (from < 2) {
        // The new index is made above; the old one matched by lower(), which
        // folds whatever the cluster's locale folds.
        connection.defer("DROP INDEX IF EXISTS users_by_email", {});
      }
      connection.defer("UPDATE schema_version SET version = $1", {number(kSchemaVersion).c_str()});
    }
  });
}

PostgresStorage::~PostgresStorage() = default;

std::unique_ptr<PostgresStorage::Connection> PostgresStorage::acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < capacity_; });
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }
  ++open_;
  lock.unlock();
  try {
    return std::make_unique<Connection>(uri_);
  } catch (...) {
    lock.lock();
    --open_;
    returned_.notify_one();
    throw;
  }
}

void PostgresStorage::release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (connection && connection->healthy()) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;  // a broken connection is dropped; the next caller opens anew
  }
  returned_.notify_one();
}

void PostgresStorage::transaction(const std::function<void()>& body) {
  if (active.storage == this) {
    body();  // already inside one of this storage's transactions
    return;
  }
  std::unique_ptr<Connection> connection = acquire();
  active = Active{this, connection.get()};
  try {
    connection->begin();
    body();
    connection->commit();
  } catch (...) {
    active = Active{};
    try {
      if (connection->healthy()) {
        connection->rollback();
      }
    } catch (...) {
      connection.reset();
    }
    release(std::move(connection));
    throw;
  }
  active = Active{};
  release(std::move(connection));
}

void PostgresStorage::with(const std::function<void(Connection&)>& use) {
  if (active.storage == this) {
    use(*active.connection);
  } else {
    transaction([&] { use(*active.connection); });
  }
}

void PostgresStorage::lockAccount(const std::string& userId) {
  with([&](Connection& c) {
    if (!c.holdsAccount(userId)) {
      c.defer("SELECT pg_advisory_xact_lock($1, hashtext($2))",
              {number(kAccountLocks).c_str(), userId.c_str()});
      c.heldAccount(userId);
    }
  });
}

bool PostgresStorage::createUser(const UserRow& user) {
  bool created = false;
  with([&](Connection& c) {
    created = c.query(
                   "INSERT INTO users (id, email, display_name, time_zone, password_hash) "
                   "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                   {user.id.c_str(), user.email.c_str(), user.displayName.c_str(),
                    user.timeZone.c_str(), user.passwordHash.c_str()})
                  .changed() == 1;
  });
  return created;
}

std::optional<UserRow> PostgresStorage::userByEmail(const std::string& email) {
  std::optional<UserRow> user;
  with([&](Connection& c) {
    const Result rows = c.query(
        "SELECT id, email, display_name, time_zone, password_hash FROM users "
        "WHERE translate(email, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') = "
        "translate($1, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')",
        {email.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      user = UserRow{rows.text(0, 0), rows.text(0, 1), rows.text(0, 2), rows.text(0, 3),
                     rows.text(0, 4)};
    }
  });
  return user;
}

std::optional<UserRow> PostgresStorage::userById(const std::string& id) {
  std::optional<UserRow> user;
  with([&](Connection& c) {
    const Result rows =
        c.query("SELECT id, email, display_name, time_zone, password_hash FROM users WHERE id = $1",
                {id.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      user = UserRow{rows.text(0, 0), rows.text(0, 1), rows.text(0, 2), rows.text(0, 3),
                     rows.text(0, 4)};
    }
  });
  return user;
}

void PostgresStorage::setPasswordHash(const std::string& userId, const std::string& hash) {
  with([&](Connection& c) {
    c.defer("UPDATE users SET password_hash = $1 WHERE id = $2", {hash.c_str(), userId.c_str()});
  });
}

void PostgresStorage::addToken(const std::string& tokenHash, const std::string& userId,
                               std::int64_t now) {
  const std::string lastUsed = number(now);
  with([&](Connection& c) {
    c.defer("INSERT INTO tokens (hash, user_id, last_used) VALUES ($1, $2, $3)",
            {tokenHash.c_str(), userId.c_str(), lastUsed.c_str()});
  });
}

std::optional<TokenOwner> PostgresStorage::userOfToken(const std::string& tokenHash,
                                                       std::int64_t idleBefore) {
  const std::string since = number(idleBefore);
  std::optional<TokenOwner> owner;
  with([&](Connection& c) {
    const Result rows =
        c.query("SELECT user_id, last_used FROM tokens WHERE hash = $1 AND last_used >= $2",
                {tokenHash.c_str(), since.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      owner = TokenOwner{rows.text(0, 0), rows.integer(0, 1)};
    }
  });
  return owner;
}

namespace {

// Never back in time, should the clocks of several server processes disagree.
constexpr const char* kRecordTokenUse =
    "UPDATE tokens SET last_used = $2 WHERE hash = $1 AND last_used < $2";

}  // namespace

void PostgresStorage::recordTokenUse(const std::string& tokenHash, std::int64_t now) {
  const std::string lastUsed = number(now);
  with([&](Connection& c) { c.defer(kRecordTokenUse, {tokenHash.c_str(), lastUsed.c_str()}); });
}

std::optional<std::int64_t> PostgresStorage::removeToken(const std::string& tokenHash) {
  std::optional<std::int64_t> lastUsed;
  with([&](Connection& c) {
    const Result rows =
        c.query("DELETE FROM tokens WHERE hash = $1 RETURNING last_used", {tokenHash.c_str()});
    if (rows.rows() > 0) {
      lastUsed = rows.integer(0, 0);
    }
  });
  return lastUsed;
}

void PostgresStorage::removeIdleTokens(std::int64_t idleBefore, std::size_t most) {
  const std::string before = number(idleBefore);
  const std::string limit = number(static_cast<std::int64_t>(most));
  with([&](Connection& c) {
    // Rows another transaction holds (being removed, or used at this very
    // moment) are left for a later call rather than waited for.
    c.defer(
        "DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens WHERE last_used < $1 "
        "ORDER BY last_used LIMIT $2 FOR UPDATE SKIP LOCKED)",
        {before.c_str(), limit.c_str()});
  });
}

void PostgresStorage::removeTokensOf(const std::string& userId) {
  with([&](Connection& c) { c.defer("DELETE FROM tokens WHERE user_id = $1", {userId.c_str()}); });
}

std::optional<EntityRow> PostgresStorage::entity(const std::string& userId, const std::string& type,
                                                 const std::string& id) {
  std::optional<EntityRow> row;
  with([&](Connection& c) {
    const Result rows = c.query(
        "SELECT revision, deleted, payload FROM entities "
        "WHERE user_id = $1 AND type = $2 AND id = $3",
        {userId.c_str(), type.c_str(), id.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      row = EntityRow{rows.integer(0, 0), rows.flag(0, 1), rows.json(0, 2)};
    }
  });
  return row;
}

void PostgresStorage::putEntity(const std::string& userId, const std::string& type,
                                const std::string& id, const EntityRow& row) {
  const std::string revision = number(row.revision);
  const std::string payload = row.payload.dump();
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO entities (user_id, type, id, revision, deleted, payload) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_id, type, id) DO UPDATE SET "
        "revision = excluded.revision, deleted = excluded.deleted, payload = excluded.payload",
        {userId.c_str(), type.c_str(), id.c_str(), revision.c_str(), flag(row.deleted),
         payload.c_str()});
  });
}

std::optional<Json> PostgresStorage::acknowledgement(const std::string& userId,
                                                     const std::string& commandId) {
  std::optional<Json> answer;
  with([&](Connection& c) {
    const Result rows =
        c.query("SELECT answer FROM acknowledgements WHERE user_id = $1 AND command_id = $2",
                {userId.c_str(), commandId.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      answer = rows.json(0, 0);
    }
  });
  return answer;
}

void PostgresStorage::putAcknowledgement(const std::string& userId, const std::string& commandId,
                                         const Json& answer) {
  const std::string text = answer.dump();
  with([&](Connection& c) {
    c.defer("INSERT INTO acknowledgements (user_id, command_id, answer) VALUES ($1, $2, $3)",
            {userId.c_str(), commandId.c_str(), text.c_str()});
  });
}

void PostgresStorage::appendChange(const std::string& userId, const ChangeRow& change) {
  const std::string revision = number(change.revision);
  const std::string& payload = change.payload;
  with([&](Connection& c) {
    c.lockFeed(userId);
    c.defer(
        "INSERT INTO changes (cursor, user_id, entity_type, entity_id, revision, deleted, "
        "payload) VALUES (nextval('change_cursor'), $1, $2, $3, $4, $5, $6)",
        {userId.c_str(), change.entityType.c_str(), change.entityId.c_str(), revision.c_str(),
         flag(change.deleted), payload.c_str()});
  });
}

std::vector<ChangeRow> PostgresStorage::changesAfter(const std::string& userId, std::int64_t cursor,
                                                     std::size_t limit) {
  const std::string after = number(cursor);
  const std::string most = number(static_cast<std::int64_t>(limit));
  std::vector<ChangeRow> changes;
  with([&](Connection& c) {
    const Result rows = c.query(
        "SELECT cursor, entity_type, entity_id, revision, deleted, payload FROM changes "
        "WHERE user_id = $1 AND cursor > $2 ORDER BY cursor LIMIT $3",
        {userId.c_str(), after.c_str(), most.c_str()}, Connection::Kind::Read);
    for (int i = 0; i < rows.rows(); ++i) {
      changes.push_back(ChangeRow{rows.integer(i, 0), rows.text(i, 1), rows.text(i, 2),
                                  rows.integer(i, 3), rows.flag(i, 4), rows.storedJson(i, 5)});
    }
  });
  return changes;
}

std::optional<CommandState> PostgresStorage::openCommand(const std::string& tokenHash,
                                                         const TokenUse& use,
                                                         const std::string& commandId,
                                                         const std::string& type,
                                                         const std::string& id) {
  const std::string since = number(use.idleBefore);
  std::optional<CommandState> state;
  with([&](Connection& c) {
    // One trip: BEGIN, the lock of the token's account, then the reads in a
    // statement of their own, whose snapshot is taken once the lock is held.
    // A token never changes account; it is only ever removed, and a token
    // removed between the two statements finds no account in the second.
    c.defer(
        "SELECT pg_advisory_xact_lock($1, hashtext(user_id)) FROM tokens "
        "WHERE hash = $2 AND last_used >= $3",
        {number(kAccountLocks).c_str(), tokenHash.c_str(), since.c_str()});
    const Result rows = c.query(
        "SELECT t.user_id, t.last_used, a.answer, e.revision, e.deleted, e.payload FROM tokens t "
        "LEFT JOIN acknowledgements a ON a.user_id = t.user_id AND a.command_id = $2 "
        "LEFT JOIN entities e ON e.user_id = t.user_id AND e.type = $3 AND e.id = $4 "
        "WHERE t.hash = $1 AND t.last_used >= $5",
        {tokenHash.c_str(), commandId.c_str(), type.c_str(), id.c_str(), since.c_str()},
        Connection::Kind::Read);
    if (rows.rows() == 0) {
      return;
    }
    state.emplace();
    state->userId = rows.text(0, 0);
    c.heldAccount(state->userId);
    state->tokenLastUsed = rows.integer(0, 1);
    if (use.due(state->tokenLastUsed)) {
      // Goes with the commit, which takes a trip anyway.
      const std::string now = number(use.now);
      c.defer(kRecordTokenUse, {tokenHash.c_str(), now.c_str()});
      state->tokenLastUsed = use.now;
    }
    if (!rows.null(0, 2)) {
      state->acknowledgement = rows.json(0, 2);
    }
    if (!rows.null(0, 3)) {
      state->entity = EntityRow{rows.integer(0, 3), rows.flag(0, 4), rows.json(0, 5)};
    }
  });
  return state;
}

void PostgresStorage::applyCommand(const std::string& userId, const EntityRow& row,
                                   const ChangeRow& change, const std::string& commandId,
                                   const Json& answer) {
  const std::string revision = number(change.revision);
  const std::string text = answer.dump();
  with([&](Connection& c) {
    c.lockFeed(userId);
    // The three writes in one statement.
    c.defer(
        "WITH entity AS (INSERT INTO entities (user_id, type, id, revision, deleted, payload) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_id, type, id) DO UPDATE SET "
        "revision = excluded.revision, deleted = excluded.deleted, payload = excluded.payload), "
        "change AS (INSERT INTO changes (cursor, user_id, entity_type, entity_id, revision, "
        "deleted, payload) VALUES (nextval('change_cursor'), $1, $2, $3, $4, $5, $6)) "
        "INSERT INTO acknowledgements (user_id, command_id, answer) VALUES ($1, $7, $8)",
        {userId.c_str(), change.entityType.c_str(), change.entityId.c_str(), revision.c_str(),
         flag(row.deleted), change.payload.c_str(), commandId.c_str(), text.c_str()});
  });
}

void PostgresStorage::createOnce(const std::string& tokenHash, const TokenUse& use,
                                 const std::string& commandId, const EntityRow& row,
                                 const ChangeRow& change, const Json& answer,
                                 CreateOutcome& outcome) {
  const std::string revision = number(change.revision);
  const std::string text = answer.dump();
  const std::string since = number(use.idleBefore);
  with([&](Connection& c) {
    // Everything goes with the commit, in one trip: the lock of the token's
    // account, then one statement that reads what is stored (its snapshot
    // taken once the lock is held) and writes only when the command id has
    // no answer and the entity does not exist. A due use of the token is
    // left to the caller: an UPDATE of the token in this statement, even
    // one that changes no row, doubled the time a create took.
    c.defer(
        "SELECT pg_advisory_xact_lock($1, hashtext(user_id)) FROM tokens "
        "WHERE hash = $2 AND last_used >= $3",
        {number(kAccountLocks).c_str(), tokenHash.c_str(), since.c_str()});
    c.deferRead(
        "WITH state AS (SELECT t.user_id, a.answer, e.revision, e.deleted, e.payload, "
        "t.last_used "
        "FROM tokens t "
        "LEFT JOIN acknowledgements a ON a.user_id = t.user_id AND a.command_id = $2 "
        "LEFT JOIN entities e ON e.user_id = t.user_id AND e.type = $3 AND e.id = $4 "
        "WHERE t.hash = $1 AND t.last_used >= $9), "
        "fresh AS (SELECT user_id FROM state WHERE answer IS NULL AND revision IS NULL), "
        "entity AS (INSERT INTO entities (user_id, type, id, revision, deleted, payload) "
        "SELECT user_id, $3, $4, $5::bigint, $6::boolean, $7::text FROM fresh), "
        "change AS (INSERT INTO changes (cursor, user_id, entity_type, entity_id, revision, "
        "deleted, payload) SELECT nextval('change_cursor'), user_id, $3, $4, $5::bigint, "
        "$6::boolean, $7::text FROM fresh), "
        "acknowledgement AS (INSERT INTO acknowledgements (user_id, command_id, answer) "
        "SELECT user_id, $2, $8::text FROM fresh) "
        "SELECT user_id, answer, revision, deleted, payload, last_used FROM state",
        {tokenHash.c_str(), commandId.c_str(), change.entityType.c_str(), change.entityId.c_str(),
         revision.c_str(), flag(row.deleted), change.payload.c_str(), text.c_str(), since.c_str()},
        [&outcome, &c](const Result& rows) {
          outcome = CreateOutcome{};
          if (rows.rows() == 0) {
            return;
          }
          CommandState state;
          state.userId = rows.text(0, 0);
          c.heldAccount(state.userId);
          if (!rows.null(0, 1)) {
            state.acknowledgement = rows.json(0, 1);
          }
          if (!rows.null(0, 2)) {
            state.entity = EntityRow{rows.integer(0, 2), rows.flag(0, 3), rows.json(0, 4)};
          }
          state.tokenLastUsed = rows.integer(0, 5);
          outcome.applied = !state.acknowledgement && !state.entity;
          outcome.state = std::move(state);
        });
  });
}

std::optional<FeedPage> PostgresStorage::feedOfToken(const std::string& tokenHash,
                                                     const TokenUse& use, std::int64_t cursor,
                                                     std::size_t limit) {
  const std::string after = number(cursor);
  const std::string most = number(static_cast<std::int64_t>(limit));
  const std::string since = number(use.idleBefore);
  std::optional<FeedPage> page;
  with([&](Connection& c) {
    // The token's account and its page in one statement: no row when no
    // account holds the token, one row of nulls when nothing is new.
    const Result rows = c.query(
        "SELECT t.user_id, t.last_used, c.cursor, c.entity_type, c.entity_id, c.revision, "
        "c.deleted, c.payload FROM tokens t LEFT JOIN LATERAL (SELECT * FROM changes "
        "WHERE changes.user_id = t.user_id AND changes.cursor > $2 ORDER BY changes.cursor "
        "LIMIT $3) c ON true WHERE t.hash = $1 AND t.last_used >= $4 ORDER BY c.cursor",
        {tokenHash.c_str(), after.c_str(), most.c_str(), since.c_str()}, Connection::Kind::Read);
    if (rows.rows() == 0) {
      return;
    }
    page.emplace();
    page->userId = rows.text(0, 0);
    if (use.due(rows.integer(0, 1))) {
      // A second trip, once per recording period.
      const std::string now = number(use.now);
      c.defer(kRecordTokenUse, {tokenHash.c_str(), now.c_str()});
    }
    for (int i = 0; i < rows.rows(); ++i) {
      if (rows.null(i, 2)) {
        continue;
      }
      page->changes.push_back(ChangeRow{rows.integer(i, 2), rows.text(i, 3), rows.text(i, 4),
                                        rows.integer(i, 5), rows.flag(i, 6),
                                        rows.storedJson(i, 7)});
    }
  });
  return page;
}

void PostgresStorage::putDevice(const std::string& userId, const std::string& deviceId,
                                const Json& device) {
  const std::string text = device.dump();
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO devices (user_id, id, device) VALUES ($1, $2, $3) "
        "ON CONFLICT (user_id, id) DO UPDATE SET device = excluded.device",
        {userId.c_str(), deviceId.c_str(), text.c_str()});
  });
}

bool PostgresStorage::hasDevice(const std::string& userId, const std::string& deviceId) {
  bool found = false;
  with([&](Connection& c) {
    found = c.query("SELECT 1 FROM devices WHERE user_id = $1 AND id = $2",
                    {userId.c_str(), deviceId.c_str()}, Connection::Kind::Read)
                .rows() > 0;
  });
  return found;
}

void PostgresStorage::addReceipt(const std::string& userId, const ReceiptRow& receipt) {
  const std::string revision = number(receipt.revision);
  const std::string body = receipt.body.dump();
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO receipts (user_id, reminder_id, device_id, revision, state, body, "
        "received_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {userId.c_str(), receipt.reminderId.c_str(), receipt.deviceId.c_str(), revision.c_str(),
         receipt.state.c_str(), body.c_str(), receipt.receivedAt.c_str()});
  });
}

std::vector<ReceiptRow> PostgresStorage::receiptsOf(const std::string& userId,
                                                    const std::string& reminderId) {
  std::vector<ReceiptRow> receipts;
  with([&](Connection& c) {
    const Result rows = c.query(
        "SELECT reminder_id, device_id, revision, state, body, received_at FROM receipts "
        "WHERE user_id = $1 AND reminder_id = $2 ORDER BY sequence",
        {userId.c_str(), reminderId.c_str()}, Connection::Kind::Read);
    for (int i = 0; i < rows.rows(); ++i) {
      receipts.push_back(ReceiptRow{rows.text(i, 0), rows.text(i, 1), rows.integer(i, 2),
                                    rows.text(i, 3), rows.json(i, 4), rows.text(i, 5)});
    }
  });
  return receipts;
}

std::optional<Json> PostgresStorage::voiceDraft(const std::string& userId,
                                                const std::string& requestId) {
  std::optional<Json> answer;
  with([&](Connection& c) {
    const Result rows =
        c.query("SELECT answer FROM voice_drafts WHERE user_id = $1 AND request_id = $2",
                {userId.c_str(), requestId.c_str()}, Connection::Kind::Read);
    if (rows.rows() > 0) {
      answer = rows.json(0, 0);
    }
  });
  return answer;
}

void PostgresStorage::putVoiceDraft(const std::string& userId, const std::string& requestId,
                                    std::int64_t costMicrousd, const Json& answer) {
  const std::string cost = number(costMicrousd);
  const std::string text = answer.dump();
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO voice_drafts (user_id, request_id, cost_microusd, answer) "
        "VALUES ($1, $2, $3, $4) ON CONFLICT (user_id, request_id) DO UPDATE SET "
        "cost_microusd = excluded.cost_microusd, answer = excluded.answer",
        {userId.c_str(), requestId.c_str(), cost.c_str(), text.c_str()});
  });
}

void PostgresStorage::removeVoiceDraft(const std::string& userId, const std::string& requestId) {
  with([&](Connection& c) {
    c.defer("DELETE FROM voice_drafts WHERE user_id = $1 AND request_id = $2",
            {userId.c_str(), requestId.c_str()});
  });
}

std::int64_t PostgresStorage::voiceSpentMicrousd(const std::string& userId) {
  std::int64_t spent = 0;
  with([&](Connection& c) {
    spent = c.query("SELECT COALESCE(SUM(cost_microusd), 0) FROM voice_drafts WHERE user_id = $1",
                    {userId.c_str()}, Connection::Kind::Read)
                .integer(0, 0);
  });
  return spent;
}

void PostgresStorage::putIntegration(const std::string& userId, const IntegrationRow& integration) {
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO integrations (user_id, id, client_name, status, created_at) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (user_id, id) DO UPDATE SET "
        "client_name = excluded.client_name, status = excluded.status, "
        "created_at = excluded.created_at",
        {userId.c_str(), integration.id.c_str(), integration.clientName.c_str(),
         integration.status.c_str(), integration.createdAt.c_str()});
  });
}

std::vector<IntegrationRow> PostgresStorage::integrations(const std::string& userId) {
  std::vector<IntegrationRow> rows;
  with([&](Connection& c) {
    const Result result = c.query(
        "SELECT id, client_name, status, created_at FROM integrations "
        "WHERE user_id = $1 ORDER BY created_at, id",
        {userId.c_str()}, Connection::Kind::Read);
    for (int i = 0; i < result.rows(); ++i) {
      rows.push_back(IntegrationRow{result.text(i, 0), result.text(i, 1), result.text(i, 2),
                                    result.text(i, 3)});
    }
  });
  return rows;
}

void PostgresStorage::addIntegrationToken(const std::string& tokenHash, const std::string& userId,
                                          const std::string& integrationId, std::int64_t usedAtMs) {
  const std::string usedAt = number(usedAtMs);
  with([&](Connection& c) {
    c.defer(
        "INSERT INTO integration_tokens (hash, user_id, integration_id, last_used_ms) "
        "VALUES ($1, $2, $3, $4)",
        {tokenHash.c_str(), userId.c_str(), integrationId.c_str(), usedAt.c_str()});
  });
}

std::optional<IntegrationToken> PostgresStorage::useIntegrationToken(const std::string& tokenHash,
                                                                     std::int64_t nowMs,
                                                                     std::int64_t idleSinceMs) {
  const std::string usedAt = number(nowMs);
  const std::string idleSince = number(idleSinceMs);
  std::optional<IntegrationToken> token;
  with([&](Connection& c) {
    // The check and the new last use in one statement.
    const Result rows = c.query(
        "UPDATE integration_tokens t SET last_used_ms = GREATEST(t.last_used_ms, $2::bigint) "
        "FROM integrations i WHERE t.hash = $1 AND t.last_used_ms >= $3::bigint "
        "AND i.user_id = t.user_id AND i.id = t.integration_id AND i.status = 'active' "
        "RETURNING t.user_id, t.integration_id",
        {tokenHash.c_str(), usedAt.c_str(), idleSince.c_str()});
    if (rows.rows() > 0) {
      token = IntegrationToken{rows.text(0, 0), rows.text(0, 1)};
    }
  });
  return token;
}

std::vector<EntityRow> PostgresStorage::liveEntities(const std::string& userId,
                                                     const std::string& type) {
  std::vector<EntityRow> entities;
  with([&](Connection& c) {
    const Result rows = c.query(
        "SELECT revision, deleted, payload FROM entities "
        "WHERE user_id = $1 AND type = $2 AND NOT deleted",
        {userId.c_str(), type.c_str()}, Connection::Kind::Read);
    for (int i = 0; i < rows.rows(); ++i) {
      entities.push_back(EntityRow{rows.integer(i, 0), rows.flag(i, 1), rows.json(i, 2)});
    }
  });
  return entities;
}

}  // namespace korvel::server
