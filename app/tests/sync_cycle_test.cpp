// The store's sync cycle and receipt upload against a scripted loopback
// server and a scripted host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <mutex>

#include "app_store.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::AnswerStep;
using testing::await;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// A random UUID without braces; every queued command carries its own, and the acknowledgement has
// to echo it.
std::string newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Cuts the query off the target: "/v1/sync?cursor=5" gives "/v1/sync". Without a '?' find returns
// npos, and substr then keeps the whole target.
std::string pathOf(const RecordedRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// What the scripted server does, changed by the tests between cycles. Every
// route answers as a well-behaved server would unless told otherwise.
struct ServerScript {
  // answerFor holds this while it builds a whole reply, `feed` included, so a feed callback must
  // not lock it again.
  std::mutex mutex;
  // Missing entities start at 0, so the first acknowledgement of one carries revision 1.
  std::map<std::string, std::int64_t> revisions;               // entity id -> revision
  // A command for an entity listed here gets this answer and leaves the entity's revision as it
  // was.
  std::map<std::string, std::pair<int, std::string>> refused;  // entity id -> status, body
  std::map<std::string, int> receiptStatus;                    // reminder id -> status
  // Matched against the path without its query, ahead of the built-in routes, so an entry here
  // replaces the normal answer.
  std::map<std::string, std::pair<int, std::string>> route;    // path -> status, body
  // Called with the cursor of the request and returns the whole page; when unset, the feed is
  // empty.
  std::function<Json(std::int64_t cursor)> feed;
  // Holds back the registration reply only, which keeps a cycle in flight for as long as a test
  // needs.
  std::chrono::milliseconds registerDelay{0};
};

// Answers from the script as it stands at that moment, so a change made between cycles applies to
// the next request. The order of checks matters: fixed routes first, then the known routes, then a
// 404.
std::vector<AnswerStep> answerFor(ServerScript& script, const RecordedRequest& request) {
  std::lock_guard lock(script.mutex);
  const std::string path = pathOf(request);
  const auto reply = [](int status, const std::string& body, std::chrono::milliseconds delay = {}) {
    return std::vector<AnswerStep>{{delay, ScriptedServer::json(status, body)}};
  };
  if (const auto fixed = script.route.find(path); fixed != script.route.end()) {
    return reply(fixed->second.first, fixed->second.second);
  }
  if (path == "/v1/devices/register") return reply(200, "{}", script.registerDelay);
  if (path == "/v1/commands") {
    const Json body = Json::parse(request.body);
    const Json& target = field(body, "target");
    // A command without a target object names its entity in args.id instead.
    const std::string entity = target.is_object() ? target["entity_id"].get<std::string>()
                                                  : body["args"]["id"].get<std::string>();
    // Checked before the revision is counted up, since a refused command changes nothing on the
    // server.
    if (const auto refusal = script.refused.find(entity); refusal != script.refused.end()) {
      return reply(refusal->second.first, refusal->second.second);
    }
    Json ack = Json::object();
    ack["status"] = "applied";
    // The store matches the acknowledgement to its command by this id; without the echo the
    // command stays queued.
    ack["command_id"] = body["command_id"];
    ack["entity_id"] = entity;
    // Counted up before it is read: the commands of one entity are acknowledged with 1, 2, 3 and
    // so on.
    ack["revision"] = ++script.revisions[entity];
    return reply(200, ack.dump());
  }
  if (path == "/v1/sync") {
    // Takes the number after the first '=', so "/v1/sync?cursor=12" gives 12. The cursor must stay
    // the first query parameter.
    const std::int64_t cursor = std::stoll(request.target.substr(request.target.find('=') + 1));
    if (script.feed) return reply(200, script.feed(cursor).dump());
    // An empty page that hands the same cursor back and ends the feed, so a cycle asks once and
    // its position does not move.
    return reply(
        200, R"({"changes":[],"next_cursor":)" + std::to_string(cursor) + R"(,"has_more":false})");
  }
  if (path == "/v1/device-receipts") {
    const Json body = Json::parse(request.body);
    // Reminders without an entry have their receipts accepted; an entry sets the status, and the
    // message is the same for each.
    const auto status = script.receiptStatus.find(body["reminder_id"].get<std::string>());
    if (status != script.receiptStatus.end()) {
      return reply(status->second, R"({"message":"تغير المنبّه على الخادم."})");
    }
    return reply(200, R"({"status":"accepted"})");
  }
  if (path == "/v1/me/ai-entitlement") return reply(200, R"({"voice_enabled":true})");
  if (path == "/v1/integrations") {
    // The bare 5 is deliberate: an entry that is not an object must not break the reading of the
    // list.
    return reply(200, R"({"connections":[{"id":"c1","status":"active"},5]})");
  }
  return reply(404, R"({"message":"no such route"})");
}

// An account profile on a real database whose server is the scripted one;
// the store's own first cycle has ended when `start` returns.
class SyncCycleTest : public ::testing::Test {
 protected:
  // The environment is set before the database opens, so that its files land in this test's own
  // folder. The responder reads `script` on each request, so tests change the script rather than
  // install a new responder.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    database = await(LocalDatabase::open());
    host.answerWith("activateProfile", Value());
    server.respond([this](const RecordedRequest& request) { return answerFor(script, request); });
  }

  // The store works on a reference to the database, so it has to be gone before the database
  // closes.
  void TearDown() override {
    testing::disposeStore(store);
    await(database->close());
  }

  // Writes the profile, server address, account and token that the store finds when it
  // initializes, then builds the store. It may be called again in one test with another profile:
  // the old store is disposed of, while the database and the server with its request log stay.
  AppStore& start(const std::string& profile = "cHJvZmlsZQ|u1") {
    await(database->setMeta("active_profile", profile));
    await(database->setMeta("server_url", server.baseUrl()));
    await(database->setMeta("account:" + profile,
                            R"({"id":"u1","email":"a@example.org","display_name":"أ"})"));
    secureStore.entries[QString::fromStdString("session:" + profile)] = "token-1";
    testing::disposeStore(store);
    store = std::make_unique<AppStore>(
        *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
    // Reset before each new store; a count left from an earlier one would end the wait below at
    // once.
    cyclesEnded = 0;
    wasSyncing = false;
    // Counts a cycle when syncing() goes from true to false between two signals; repeated signals
    // with the same state count nothing. The store is also the context object, so the connection
    // ends with it.
    QObject::connect(store.get(), &AppStore::changed, store.get(), [this] {
      if (wasSyncing && !store->syncing()) ++cyclesEnded;
      wasSyncing = store->syncing();
    });
    await(store->initialize());
    // initialize() does not wait for the first cycle, so the end is awaited here. Otherwise its
    // requests would mix with those of the test.
    EXPECT_TRUE(QTest::qWaitFor([this] { return cyclesEnded > 0; }, 10000))
        << "the first cycle did not end";
    // From here sent() leaves out the first cycle; a test that wants it reads server.requests()
    // itself.
    mark = server.requests().size();
    return *store;
  }

  // Queues a command for a new task, as a signed-in edit would.
  std::string queue(const std::string& entity, const std::string& operation = "update_task") {
    // Writes the local entity and its command in one mutate call, straight to the database. The
    // store is not told, so a test that looks at labels or counts before a sync must refresh
    // first.
    Json payload = Json::object();
    payload["id"] = entity;
    payload["title"] = "t";
    Json envelope = Json::object();
    envelope["schema_version"] = 1;
    envelope["command_id"] = newId();
    envelope["operation"] = operation;
    envelope["args"] = Json::object();
    // The target names the entity, so answerFor reads the id here and the empty args are enough.
    envelope["target"] = Json{{"entity_id", entity}, {"base_revision", 0}};
    envelope["execution_mode"] = "execute";
    await(database->mutate(store->activeProfile(), "task", payload, envelope));
    return envelope["command_id"];
  }

  // Requests the server read since the store started, on `path` (all when empty).
  std::vector<RecordedRequest> sent(const std::string& path = {}) const {
    // Works on a copy of the log. Counts add up over the cycles since `mark`, so a second sync
    // does not start again from zero.
    const auto all = server.requests();
    std::vector<RecordedRequest> found;
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (path.empty() || pathOf(all[i]) == path) found.push_back(all[i]);
    }
    return found;
  }
  // Entity ids in the order the commands reached the server, which shows both what was sent and
  // what was held back.
  std::vector<std::string> commandTargets() const {
    std::vector<std::string> ids;
    for (const auto& request : sent("/v1/commands")) {
      ids.push_back(Json::parse(request.body)["target"]["entity_id"]);
    }
    return ids;
  }
  // Includes commands blocked by a conflict, not just those still to be sent.
  std::vector<PendingCommand> outbox() { return await(database->pending(store->activeProfile())); }

  QTemporaryDir dir;
  ServerScript script;
  ScriptedServer server;
  std::unique_ptr<LocalDatabase> database;
  // Declared before the host and the bridge, because their initializers take its two sides.
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  // The store's clock returns this fixed time, so timestamps the store fills in itself can be
  // compared as exact text.
  Instant now = *parseTime("2026-12-15T08:00:00Z");
  std::unique_ptr<AppStore> store;
  int cyclesEnded = 0;
  bool wasSyncing = false;
  // Index into server.requests() where sent() begins; a test may move it forward to count one
  // cycle alone.
  std::size_t mark = 0;
};

