/*
 * Turns SQLite result codes into exceptions and ties statements and transactions to scopes. A
 * connection prepares each SQL text once, keeps it in a map and lends it out as a Statement, whose
 * destructor makes it ready for the next use. Two live Statements for the same text would share
 * one cursor and its bindings, so one must end before the next begins, and all must end before
 * their connection. Transactions send their control statements through the same map.
 */
#include "korvel/sqlite/sqlite.h"

#include <sqlite3.h>

namespace korvel::sqlite {

namespace {

// Without a connection only the code itself can be described. With one, its last error is read, so
// no other call on it may come in between.
[[noreturn]] void fail(sqlite3* db, int code) {
  throw Error(db ? sqlite3_extended_errcode(db) : code,
              db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) fail(db, code);
}

}  // namespace

Error::Error(int code, const std::string& message)
    : std::runtime_error("SQLite error " + std::to_string(code) + ": " + message), _code(code) {}

Statement::~Statement() {
  // The result is ignored because it only repeats the error of the last step, which step has
  // already thrown.
  sqlite3_reset(_stmt);
  // A reset keeps the bindings; left in place, they would fill any parameter the next user does
  // not bind.
  sqlite3_clear_bindings(_stmt);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(_db, sqlite3_bind_int64(_stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the call. A view
  // with a null pointer binds null, while "" binds empty text.
  check(_db,
        sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bindNull(int index) {
  check(_db, sqlite3_bind_null(_stmt, index));
  return *this;
}

bool Statement::step() {
  const int code = sqlite3_step(_stmt);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(_db, code);
}

void Statement::run() {
  while (step()) {
  }
}

int Statement::columnCount() const { return sqlite3_column_count(_stmt); }

std::string_view Statement::columnName(int index) const {
  return sqlite3_column_name(_stmt, index);
}

Type Statement::columnType(int index) const {
  // The cast works because the values of Type equal SQLite's own type codes, 1 to 5.
  return static_cast<Type>(sqlite3_column_type(_stmt, index));
}

std::int64_t Statement::columnInt(int index) const { return sqlite3_column_int64(_stmt, index); }

std::string_view Statement::columnText(int index) const {
  // The text is fetched before its length because fetching may convert the value: the integer 42
  // becomes "42", 2 bytes.
  const auto* text = sqlite3_column_text(_stmt, index);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(_stmt, index))};
}

Connection::Connection(const std::string& path) {
  check(nullptr, sqlite3_initialize());
  // One thread at a time uses a connection, so SQLite's own per-call locking
  // is not needed.
  const int code =
      sqlite3_open_v2(path.c_str(), &_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // The handle exists even on failure and carries the message.
    Error error(_db ? sqlite3_extended_errcode(_db) : code,
                _db ? sqlite3_errmsg(_db) : sqlite3_errstr(code));
    // A constructor that throws gets no destructor call, so the handle is closed here, after the
    // message has been copied out of it.
    sqlite3_close_v2(_db);
    throw error;
  }
  sqlite3_extended_result_codes(_db, 1);
}

Connection::~Connection() {
  for (auto& [sql, stmt] : _statements) sqlite3_finalize(stmt);
  sqlite3_close_v2(_db);
}

void Connection::execute(const char* sql) {
  check(_db, sqlite3_exec(_db, sql, nullptr, nullptr, nullptr));
}

Statement Connection::query(const char* sql) {
  auto [it, added] = _statements.try_emplace(sql, nullptr);
  if (added) {
    const int code = sqlite3_prepare_v2(_db, sql, -1, &it->second, nullptr);
    if (code != SQLITE_OK) {
      // Without this, the next query with the same text would find the null entry and use it as a
      // prepared statement.
      _statements.erase(it);
      fail(_db, code);
    }
  }
  return Statement(_db, it->second);
}

int Connection::changes() const { return sqlite3_changes(_db); }

std::int64_t Connection::totalChanges() const { return sqlite3_total_changes64(_db); }

std::int64_t Connection::dataVersion() {
  Statement pragma = query("PRAGMA data_version");
  if (!pragma.step()) throw Error(SQLITE_ERROR, "PRAGMA data_version gave no row");
  return pragma.columnInt(0);
}

std::int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(_db); }

void Connection::onCommit(std::function<void(int frames)> afterCommit) {
  _afterCommit = std::move(afterCommit);
  // SQLite keeps the raw `this`, which stays valid because a Connection can be neither copied nor
  // moved.
  sqlite3_wal_hook(
      _db,
      [](void* self, sqlite3*, const char*, int frames) {
        // Nothing may unwind through SQLite; the commit itself is done.
        try {
          static_cast<Connection*>(self)->_afterCommit(frames);
        } catch (...) {
        }
        return SQLITE_OK;
      },
      this);
}

void Connection::checkpoint() {
  const int code =
      sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // SQLITE_BUSY means another checkpoint is running, which is no failure here.
  if (code != SQLITE_OK && code != SQLITE_BUSY) fail(_db, code);
}

// Transaction control goes through statements prepared once per connection:
// `execute` would parse the text again every time.
Transaction::Transaction(Connection& connection) : _connection(connection) {
  // Takes the write lock at once, so a conflict with another writer shows here and not midway. If
  // it throws, the destructor does not run and nothing is rolled back.
  _connection.query("BEGIN IMMEDIATE").run();
}

Transaction::~Transaction() {
  if (!_open) return;
  try {
    _connection.query("ROLLBACK").run();
  } catch (const Error&) {
    // SQLite may already have rolled back on its own (for example after an
    // I/O error); there is nothing left to undo then.
  }
}

void Transaction::commit() {
  _connection.query("COMMIT").run();
  // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
  _open = false;
}

ReadTransaction::ReadTransaction(Connection& connection) : _connection(connection) {
  // A deferred BEGIN takes no snapshot yet; the first read after it does.
  _connection.query("BEGIN").run();
}

ReadTransaction::~ReadTransaction() {
  try {
    _connection.query("ROLLBACK").run();
  } catch (const Error&) {
    // Nothing was written; the read lock goes with the transaction anyway.
  }
}

}  // namespace korvel::sqlite
