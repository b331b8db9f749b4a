// The sync cycle against korvel-server on loopback, each beside its floor:
// the same HTTP requests made back to back by a plain client (cpp-httplib,
// one kept-alive connection) against the same server in the same run.
//
//  - A cycle with nothing to send or pull: device registration, one feed
//    page, entitlement and connections.
//  - A cycle that sends 200 commands (new tasks), then pulls them back as
//    two feed pages, with the same requests around them.
//
// Ratio = cycle / floor; report both with their absolute times.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include "app_store.h"
#include "support/await_task.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"
#include "support/server_process.h"

using namespace korvel::app;

namespace {

std::string newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

Json createTaskCommand(const std::string& taskId) {
  Json args = Json::object();
  args["id"] = taskId;
  args["title"] = "مهمة للقياس " + taskId.substr(0, 8);
  args["notes"] = "";
  args["due_at"] = nullptr;
  args["time_zone"] = "Asia/Aden";
  Json envelope = Json::object();
  envelope["schema_version"] = 1;
  envelope["command_id"] = newId();
  envelope["operation"] = "create_task";
  envelope["args"] = std::move(args);
  envelope["execution_mode"] = "execute";
  return envelope;
}

// One server process for the whole run, with one account; a signed-in store
// on its own database, holding `storedTasks` tasks with nothing to send,
// and a plain client with the same token.
class Rig {
 public:
  explicit Rig(int storedTasks = 0) {
    testing::ensureApplication();
    const QUrl url(server_.url());
    plain_ = std::make_unique<httplib::Client>(url.host().toStdString(), url.port());
    plain_->set_keep_alive(true);
    // As Qt's HTTP client does; otherwise every request with a body waits
    // for a delayed acknowledgement between its head and its body.
    plain_->set_tcp_nodelay(true);
    Json body = Json::object();
    body["email"] = "bench@example.org";
    body["password"] = "كلمة مرور طويلة";
    body["display_name"] = "سارة";
    body["time_zone"] = "Asia/Aden";
    const auto answer = plain_->Post("/v1/auth/register", body.dump(), "application/json");
    if (!answer || answer->status != 200) throw std::runtime_error("registration failed");
    const Json account = parseJson(answer->body);
    const std::string token = account["access_token"];
    headers_ = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};

    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
    database_ = testing::await(LocalDatabase::open());
    const std::string encoded =
        server_.url().toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString();
    profile_ = encoded + "|" + account["user"]["id"].get<std::string>();
    testing::await(database_->setMeta("active_profile", profile_));
    testing::await(database_->setMeta("server_url", server_.url().toStdString()));
    testing::await(database_->setMeta("account:" + profile_, account["user"].dump()));
    std::vector<BatchEntry> stored;
    for (int i = 0; i < storedTasks; ++i) {
      TaskItem task;
      task.id = newId();
      task.title = "مهمة محفوظة " + std::to_string(i);
      task.notes = "ملاحظة قصيرة";
      task.timeZone = "Asia/Aden";
      task.revision = 1;
      stored.push_back({std::nullopt, task.toJson(), "task"});
    }
    if (!stored.empty()) testing::await(database_->mutateMany(profile_, std::move(stored)), 60000);
    secureStore_.entries[QString::fromStdString("session:" + profile_)] =
        QString::fromStdString(token);
    host_.answerWith("activateProfile", korvel::channel::Value());
    store_ = std::make_unique<AppStore>(*database_,
                                        StoreServices{bridge_, secureStore_, nowUtc, timers_});
    testing::await(store_->initialize());
    settle();
  }
  ~Rig() {
    store_->dispose();
    settle();
    store_.reset();
    testing::await(database_->close());
  }

  AppStore& store() { return *store_; }
  LocalDatabase& database() { return *database_; }
  const std::string& profile() const { return profile_; }