// Builds the store without start(), which would write an account profile, and checks the whole
// request log, so a request from initialize() would fail it too.
TEST_F(SyncCycleTest, AGuestSyncSendsNothing) {
  store = std::make_unique<AppStore>(
      *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
  await(store->initialize());
  await(store->sync());
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(store->syncLabel(), QString("محفوظ على هذا الجهاز"));
}

TEST_F(SyncCycleTest, ACleanCycleRegistersSendsPullsAndReadsTheAccountExtras) {
  AppStore& s = start();
  // The first cycle: registration body and the order of the requests.
  const auto first = server.requests();
  std::vector<std::string> paths;
  for (const auto& request : first) paths.push_back(pathOf(request));
  EXPECT_THAT(paths, ElementsAre("/v1/devices/register", "/v1/sync", "/v1/me/ai-entitlement",
                                 "/v1/integrations"));
#ifdef Q_OS_WIN
  const std::string device = R"("name":"كمبيوتر Windows","platform":"windows")";
#else
  const std::string device = R"("name":"كمبيوتر Linux","platform":"linux")";
#endif
  // The body is compared as text, so the expected JSON is parsed and dumped to get the same
  // spacing.
  EXPECT_EQ(first[0].body,
            Json::parse(R"({"id":")" + s.deviceId() + R"(",)" + device + R"(,"capabilities":[]})")
                .dump());
  EXPECT_EQ(first[1].target, "/v1/sync?cursor=0");
  EXPECT_EQ(s.entitlement(), Json::parse(R"({"voice_enabled":true})"));
  // The 5 in the server's list comes out as an empty object, so the list keeps its length.
  EXPECT_EQ(s.connections(), Json::parse(R"([{"id":"c1","status":"active"},{}])"));
  EXPECT_EQ(s.syncLabel(), QString("المزامنة التلقائية مفعّلة"));

  queue("a");
  await(s.refresh());
  EXPECT_EQ(s.syncLabel(), QString("بانتظار المزامنة"));
  // Extras that fail keep their values and do not fail the cycle.
  script.route["/v1/integrations"] = {500, R"({"message":"x"})"};
  await(s.sync());
  EXPECT_THAT(commandTargets(), ElementsAre("a"));
  EXPECT_THAT(outbox(), IsEmpty());
  EXPECT_EQ(s.pendingCount(), 0);
  EXPECT_FALSE(s.lastError().has_value());
  // Still the two entries of the first cycle, although this cycle's request for them got a 500.
  EXPECT_EQ(s.connections().size(), 2u);
}

// Commands a, b, a, a, where a's are refused (or fail) as the case says.
TEST_F(SyncCycleTest, RefusedCommandsBlockTheirEntityAndOtherFailuresEndTheCycle) {
  struct Case {
    int status;
    bool conflict;  // recorded as a conflict, the rest still goes
    bool signIn;    // the cycle asks for a new sign-in
    const char* label;
  };
  const Case cases[] = {
      {409, true, false, "تغييرات تحتاج مراجعتك"},
      {400, true, false, "تغييرات تحتاج مراجعتك"},
      {403, true, false, "تغييرات تحتاج مراجعتك"},
      {404, true, false, "تغييرات تحتاج مراجعتك"},
      {422, true, false, "تغييرات تحتاج مراجعتك"},
      {500, false, false, "محفوظ محليًا • بانتظار الاتصال"},
      {401, false, true, "أعد تسجيل الدخول للمزامنة"},
  };
  // Each case gets a profile of its own, case0 to case6, so commands left queued by one case do
  // not show up in the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AppStore& s = start("cHJvZmlsZQ|case" + std::to_string(n++));
    {
      std::lock_guard lock(script.mutex);
      script.refused.clear();
      script.refused["a"] = {c.status,
                             R"({"message":"رفض الخادم","current":{"id":"a","revision":4}})"};
    }
    // The id of the first command for "a" is kept to check that the conflict names this one and
    // not a later edit.
    const std::string refused = queue("a", "create_task");
    queue("b", "create_task");
    queue("a");
    queue("a");
    await(s.sync());

    const auto left = outbox();
    if (c.conflict) {
      // Four commands were queued but two sent: the refusal holds back both later edits of "a",
      // while "b" still goes out.
      EXPECT_THAT(commandTargets(), ElementsAre("a", "b"));
      ASSERT_EQ(s.conflictList().size(), 1u);
      EXPECT_EQ(s.conflictList()[0].commandId, refused);
      EXPECT_EQ(s.conflictList()[0].message, "رفض الخادم");
      EXPECT_EQ(s.conflictList()[0].remote["revision"], 4);
      // The three commands of "a" stay, the refused one first with the server's message; "b" was
      // acknowledged and has left the outbox.
      ASSERT_EQ(left.size(), 3u);
      EXPECT_EQ(left[0].error, "رفض الخادم");
      EXPECT_FALSE(s.lastError().has_value());
      // The next cycle sends nothing of the blocked entity.
      await(s.sync());
      EXPECT_EQ(sent("/v1/commands").size(), 2u);
    } else {
      // The first failure stops the sending, so "b" is not tried either and all four commands stay
      // queued without a conflict.
      EXPECT_THAT(commandTargets(), ElementsAre("a"));
      EXPECT_THAT(s.conflictList(), IsEmpty());
      EXPECT_EQ(left.size(), 4u);
      EXPECT_EQ(s.lastError(), "رفض الخادم");
    }
    EXPECT_EQ(s.needsSignIn(), c.signIn);
    EXPECT_EQ(s.syncLabel(), QString(c.label));
    if (c.signIn) {
      // Counts requests on every path, so even a registration would show that a cycle had started.
      const auto before = sent().size();
      await(s.sync());  // no cycle starts until a new sign-in
      EXPECT_EQ(sent().size(), before);
    }
  }
}

