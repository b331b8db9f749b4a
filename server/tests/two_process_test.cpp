// Two korvel-server processes on one PostgreSQL database, with many clients
// sending interleaved commands to both and reading the feed from both while
// they write.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel/server/storage.h"
#include "postgres_cluster.h"
#include "test_support.h"

namespace korvel::server {
namespace {

// The status is -1 and the body null when no HTTP answer came at all, so a lost connection shows
// up as a wrong status.
struct Answer {
  int status = 0;
  Json body;
};

// One client's connections to both processes.
class Client {
 public:
  Client(int firstPort, int secondPort, std::string token)
      : token_(std::move(token)), first_("127.0.0.1", firstPort), second_("127.0.0.1", secondPort) {
    for (httplib::Client* client : {&first_, &second_}) {
      client->set_keep_alive(true);
      client->set_read_timeout(std::chrono::seconds(30));
    }
  }
  Answer post(int process, const std::string& path, const Json& body) {
    return answer(at(process).Post(path, headers(), body.dump(), "application/json"));
  }
  Answer get(int process, const std::string& path) {
    return answer(at(process).Get(path, headers()));
  }

 private:
  // Goes by whether the number is even, so callers can pass a running count to alternate between
  // the processes.
  httplib::Client& at(int process) { return process % 2 == 0 ? first_ : second_; }
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}}; }
  static Answer answer(const httplib::Result& result) {
    if (!result) {
      return Answer{-1, nullptr};
    }
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw,
    // which in a client thread would end the whole test program.
    return Answer{result->status, Json::parse(result->body, nullptr, false)};
  }

  std::string token_;
  httplib::Client first_;
  httplib::Client second_;
};

Json createTask(const std::string& commandId, const std::string& taskId) {
  return Json{{"schema_version", 1},
              {"command_id", commandId},
              {"operation", "create_task"},
              {"args", {{"id", taskId}, {"title", "مهمة " + taskId}}},
              {"execution_mode", "execute"}};
}

// The base must be the task's current revision. When two updates name the same base, the race
// below expects one 200 and one 409.
Json updateTask(const std::string& commandId, const std::string& taskId, std::int64_t base) {
  return Json{{"schema_version", 1},
              {"command_id", commandId},
              {"operation", "update_task"},
              {"args", {{"title", "تعديل " + commandId}}},
              {"target", {{"entity_id", taskId}, {"base_revision", base}}},
              {"execution_mode", "execute"}};
}

// Every change of the account's feed, page by page from alternating processes.
std::vector<Json> wholeFeed(Client& client) {
  std::vector<Json> changes;
  std::int64_t cursor = 0;
  for (int page = 0;; ++page) {
    // The cursor one process returned goes to the other with the next page, so both must give it
    // the same meaning.
    const Answer answer = client.get(page, "/v1/sync?cursor=" + std::to_string(cursor));
    EXPECT_EQ(answer.status, 200);
    if (answer.status != 200) {
      break;
    }
    for (const Json& change : answer.body["changes"]) {
      changes.push_back(change);
    }
    cursor = answer.body["next_cursor"];
    if (!answer.body["has_more"].get<bool>()) {
      break;
    }
  }
  return changes;
}