  // Lets a cycle the store started by itself end.
  void settle() {
    while (store_->syncing() || store_->runningOperations() > 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // The plain client's requests, each checked for its status.
  Json get(const std::string& path) {
    const auto answer = plain_->Get(path, headers_);
    if (!answer || answer->status != 200) throw std::runtime_error("GET " + path + " failed");
    return Json::parse(answer->body);
  }
  Json post(const std::string& path, const Json& body) {
    const auto answer = plain_->Post(path, headers_, body.dump(), "application/json");
    if (!answer || answer->status != 200) throw std::runtime_error("POST " + path + " failed");
    return Json::parse(answer->body);
  }

  // What a cycle asks besides its commands: registration first, then the
  // feed from `cursor` to its end, entitlement and connections.
  void plainRegistration() {
    Json device = Json::object();
    device["id"] = "plain-client";
    device["name"] = "كمبيوتر Windows";
    device["platform"] = "windows";
    device["capabilities"] = Json::array();
    post("/v1/devices/register", device);
  }
  void plainFeedAndExtras() {
    for (bool more = true; more;) {
      const Json page = get("/v1/sync?cursor=" + std::to_string(plainCursor_));
      plainCursor_ = page["next_cursor"].get<std::int64_t>();
      more = page["has_more"] == true;
    }
    get("/v1/me/ai-entitlement");
    get("/v1/integrations");
  }

 private:
  testing::ServerProcess server_;
  std::unique_ptr<httplib::Client> plain_;
  httplib::Headers headers_;
  std::int64_t plainCursor_ = 0;
  QTemporaryDir dir_;
  std::unique_ptr<LocalDatabase> database_;
  std::string profile_;
  korvel::channel::InProcessMessenger messenger_;
  // Decodes no widget list, as the host's dispatcher, which runs on a
  // worker thread of its own, does not: here it would run on this thread.
  testing::ScriptedHost host_{messenger_.hostSide(), {"updateWidget"}};
  QObject context_;
  PlatformBridge bridge_{messenger_.applicationSide(), context_};
  testing::FakeSecureStore secureStore_;
  std::shared_ptr<testing::FakeTimers> timers_ = std::make_shared<testing::FakeTimers>();
  std::unique_ptr<AppStore> store_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// The same with the 10,000 tasks of the reload budget stored.
Rig& largeRig() {
  static Rig instance(10000);
  return instance;
}

// Cycles with nothing to send or pull on `r`'s store, which lists `tasks`.
void emptyCycles(benchmark::State& state, Rig& r, std::size_t tasks) {
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    testing::await(r.store().sync());
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    if (r.store().lastError()) state.SkipWithError(r.store().lastError()->c_str());
    if (r.store().tasks().size() != tasks) state.SkipWithError("the stored tasks are not listed");
  }
}

void BM_EmptyCycle(benchmark::State& state) { emptyCycles(state, rig(), 0); }
BENCHMARK(BM_EmptyCycle)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same cycle for a profile that holds 10,000 tasks; its floor is the
// one below, whose requests are the same.
void BM_EmptyCycleAt10000Tasks(benchmark::State& state) { emptyCycles(state, largeRig(), 10000); }
BENCHMARK(BM_EmptyCycleAt10000Tasks)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EmptyCycleFloor(benchmark::State& state) {
  Rig& r = rig();
  r.plainFeedAndExtras();  // from here on the feed is as empty as the store's
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    r.plainRegistration();
    r.plainFeedAndExtras();
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
  }
}
BENCHMARK(BM_EmptyCycleFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int kCommands = 200;

void BM_CycleWith200Commands(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    std::vector<BatchEntry> entries;
    for (int i = 0; i < kCommands; ++i) {
      TaskItem task;
      task.id = newId();
      task.title = "مهمة للقياس";
      task.timeZone = "Asia/Aden";
      entries.push_back({createTaskCommand(task.id), task.toJson(), "task"});
    }
    testing::await(r.database().mutateMany(r.profile(), std::move(entries)));
    QElapsedTimer clock;
    clock.start();
    testing::await(r.store().sync(), 120000);
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    if (r.store().lastError()) state.SkipWithError(r.store().lastError()->c_str());
    if (r.store().pendingCount() != 0) state.SkipWithError("commands left in the outbox");
  }
  state.counters["commands"] = kCommands;
}
BENCHMARK(BM_CycleWith200Commands)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CycleWith200CommandsFloor(benchmark::State& state) {
  Rig& r = rig();
  r.plainFeedAndExtras();
  for (auto _ : state) {
    std::vector<Json> commands;
    for (int i = 0; i < kCommands; ++i) commands.push_back(createTaskCommand(newId()));
    QElapsedTimer clock;
    clock.start();
    r.plainRegistration();
    for (const Json& command : commands) r.post("/v1/commands", command);
    r.plainFeedAndExtras();
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
  }
  state.counters["commands"] = kCommands;
}
BENCHMARK(BM_CycleWith200CommandsFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Not a budget: the empty cycle's four requests made back to back through
// the store's own client, to tell its share from the database's and the
// host's in the cycle above.
void BM_ClientRequestsOnly(benchmark::State& state) {
  Rig& r = rig();
  ApiClient& client = *r.store().client();
  Json device = Json::object();
  device["id"] = "plain-client";
  device["name"] = "كمبيوتر Windows";
  device["platform"] = "windows";
  device["capabilities"] = Json::array();
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto run = [&]() -> QCoro::Task<void> {
      co_await client.post(QStringLiteral("/v1/devices/register"), device);
      co_await client.get(QStringLiteral("/v1/sync?cursor=999999999"));
      co_await client.get(QStringLiteral("/v1/me/ai-entitlement"));
      co_await client.get(QStringLiteral("/v1/integrations"));
    };
    testing::await(run());
    state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
  }
}
BENCHMARK(BM_ClientRequestsOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}  // namespace