TEST_F(SyncCycleTest, TransportFailuresAndUnreadableAcknowledgementsEndTheCycle) {
  AppStore& s = start();
  queue("a");
  // The connection closes without an answer.
  server.respond([](const RecordedRequest&) { return std::vector<AnswerStep>{}; });
  await(s.sync());
  EXPECT_EQ(s.lastError(), AppStore::kOffline);
  EXPECT_FALSE(s.needsSignIn());

  // An acknowledgement that does not echo the command keeps it queued.
  server.respond([](const RecordedRequest& request) {
    // Other paths get an empty object with status 200, so the cycle gets as far as the command.
    // Its acknowledgement has a status and a revision but no command_id.
    return std::vector<AnswerStep>{
        {{},
         ScriptedServer::json(200, pathOf(request) == "/v1/commands"
                                       ? R"({"status":"applied","revision":1})"
                                       : "{}")}};
  });
  await(s.sync());
  EXPECT_EQ(outbox().size(), 1u);
  ASSERT_TRUE(s.lastError().has_value());
  // An answer did arrive, so the error must differ from the one for a lost connection.
  EXPECT_NE(s.lastError(), AppStore::kOffline);
}

TEST_F(SyncCycleTest, TwoHundredCommandsPerCycle) {
  AppStore& s = start();
  // 250 commands against a limit of 200: the first cycle leaves 50 and the second sends them.
  for (int i = 0; i < 250; ++i) queue("t" + std::to_string(i), "create_task");
  await(s.sync());
  EXPECT_EQ(sent("/v1/commands").size(), 200u);
  EXPECT_EQ(outbox().size(), 50u);
  EXPECT_EQ(sent("/v1/sync").size(), 1u) << "the cycle goes on to the feed";
  await(s.sync());
  // The count runs over both cycles: 200 and then 50.
  EXPECT_EQ(sent("/v1/commands").size(), 250u);
  EXPECT_THAT(outbox(), IsEmpty());
}

