#pragma once

// A thin RAII layer over the SQLite C API: a connection that owns its
// prepared statements, a statement handle with parameters bound by index, and
// a transaction that rolls back unless committed. Values only ever reach SQL
// through bound parameters. A connection and its statements are used by one
// thread at a time. The application's local database and the sync server both
// keep their data through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::sqlite {

// A failed SQLite call: the extended result code and SQLite's message.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message);
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// Column types as SQLite reports them.
enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// A use of one prepared statement. Resets the statement and clears its
// bindings when it goes out of scope, so a half-read query never holds a read
// lock.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : _db(db), _stmt(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Indexes start at 1, as in SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bindNull(int index);

  // Moves to the next row; false when the statement has finished.
  bool step();
  // Runs a statement that returns no rows (or whose rows are not wanted).
  void run();

  int columnCount() const;
  std::string_view columnName(int index) const;
  Type columnType(int index) const;
  std::int64_t columnInt(int index) const;
  // Valid until the next step; empty for null.
  std::string_view columnText(int index) const;

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt;
};

class Connection {
 public:
  // Opens (creating when missing) the file at the UTF-8 path `path`.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without values (pragmas, schema, transaction control).
  void execute(const char* sql);
  // A use of the prepared statement for `sql`, prepared once per connection.
  Statement query(const char* sql);
  // Rows changed by the last insert, update or delete.
  int changes() const;
  // Rows changed by every insert, update and delete of this connection.
  std::int64_t totalChanges() const;
  // A number that moves whenever another connection, of this process or any
  // other, commits to the file; this connection's own commits leave it.
  std::int64_t dataVersion();
  // The row id of the last successful insert.
  std::int64_t lastInsertId() const;

  // In write-ahead-log mode: after each commit of this connection, once its
  // write lock is released, calls `afterCommit` on the committing thread with
  // the number of frames in the log. SQLite then no longer checkpoints after
  // this connection's commits; the caller does (see `checkpoint`).
  void onCommit(std::function<void(int frames)> afterCommit);
  // Copies what it can of the write-ahead log into the database file
  // without waiting for any reader or writer (a passive checkpoint); does
  // nothing while another checkpoint runs.
  void checkpoint();

 private:
  sqlite3* _db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> _statements;
  std::function<void(int)> _afterCommit;
};

// "BEGIN IMMEDIATE" now; "ROLLBACK" when it ends without `commit`.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& _connection;
  bool _open = true;
};

// "BEGIN" (deferred) now and "ROLLBACK" at the end: reads that see one
// snapshot of the file. In write-ahead-log mode it never waits for a writer.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& connection);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& _connection;
};

}  // namespace korvel::sqlite
