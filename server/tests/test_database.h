#pragma once

// The two storage backends every server test runs against, and a new empty
// database of either.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <ostream>
#include <string>

#include "korvel/server/postgres_storage.h"
#include "korvel/server/sqlite_storage.h"
#include "postgres_cluster.h"
#include "test_support.h"

namespace korvel::server {

enum class Backend { Sqlite, PostgreSql };

inline void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::Sqlite ? "SQLite" : "PostgreSQL");
}

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "PostgreSql";
}

// A new empty database of one backend: an SQLite file in a temporary
// folder, or a database in this process's private PostgreSQL cluster.
class Database {
 public:
  explicit Database(Backend backend)
      : backend_(backend),
        location_(backend == Backend::Sqlite ? (dir_.path() / "server.sqlite").string()
                                             : testing::sharedCluster().createDatabase()) {}
  // What --database takes.
  const std::string& location() const { return location_; }
  std::unique_ptr<Storage> open() const {
    if (backend_ == Backend::Sqlite) {
      return std::make_unique<SqliteStorage>(location_);
    }
    return std::make_unique<PostgresStorage>(location_);
  }
  // Every value of one column, read past the server, one a line.
  std::string column(const std::string& sql) const {
    std::string values;
    if (backend_ == Backend::Sqlite) {
      sqlite3* db = nullptr;
      sqlite3_open(location_.c_str(), &db);
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int, char** row, char**) {
            *static_cast<std::string*>(out) += std::string(row[0] ? row[0] : "") + "\n";
            return 0;
          },
          &values, nullptr);
      sqlite3_close(db);
      return values;
    }
    PGconn* connection = PQconnectdb(location_.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    for (int i = 0; i < PQntuples(result); ++i) {
      values += std::string(PQgetvalue(result, i, 0)) + "\n";
    }
    PQclear(result);
    PQfinish(connection);
    return values;
  }

 private:
  TempDir dir_;
  Backend backend_;
  std::string location_;
};

}  // namespace korvel::server