TEST_F(SyncCycleTest, TheFeedIsReadFromTheStoredCursorAtMostAHundredPagesACycle) {
  AppStore& s = start();
  // Every form of "next_cursor" and "has_more", one page each.
  const std::vector<std::string> pages = {
      R"({"changes":[{"entity_type":"task","entity_id":"f1","revision":1,"cursor":5,
          "payload":{"id":"f1","title":"من الخادم"}}],"next_cursor":5,"has_more":true})",
      R"({"next_cursor":"12","has_more":true})",
      R"({"has_more":true})",
      R"({"next_cursor":20.7,"has_more":true})",
      R"({"next_cursor":"x","has_more":"true"})",
  };
  std::size_t page = 0;
  {
    std::lock_guard lock(script.mutex);
    // Hands out the pages in order whatever the cursor; at() throws if the store asks for a sixth.
    script.feed = [&](std::int64_t) { return Json::parse(pages.at(page++)); };
  }
  await(s.sync());
  std::vector<std::string> targets;
  for (const auto& request : sent("/v1/sync")) targets.push_back(request.target);
  // The number 5 and the string "12" are both taken; a missing cursor keeps 12, and 20.7 is cut to
  // 20. On the fifth page "x" keeps 20, and the string "true" does not count as true, so reading
  // stops.
  EXPECT_THAT(targets, ElementsAre("/v1/sync?cursor=0", "/v1/sync?cursor=5", "/v1/sync?cursor=12",
                                   "/v1/sync?cursor=12", "/v1/sync?cursor=20"));
  EXPECT_EQ(await(database->getMeta("cursor:" + s.activeProfile())), "20");
  ASSERT_EQ(s.tasks().size(), 1u);
  EXPECT_EQ(s.tasks()[0].title, "من الخادم");

  // A feed that never ends is read a hundred times, then the cycle goes on.
  {
    std::lock_guard lock(script.mutex);
    script.feed = [](std::int64_t cursor) {
      Json next = Json::object();
      next["changes"] = Json::array();
      // Moves one step per page, so the stored cursor shows how many pages were read.
      next["next_cursor"] = cursor + 1;
      next["has_more"] = true;
      return next;
    };
  }
  // Leaves out the five pages of the cycle before, so the count below is for this cycle alone.
  mark = server.requests().size();
  await(s.sync());
  EXPECT_EQ(sent("/v1/sync").size(), 100u);
  EXPECT_EQ(sent("/v1/integrations").size(), 1u);
  // The cycle resumed at the stored 20 and read a hundred pages of one step each.
  EXPECT_EQ(await(database->getMeta("cursor:" + s.activeProfile())), "120");
  EXPECT_FALSE(s.lastError().has_value());
}

