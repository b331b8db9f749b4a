#pragma once

// A private PostgreSQL cluster for tests and benchmarks: Debian's initdb and
// pg_ctl run in a new temporary folder, as an unprivileged user when this
// process is root (PostgreSQL refuses to run as root), listening only on a
// Unix socket in that folder. Never the system service.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::server::testing {

class PostgresCluster {
 public:
  // Creates and starts the cluster; throws std::runtime_error with the
  // reason (for example the tools are not installed) when it cannot.
  PostgresCluster();
  // Stops the cluster on a bounded wait and removes its folder.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Creates a new empty database and returns its connection URI.
  std::string createDatabase();
  // The connection URI of an existing database.
  std::string uri(const std::string& database) const;

 private:
  void run(const std::vector<std::string>& arguments) const;

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  int databases_ = 0;
};

// The one cluster of this process, started on first use and stopped when
// the process ends.
PostgresCluster& sharedCluster();

}  // namespace korvel::server::testing