TEST(TwoProcessesOnPostgreSql, ApplyEveryCommandOnceAndFeedEveryChangeOnceInCursorOrder) {
  const std::string database = testing::sharedCluster().createDatabase();
  // Both start at once on the empty database: one creates the schema while
  // the other waits for it.
  std::optional<ServerProcess> started[2];
  {
    // The ServerProcess constructor blocks until the server prints its first line or ends, so it
    // takes two threads to have both start at the same time.
    std::vector<std::thread> starting;
    for (auto& process : started) {
      starting.emplace_back([&] {
        process.emplace(std::vector<std::string>{"--listen", "127.0.0.1:0", "--database", database},
                        "/dev/null");
      });
    }
    for (std::thread& thread : starting) {
      thread.join();
    }
  }
  ServerProcess& first = *started[0];
  ServerProcess& second = *started[1];
  // rfind with position 0 tests for a prefix. A server that ended early announces nothing and
  // fails here, before port() would try to read a number.
  ASSERT_EQ(first.announced().rfind("korvel-server listening on", 0), 0u) << first.announced();
  ASSERT_EQ(second.announced().rfind("korvel-server listening on", 0), 0u) << second.announced();

  // Each account ends up with 3 * 30 created tasks, the race's task and 12 updates of it: 103
  // changes in its feed.
  constexpr int kAccounts = 3;
  constexpr int kWritersPerAccount = 3;
  constexpr int kTasksPerWriter = 30;
  constexpr int kRaces = 12;
  std::vector<std::string> tokens;
  for (int a = 0; a < kAccounts; ++a) {
    // Accounts register at alternating processes, but their tokens are then used at both, so a
    // token must be valid beyond the process that issued it.
    httplib::Client client("127.0.0.1", a % 2 == 0 ? first.port() : second.port());
    const auto registered = client.Post("/v1/auth/register",
                                        Json{{"email", "user" + std::to_string(a) + "@example.org"},
                                             {"password", "correct horse battery"}}
                                            .dump(),
                                        "application/json");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200) << registered->body;
    tokens.push_back(Json::parse(registered->body)["access_token"]);
  }

  std::atomic<bool> writing{true};
  std::mutex failures;
  std::vector<std::string> problems;
  const auto problem = [&](const std::string& text) {
    std::lock_guard lock(failures);
    problems.push_back(text);
  };

  // Readers: one per account, paging from alternating processes while the
  // writers work, until a page after the last write says there is no more.
  std::vector<std::vector<Json>> seen(kAccounts);
  // seen has its full size before a reader starts, and each reader appends only to its own
  // account's element, so no lock is needed.
  std::vector<std::thread> threads;
  for (int a = 0; a < kAccounts; ++a) {
    threads.emplace_back([&, a] {
      Client client(first.port(), second.port(), tokens[a]);
      std::int64_t cursor = 0;
      for (int page = 0;; ++page) {
        // Read before the request, not after. Otherwise the page could be fetched before the last
        // write and the flag cleared just after, and the reader would stop without that change.
        const bool last = !writing;
        const Answer answer = client.get(page, "/v1/sync?cursor=" + std::to_string(cursor));
        if (answer.status != 200) {
          problem("feed answered " + std::to_string(answer.status));
          return;
        }
        for (const Json& change : answer.body["changes"]) {
          seen[a].push_back(change);
        }
        cursor = answer.body["next_cursor"];
        if (last && !answer.body["has_more"].get<bool>()) {
          return;
        }
      }
    });
  }

  // Writers: every command goes to one process and its replay to the other.
  std::vector<std::thread> writers;
  for (int a = 0; a < kAccounts; ++a) {
    for (int w = 0; w < kWritersPerAccount; ++w) {
      writers.emplace_back([&, a, w] {
        Client client(first.port(), second.port(), tokens[a]);
        for (int n = 0; n < kTasksPerWriter; ++n) {
          const std::string id = "t-" + std::to_string(w) + "-" + std::to_string(n);
          const Json command = createTask("c-" + id, id);
          // The two process numbers differ by one, so the replay reaches the other process: with w
          // = 1 and n = 2 the command goes to the second and the replay to the first.
          const Answer applied = client.post(n + w, "/v1/commands", command);
          const Answer replay = client.post(n + w + 1, "/v1/commands", command);
          if (applied.status != 200 || applied.body["status"] != "applied") {
            problem("create answered " + std::to_string(applied.status));
          }
          // A replay must repeat the outcome of the first sending, the same revision and task,
          // though the other process handled that.
          if (replay.status != 200 || replay.body["status"] != "duplicate" ||
              replay.body["revision"] != applied.body["revision"] ||
              replay.body["task"] != applied.body["task"]) {
            problem("replay answered " + replay.body.dump());
          }
        }
      });
    }
  }

  // Races: two clients update one task from one base revision, one through
  // each process, at the same moment.
  std::vector<int> won(kAccounts, 0);
  std::vector<int> lost(kAccounts, 0);
  for (int a = 0; a < kAccounts; ++a) {
    Client setup(first.port(), second.port(), tokens[a]);
    ASSERT_EQ(setup.post(a, "/v1/commands", createTask("race-create", "race")).status, 200);
    // Shared ownership, captured by copy: the threads run on after this iteration's locals are
    // gone.
    auto arrived = std::make_shared<std::barrier<>>(2);
    auto results = std::make_shared<std::vector<int>>(2 * kRaces, 0);
    for (int side = 0; side < 2; ++side) {
      writers.emplace_back([&, a, side, arrived, results] {
        Client client(first.port(), second.port(), tokens[a]);
        for (int r = 0; r < kRaces; ++r) {
          const std::string commandId = "race-" + std::to_string(r) + "-" + std::to_string(side);
          arrived->arrive_and_wait();
          // The create gives revision 1 and one winner a round adds one, so round r starts from 1
          // + r: base 1 in round 0, base 12 in round 11. Were both refused, later bases would run
          // ahead of the task.
          const Answer answer =
              client.post(side, "/v1/commands", updateTask(commandId, "race", 1 + r));
          (*results)[static_cast<std::size_t>(2 * r + side)] = answer.status;
          // Both answers are in before the next round starts from the new base.
          arrived->arrive_and_wait();
          // One side judges, so a round is counted once. It may read the other side's slot because
          // the barrier puts that write before this read.
          if (side == 0) {
            const int statusA = (*results)[static_cast<std::size_t>(2 * r)];
            const int statusB = (*results)[static_cast<std::size_t>(2 * r + 1)];
            std::lock_guard lock(failures);
            if ((statusA == 200 && statusB == 409) || (statusA == 409 && statusB == 200)) {
              ++won[a];
              ++lost[a];
            } else {
              problems.push_back("race " + std::to_string(r) + " answered " +
                                 std::to_string(statusA) + " and " + std::to_string(statusB));
            }
          }
          // Both sides must pass the same three waits a round; with one missing on either side,
          // the other would end up waiting for a partner.
          arrived->arrive_and_wait();
        }
      });
    }
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // Cleared only after the writers and racers are joined, so a page that a reader asks for
  // afterwards comes after the last write.
  writing = false;
  for (std::thread& reader : threads) {
    reader.join();
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: "
                                << (problems.empty() ? "" : problems.front());

  for (int a = 0; a < kAccounts; ++a) {
    SCOPED_TRACE("account " + std::to_string(a));
    EXPECT_EQ(won[a], kRaces);
    EXPECT_EQ(lost[a], kRaces);
    Client client(first.port(), second.port(), tokens[a]);
    const std::vector<Json> feed = wholeFeed(client);
    // One change per applied command: every create, the race's create and
    // one update per round; none twice.
    EXPECT_EQ(feed.size(),
              static_cast<std::size_t>(kWritersPerAccount * kTasksPerWriter + 1 + kRaces));
    // Inserting a pair that is already there fails, so a change delivered twice is caught even
    // under another cursor.
    std::set<std::pair<std::string, std::int64_t>> revisions;
    std::int64_t previous = 0;
    for (const Json& change : feed) {
      EXPECT_GT(change["cursor"].get<std::int64_t>(), previous);
      previous = change["cursor"];
      EXPECT_TRUE(revisions.emplace(change["entity_id"], change["revision"]).second)
          << change.dump();
    }
    // The race task went through revisions 1 to 1 + kRaces, each once.
    for (std::int64_t r = 1; r <= 1 + kRaces; ++r) {
      EXPECT_EQ(revisions.count({"race", r}), 1u) << r;
    }
    // The reader that paged while the writers worked saw exactly the same
    // changes in the same order: nothing skipped, nothing twice.
    ASSERT_EQ(seen[a].size(), feed.size());
    for (std::size_t i = 0; i < feed.size(); ++i) {
      // Comparing cursors is enough: the checks above require them to rise strictly, so each one
      // names a single change of this account's feed.
      ASSERT_EQ(seen[a][i]["cursor"], feed[i]["cursor"]) << i;
    }
  }
  // stop() returns the raw wait status: 0 means the server exited by itself with code 0 after
  // SIGTERM, while one that had to be killed gives another value.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace korvel::server