TEST_F(SyncCycleTest, ReceiptsAreUploadedOnlyForTheKnownRevision) {
  AppStore& s = start();
  const std::string profile = s.activeProfile();
  const std::string fire = R"("fire_at":"2026-12-16T00:00:00.000Z")";
  // Three local reminders to match receipts against: r3 at revision 3, r0 still at 0, so without a
  // server revision, and "gone" deleted at revision 3.
  await(database->mutate(profile, "reminder",
                         Json::parse(R"({"id":"r3","title":"a","revision":3,)" + fire + "}")));
  await(database->mutate(profile, "reminder",
                         Json::parse(R"({"id":"r0","title":"b","revision":0,)" + fire + "}")));
  await(database->mutate(
      profile, "reminder",
      Json::parse(R"({"id":"gone","title":"c","revision":3,"deleted":true,)" + fire + "}")));
  // A 409 drops this one receipt from the acknowledgement but lets the others go on.
  script.receiptStatus["gone"] = 409;
  const auto receipt = [](Map fields) { return Value(std::move(fields)); };
  // Each receipt is named after its case. "old" is behind revision 3 and is acknowledged without
  // an upload. "ahead", "foreign", "unknown" and "presenting" are neither uploaded nor
  // acknowledged. "stale", "missed" and "snoozed" are uploaded. The keys vary on purpose:
  // reminderId, reminder_id and id all name the reminder.
  host.answerWith("getReminderReceipts",
                  List{receipt({{"receiptId", "old"},
                                {"reminderId", "r3"},
                                {"serverRevision", std::int64_t{2}},
                                {"state", "scheduled"}}),
                       receipt({{"receiptId", "ahead"},
                                {"reminder_id", "r3"},
                                {"serverRevision", std::int64_t{4}},
                                {"state", "fired"}}),
                       receipt({{"receiptId", "foreign"},
                                {"profileId", "other"},
                                {"reminderId", "r3"},
                                {"serverRevision", std::int64_t{3}},
                                {"state", "fired"}}),
                       receipt({{"receiptId", "unknown"},
                                {"reminderId", "r0"},
                                {"serverRevision", std::int64_t{0}},
                                {"state", "fired"}}),
                       receipt({{"receiptId", "presenting"},
                                {"reminderId", "r3"},
                                {"serverRevision", std::int64_t{3}},
                                {"state", "presenting"}}),
                       receipt({{"receiptId", "stale"},
                                {"reminderId", "gone"},
                                {"serverRevision", std::int64_t{3}},
                                {"state", "cancelled"}}),
                       receipt({{"receiptId", "missed"},
                                {"id", "r3"},
                                {"serverRevision", "3"},
                                {"status", "missed"}}),
                       receipt({{"receipt_id", "snoozed"},
                                {"profileId", Value(profile)},
                                {"reminderId", "r3"},
                                {"serverRevision", std::int64_t{3}},
                                {"state", "snoozed"},
                                {"timestamp", "2026-12-15T07:59:00.000Z"},
                                {"occurrence_id", "o1"},
                                {"commandId", "c1"},
                                {"actualState", "scheduled"},
                                {"snoozedUntilEpochMs", std::int64_t{1797379200000}}})});
  await(s.sync());

  std::vector<std::string> bodies;
  for (const auto& request : sent("/v1/device-receipts")) bodies.push_back(request.body);
  const std::string device = s.deviceId();
  // The uploads keep the host's order. "missed" has its revision as the string "3" and no
  // timestamp, so it goes out with revision 3, the store's clock and state "failed" with an error
  // code. For "snoozed", 1797379200000 milliseconds become 2026-12-16T00:00:00.000Z and
  // "scheduled" becomes "scheduled_local".
  EXPECT_THAT(
      bodies,
      ElementsAre(
          R"({"reminder_id":"gone","device_id":")" + device +
              R"(","revision":3,"state":"cancelled","timestamp":"2026-12-15T08:00:00.000Z"})",
          R"({"reminder_id":"r3","device_id":")" + device +
              R"(","revision":3,"state":"failed","timestamp":"2026-12-15T08:00:00.000Z","error_code":"missed_alarm"})",
          R"({"reminder_id":"r3","device_id":")" + device +
              R"(","revision":3,"state":"snoozed","timestamp":"2026-12-15T07:59:00.000Z","occurrence_id":"o1","command_id":"c1","actual_state":"scheduled_local","snoozed_until":"2026-12-16T00:00:00.000Z"})"));
  // One call carries all the ids, including "old", which was never uploaded; "stale" is missing
  // because its upload got the 409.
  const auto acks = host.callsOf("acknowledgeReminderReceipts");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].arguments, Value(Map{{"ids", List{"old", "missed", "snoozed"}}}));

  // Any other refusal fails the cycle and acknowledges nothing.
  host.clear();
  script.receiptStatus["r3"] = 500;
  await(s.sync());
  // Not even "old" is acknowledged, though it needs no upload: the acknowledgement comes only
  // after the uploads have gone through.
  EXPECT_THAT(host.callsOf("acknowledgeReminderReceipts"), IsEmpty());
  EXPECT_EQ(s.lastError(), "تغير المنبّه على الخادم.");
}

