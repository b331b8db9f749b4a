// The sync server under load: N concurrent clients on loopback, each with
// its own account, sending commands and reading its change feed (three
// commands to one feed read), against each storage backend. The floor is a
// bare cpp-httplib server whose route answers a fixed body, driven by the
// same clients with the same requests in the same run; throughput and the
// p50/p99 latencies are reported beside their ratios to it.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel/server/http_server.h"
#include "korvel/server/postgres_storage.h"
#include "korvel/server/sqlite_storage.h"
#include "korvel/server/sync_service.h"
#include "postgres_cluster.h"

namespace {

using namespace korvel::server;
using Clock = std::chrono::steady_clock;

// Requests in one round, shared among its clients: enough for the SQLite
// backend to go through many checkpoints and several restarts of its log in
// every round, so that their cost is in the figure as it is in steady use.
constexpr int kRequestsPerRound = 24000;
constexpr int kRounds = 3;

struct Load {
  double requestsPerSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  int failures = 0;
};

Json createTask(int client, int n) {
  const std::string id = "task-" + std::to_string(client) + "-" + std::to_string(n);
  return Json{{"schema_version", 1},
              {"command_id", "command-" + id},
              {"operation", "create_task"},
              {"args",
               {{"id", id},
                {"title", "مهمة رقم " + std::to_string(n)},
                {"notes", std::string(200, 'n')},
                {"due_at", "2027-01-02T10:00:00.000Z"},
                {"time_zone", "Asia/Aden"}}},
              {"execution_mode", "execute"}};
}

// Drives `port` with `clients` threads. The paths are the server's, or the
// floor's single path for both kinds of request.
Load drive(int port, const std::vector<std::string>& tokens, const std::string& commandPath,
           const std::string& feedPath) {
  const int clients = static_cast<int>(tokens.size());
  const int requestsPerClient = kRequestsPerRound / clients;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const httplib::Headers headers{
          {"Authorization", "Bearer " + tokens[static_cast<std::size_t>(c)]}};
      std::vector<std::string> bodies;
      for (int n = 0; n < requestsPerClient; ++n) {
        bodies.push_back(createTask(c, n).dump());
      }
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(requestsPerClient);
      std::int64_t cursor = 0;
      ++ready;
      while (!go) {
        std::this_thread::yield();
      }
      for (int n = 0; n < requestsPerClient; ++n) {
        const auto start = Clock::now();
        httplib::Result result =
            n % 4 == 3 ? client.Get(feedPath + "?cursor=" + std::to_string(cursor), headers)
                       : client.Post(commandPath, headers, bodies[static_cast<std::size_t>(n)],
                                     "application/json");
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!result || result->status != 200) {
          ++failures;
        } else if (n % 4 == 3) {
          const Json page = Json::parse(result->body, nullptr, false);
          if (page.is_object() && page.contains("next_cursor")) {
            cursor = page["next_cursor"];
          }
        }
      }
    });
  }
  while (ready < clients) {
    std::this_thread::yield();
  }
  const auto start = Clock::now();
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& mine : latencies) {
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double share) {
    return all[std::min(all.size() - 1,
                        static_cast<std::size_t>(share * static_cast<double>(all.size())))];
  };
  return Load{static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), failures.load()};
}

// Each figure's median over the rounds.
Load median(std::vector<Load> rounds) {
  const auto middle = [&](auto member) {
    std::vector<double> values;
    for (const Load& load : rounds) {
      values.push_back(load.*member);
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  int failures = 0;
  for (const Load& load : rounds) {
    failures += load.failures;
  }
  return Load{middle(&Load::requestsPerSecond), middle(&Load::p50Micros), middle(&Load::p99Micros),
              failures};
}

// The floor: one route answering a fixed body, with the same connection
// settings as korvel-server.
Load floorLoad(int clients) {
  httplib::Server bare;
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(1000);
  const auto fixed = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
  };
  bare.Get("/floor", fixed);
  bare.Post("/floor", fixed);
  const int port = bare.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Load load = drive(port, std::vector<std::string>(static_cast<std::size_t>(clients), "x"),
                          "/floor", "/floor");
  bare.stop();
  serving.join();
  return load;
}

// Rounds of the server on `storage`, each with fresh accounts (so every
// command creates a task), taking turns with rounds of the floor.
std::pair<Load, Load> alternate(Storage& storage, int clients) {
  // Every account is registered from loopback: the per-address limit would
  // hold the later rounds back.
  ServiceOptions options;
  options.perAddress.freeAttempts = 1000;
  SyncService service(storage, options);
  HttpServer http(service, std::nullopt);
  const int port = http.bind("127.0.0.1", 0);
  std::thread serving([&] { http.run(); });
  http.waitUntilReady();
  std::vector<Load> server;
  std::vector<Load> floor;
  httplib::Client setup("127.0.0.1", port);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> tokens;
    for (int c = 0; c < clients; ++c) {
      const std::string email =
          "bench" + std::to_string(round) + "-" + std::to_string(c) + "@example.org";
      const auto answer = setup.Post(
          "/v1/auth/register", Json{{"email", email}, {"password", "correct horse battery"}}.dump(),
          "application/json");
      tokens.push_back(answer && answer->status == 200
                           ? Json::parse(answer->body)["access_token"].get<std::string>()
                           : std::string());
    }
    floor.push_back(floorLoad(clients));
    server.push_back(drive(port, tokens, "/v1/commands", "/v1/sync"));
  }
  http.stop();
  serving.join();
  return {median(server), median(floor)};
}

void report(benchmark::State& state, const Load& load, const Load& floor) {
  state.counters["rps"] = load.requestsPerSecond;
  state.counters["p50_us"] = load.p50Micros;
  state.counters["p99_us"] = load.p99Micros;
  state.counters["floor_rps"] = floor.requestsPerSecond;
  state.counters["floor_p50_us"] = floor.p50Micros;
  state.counters["floor_p99_us"] = floor.p99Micros;
  // Budget: at least 0.3x the floor's throughput.
  state.counters["rps_ratio"] = load.requestsPerSecond / floor.requestsPerSecond;
  state.counters["p50_ratio"] = load.p50Micros / floor.p50Micros;
  state.counters["p99_ratio"] = load.p99Micros / floor.p99Micros;
  if (load.failures > 0 || floor.failures > 0) {
    state.SkipWithError("requests failed");
  }
}

void BM_LoadSqlite(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-load-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::pair<Load, Load> loads;
    {
      SqliteStorage storage((dir / "server.sqlite").string());
      loads = alternate(storage, clients);
    }
    std::filesystem::remove_all(dir);
    report(state, loads.first, loads.second);
  }
}
BENCHMARK(BM_LoadSqlite)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LoadPostgreSql(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PostgresStorage storage(korvel::server::testing::sharedCluster().createDatabase());
    const auto [load, floor] = alternate(storage, clients);
    report(state, load, floor);
  }
}
BENCHMARK(BM_LoadPostgreSql)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
