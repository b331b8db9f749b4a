/*
 * Runs a throwaway PostgreSQL cluster by forking the server's own command-line programs. The
 * constructor finds them, makes a temporary folder, hands it to the user the cluster runs as, then
 * runs initdb and pg_ctl start in that order; the destructor stops the server and removes the
 * folder. Both go through run, which gives up root in the child and turns a failed exit into an
 * exception carrying the server log. Databases are then created over libpq through the socket in
 * that folder.
 */
#include "postgres_cluster.h"

#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvel::server::testing {

namespace {

// The newest installed server's programs.
std::filesystem::path serverPrograms() {
  std::filesystem::path best;
  const std::filesystem::path root = "/usr/lib/postgresql";
  std::error_code error;
  // With the error code passed in, a missing root folder gives an empty walk, so the caller gets
  // the installation hint below and not a filesystem error.
  for (const auto& version : std::filesystem::directory_iterator(root, error)) {
    const auto bin = version.path() / "bin";
    // Version folders compare as numbers: 16 wins over 9, while as text 9 would win.
    if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
        (best.empty() || std::stoi(version.path().filename().string()) >
                             std::stoi(best.parent_path().filename().string()))) {
      best = bin;
    }
  }
  if (best.empty()) {
    throw std::runtime_error(
        "PostgreSQL's initdb and pg_ctl are missing: install Debian's postgresql package "
        "(bash scripts/install-deps.sh test)");
  }
  return best;
}

// Who runs the cluster: this user, or "nobody" when this process is root.
struct Owner {
  uid_t uid;
  gid_t gid;
};

Owner clusterOwner() {
  if (::geteuid() != 0) {
    return Owner{::geteuid(), ::getegid()};
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    throw std::runtime_error("no user \"nobody\" to run PostgreSQL as");
  }
  return Owner{nobody->pw_uid, nobody->pw_gid};
}

}  // namespace

PostgresCluster::PostgresCluster() : bin_(serverPrograms()) {
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a folder for PostgreSQL");
  }
  dir_ = pattern;
  const Owner owner = clusterOwner();
  // mkdtemp leaves the folder open to its creator alone; without the new owner, a cluster run as
  // "nobody" could not enter it.
  if (::chown(dir_.c_str(), owner.uid, owner.gid) != 0) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot hand the PostgreSQL folder to its user");
  }
  try {
    // A UTF-8 locale, as a production cluster has: its lower() and
    // collation fold more than ASCII, which the server must not rely on.
    // C.UTF-8 is in every Debian system.
    run({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "korvel", "-A", "trust",
         "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
    // Only a socket in the private folder: nothing reaches beyond it. The
    // data is thrown away, so nothing needs to reach the disk.
    const std::string options = "-c listen_addresses='' -c unix_socket_directories='" +
                                dir_.string() +
                                "' -c fsync=off -c synchronous_commit=off "
                                "-c full_page_writes=off -c max_connections=200";
    run({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
         (dir_ / "server.log").string(), "-o", options, "-w", "-t", "60", "start"});
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder is removed here.
    std::filesystem::remove_all(dir_);
    throw;
  }
}

PostgresCluster::~PostgresCluster() {
  try {
    run({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "30",
         "stop"});
  } catch (...) {
    // Removing the folder below still ends a server that would not stop:
    // it shuts down once its data folder is gone.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PostgresCluster::run(const std::vector<std::string>& arguments) const {
  // The owner is looked up before the fork, so a missing user throws in the parent.
  const Owner owner = clusterOwner();
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0)) {
      ::_exit(126);
    }
    if (::chdir(dir_.c_str()) != 0) {
      ::_exit(126);
    }
    // initdb's and pg_ctl's chatter stays out of the test output.
    if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout); quiet == nullptr) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is tried again.
  while (::waitpid(child, &status, 0) < 0) {
  }
  // The message shows the raw wait status: exit code 1 appears as 256, and 127 (the program could
  // not be started) as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string log;
    if (std::FILE* file = std::fopen((dir_ / "server.log").c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, file) != nullptr) {
        log += line;
      }
      std::fclose(file);
    }
    throw std::runtime_error(std::filesystem::path(arguments[0]).filename().string() +
                             " failed with status " + std::to_string(status) + "\n" + log);
  }
}

std::string PostgresCluster::uri(const std::string& database) const {
  // A host that begins with a slash is taken by libpq as a socket folder.
  return "postgresql:///" + database + "?host=" + dir_.string() + "&user=korvel";
}

std::string PostgresCluster::createDatabase() {
  // Process 4242 names its first database korvel_4242_1; such a name needs no quoting in SQL.
  const std::string name =
      "korvel_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(uri("postgres").c_str()),
                                                          &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot reach the test cluster: ") +
                             PQerrorMessage(connection.get()));
  }
  PGresult* result = PQexec(connection.get(), ("CREATE DATABASE " + name).c_str());
  const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!created) {
    throw std::runtime_error(std::string("CREATE DATABASE failed: ") +
                             PQerrorMessage(connection.get()));
  }
  return uri(name);
}

PostgresCluster& sharedCluster() {
  // Built by the first call, even with several threads; if that throws, the next call tries again.
  static PostgresCluster cluster;
  return cluster;
}

}  // namespace korvel::server::testing