TEST_F(SyncCycleTest, ACycleThatLosesItsProfileEndsQuietlyAndCyclesNeverOverlap) {
  AppStore& s = start();
  queue("a");
  // Registration is the first request of a cycle, so this delay stops the cycle before it sends
  // the queued command.
  script.registerDelay = 300ms;
  // Kept without awaiting it, so the test can act while the cycle is still waiting for the server.
  auto running = s.sync();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.syncing(); }, 5000));
  EXPECT_EQ(s.syncLabel(), QString("جاري المزامنة…"));
  await(s.sync());  // returns at once while the first waits
  EXPECT_TRUE(s.syncing());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !sent("/v1/devices/register").empty(); }, 5000));
  // A single registration shows that the second sync() started no cycle of its own.
  EXPECT_EQ(sent("/v1/devices/register").size(), 1u);

  // Signing out on this device moves the stored profile and epoch on while
  // the cycle waits for the server.
  await(database->setManyMeta({{"active_profile", "guest"},
                               {"activation_epoch", std::to_string(s.activationEpoch() + 1)}}));
  // The cycle gets its delayed reply only now, after the stored profile and epoch have changed
  // under it.
  await(std::move(running));
  EXPECT_FALSE(s.syncing());
  EXPECT_FALSE(s.lastError().has_value());
  // The command was queued for the account that was signed out, so it must not be sent; it stays
  // in the outbox, and the early end is not reported as an error.
  EXPECT_THAT(sent("/v1/commands"), IsEmpty());
  EXPECT_EQ(outbox().size(), 1u);
}

}  // namespace
}  // namespace korvel::app
