// The sync server's costs: one command applied (its own transaction, in the
// service and over loopback HTTP), one change-feed page of 100 changes, and
// a sign-in with its argon2id check.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "korvel/server/http_server.h"
#include "korvel/server/sqlite_storage.h"
#include "korvel/server/sync_service.h"

namespace {

using korvel::server::HttpServer;
using korvel::server::Json;
using korvel::server::Request;
using korvel::server::SqliteStorage;
using korvel::server::SyncService;

const std::string kPassword = "correct horse battery";

// A fresh database with one signed-up account.
class Server {
 public:
  Server() {
    // mkdtemp writes the chosen suffix over the six X characters, so the pattern has to be a
    // writable string rather than a temporary.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvel-server-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    storage_ = std::make_unique<SqliteStorage>((dir_ / "server.sqlite").string());
    service_ = std::make_unique<SyncService>(*storage_);
    // token_ is still empty here, so handle() sends this request without a bearer token. Once it
    // is filled in below, each later request carries it, sign-in included.
    const auto answer =
        handle("POST", "/v1/auth/register",
               Json{{"email", "bench@example.org"}, {"password", kPassword}}.dump());
    token_ = answer.body["access_token"];
  }
  ~Server() {
    // The service works on *storage_, so it goes first; the storage then goes before the directory
    // that holds its database file is removed.
    service_.reset();
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Calls the service directly, with no socket between. A non-empty `query` is the value of the
  // `cursor` parameter, not a whole query string: "0" stands for cursor=0.
  korvel::server::Reply handle(const std::string& method, const std::string& path,
                               const std::string& body, std::string query = {}) {
    Request request;
    request.method = method;
    request.path = path;
    if (!query.empty()) {
      request.query.emplace("cursor", query);
    }
    request.authorization = token_.empty() ? std::string() : "Bearer " + token_;
    request.body = body;
    return service_->handle(request);
  }

  // Both the command id and the task id come from `n`, so within one account each new `n` is a new
  // command creating a new task. The 200-byte notes keep the bodies nearly equal in size.
  static std::string createTask(std::int64_t n) {
    const std::string id = "task-" + std::to_string(n);
    return Json{{"schema_version", 1},
                {"command_id", "command-" + std::to_string(n)},
                {"operation", "create_task"},
                {"args",
                 {{"id", id},
                  {"title", "مهمة رقم " + std::to_string(n)},
                  {"notes", std::string(200, 'n')},
                  {"due_at", "2027-01-02T10:00:00.000Z"},
                  {"time_zone", "Asia/Aden"}}},
                {"execution_mode", "execute"}}
        .dump();
  }

  SyncService& service() { return *service_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SqliteStorage> storage_;
  std::unique_ptr<SyncService> service_;
  std::string token_;
};

void BM_ApplyCommand(benchmark::State& state) {
  Server server;
  std::int64_t n = 0;
  for (auto _ : state) {
    // `n` may start at 0 whenever the benchmark function is entered, because each entry has its
    // own Server and so an empty database.
    const auto reply = server.handle("POST", "/v1/commands", Server::createTask(n++));
    if (reply.status != 200) {
      state.SkipWithError("command refused");
    }
    // Serializing belongs to the measured cost, since a client would receive the reply as text.
    benchmark::DoNotOptimize(reply.serialized());
  }
}
BENCHMARK(BM_ApplyCommand)->Unit(benchmark::kMicrosecond);

void BM_ApplyCommandOverHttp(benchmark::State& state) {
  Server server;
  HttpServer http(server.service(), std::nullopt);
  // Port 0 lets the system pick a free port, and bind() returns the one chosen for the client to
  // use.
  const int port = http.bind("127.0.0.1", 0);
  // run() serves on its own thread until stop() is called; the client must not connect before
  // waitUntilReady() returns.
  std::thread serving([&http] { http.run(); });
  http.waitUntilReady();
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as Qt does for HTTP
  const httplib::Headers headers{{"Authorization", "Bearer " + server.token()}};
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto result =
        client.Post("/v1/commands", headers, Server::createTask(n++), "application/json");
    if (!result || result->status != 200) {
      state.SkipWithError("command refused");
    }
  }
  // Stop before joining, or join() would wait forever on a thread that is still serving.
  http.stop();
  serving.join();
}
BENCHMARK(BM_ApplyCommandOverHttp)->Unit(benchmark::kMicrosecond);

void BM_FeedPageOf100(benchmark::State& state) {
  Server server;
  // Stores ten pages' worth of changes, untimed, so that a page read from the start is full.
  for (std::int64_t n = 0; n < 1000; ++n) {
    server.handle("POST", "/v1/commands", Server::createTask(n));
  }
  for (auto _ : state) {
    // The cursor stays at "0" and is never advanced, so every iteration reads the same first page.
    const auto reply = server.handle("GET", "/v1/sync", {}, "0");
    benchmark::DoNotOptimize(reply.serialized());
  }
}
BENCHMARK(BM_FeedPageOf100)->Unit(benchmark::kMicrosecond);

void BM_SignIn(benchmark::State& state) {
  Server server;
  const std::string body = Json{{"email", "bench@example.org"}, {"password", kPassword}}.dump();
  for (auto _ : state) {
    const auto reply = server.handle("POST", "/v1/auth/login", body);
    if (reply.status != 200) {
      state.SkipWithError("sign-in refused");
    }
  }
}
// Ten fixed iterations bound the run time, as argon2id is slow by design.
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
