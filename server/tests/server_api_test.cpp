// The sync server through its HTTP API on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backends.h"
#include "korvel/server/http_server.h"
#include "korvel/server/json_reader.h"
#include "korvel/server/postgres_storage.h"
#include "korvel/server/sqlite_storage.h"
#include "korvel/server/sync_service.h"
#include "postgres_cluster.h"
#include "test_support.h"

namespace korvel::server {
namespace {

// What one HTTP call gave back. A status of 0 with a null body stands for a request that got no
// answer, so a later check of the status fails too.
struct Answer {
  int status = 0;
  Json body;
};

struct Account {
  std::string id;
  std::string token;
};

// Starts a complete server for each test: a database of the backend under test, the service on top
// of it and the HTTP front on a free port, served by a thread of its own. Tests talk to it over
// real connections through call, post and get, and may also reach into service_ or storage_
// directly for things the API does not offer.
class ServerTest : public ::testing::TestWithParam<Backend> {
 protected:
  explicit ServerTest(ServiceOptions options = {})
      : database_(GetParam()),
        storage_(database_.open()),
        service_(*storage_, std::move(options)),
        http_(service_, std::nullopt) {
    // Port 0 lets the system choose a free port, which bind returns. The port must be known before
    // the thread starts serving, since the clients of the tests connect to port_.
    port_ = http_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { http_.run(); });
    try {
      http_.waitUntilReady();
    } catch (...) {
      // The destructor does not run for a constructor that throws, and destroying a std::thread
      // that is still joinable ends the process. So the server is stopped and its thread joined
      // here before the error goes on.
      http_.stop();
      thread_.join();
      throw;
    }
  }
  ~ServerTest() override {
    // run has to return before the join can, and the join must come before the members are
    // destroyed, because the thread uses http_ and, through it, the service and the storage.
    http_.stop();
    thread_.join();
  }

  // Sends one request on a client of its own and checks what holds for all answers of the API: the
  // body is JSON, the content type says so, and a status of 400 or more comes with a text
  // "message". Tests that need response headers, forms or a reused client build an httplib client
  // themselves, as Answer carries no headers.
  Answer call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token = {}, const std::string& contentType = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers{{"Accept", "application/json"}};
    // An empty token sends no Authorization header at all, which differs from sending an unknown
    // token; the tests of refusals use both.
    if (!token.empty()) {
      headers.emplace("Authorization", "Bearer " + token);
    }
    httplib::Result result =
        method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, contentType);
    if (!result) {
      ADD_FAILURE() << "no answer for " << method << " " << path;
      return {};
    }
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which the
    // next line reports with the text received.
    Answer answer{result->status, Json::parse(result->body, nullptr, false)};
    EXPECT_FALSE(answer.body.is_discarded()) << result->body;
    EXPECT_NE(result->get_header_value("Content-Type").find("application/json"), std::string::npos);
    if (answer.status >= 400) {
      EXPECT_TRUE(answer.body.contains("message") && answer.body["message"].is_string())
          << method << " " << path << ": " << result->body;
    }
    return answer;
  }
  Answer post(const std::string& path, const Json& body, const std::string& token = {}) {
    return call("POST", path, body.dump(), token);
  }
  Answer get(const std::string& path, const std::string& token) {
    return call("GET", path, {}, token);
  }

  // Registers through the API and keeps the id and the first token. The display name has spaces
  // around it, so each registration also passes through the trimming. A refused registration fails
  // the test here, before its missing fields are read.
  Account registerAccount(const std::string& email,
                          const std::string& password = "correct horse battery") {
    const Answer answer = post("/v1/auth/register", {{"email", email},
                                                     {"password", password},
                                                     {"display_name", " سارة "},
                                                     {"time_zone", "Asia/Riyadh"}});
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return Account{answer.body["user"]["id"], answer.body["access_token"]};
  }

  // Sends one command in the envelope the server expects and returns the answer unchecked, so that
  // callers can test refusals as well. The target is the entity's id and the revision the sender
  // last saw; creations leave it out, and then the envelope has no "target" key.
  Answer command(const Account& account, const std::string& commandId, const std::string& operation,
                 const Json& args,
                 const std::optional<std::pair<std::string, std::int64_t>>& target = {}) {
    Json envelope{
        {"schema_version", 1}, {"command_id", commandId}, {"operation", operation}, {"args", args}};
    if (target) {
      envelope["target"] = {{"entity_id", target->first}, {"base_revision", target->second}};
    }
    envelope["execution_mode"] = "execute";
    return post("/v1/commands", envelope, account.token);
  }

  // Every change of the account's feed, read page by page.
  std::vector<Json> wholeFeed(const Account& account) {
    std::vector<Json> changes;
    std::int64_t cursor = 0;
    // The bound ends the loop even if the server went on saying there is more. With 100 changes to
    // a page it allows 10,000 changes, far above what the tests here write.
    for (int page = 0; page < 100; ++page) {
      const Answer answer = get("/v1/sync?cursor=" + std::to_string(cursor), account.token);
      EXPECT_EQ(answer.status, 200);
      for (const Json& change : answer.body["changes"]) {
        changes.push_back(change);
      }
      // The next page starts from the cursor the server returned, not from a count of changes,
      // since cursors need not be consecutive numbers.
      cursor = answer.body["next_cursor"];
      if (!answer.body["has_more"].get<bool>()) {
        break;
      }
    }
    return changes;
  }

  // The order of these members is the order of construction: the storage comes from the database,
  // the service takes the storage and the HTTP server takes the service. Destruction runs the
  // other way round, so moving one would leave another with a dangling reference.
  Database database_;
  std::unique_ptr<Storage> storage_;
  SyncService service_;
  HttpServer http_;
  int port_ = 0;
  std::thread thread_;
};

// Covers the account's way in: what registration trims and refuses, where the length limits of
// passwords lie, how signing in answers, and what the database holds afterwards.
TEST_P(ServerTest, RegistersSignsInAndRefusesWrongCredentials) {
  const Answer registered = post("/v1/auth/register", {{"email", " Sara@Example.org "},
                                                       {"password", "correct horse battery"},
                                                       {"display_name", " سارة "},
                                                       {"time_zone", "Asia/Riyadh"}});
  ASSERT_EQ(registered.status, 200) << registered.body.dump();
  const Json& user = registered.body["user"];
  // Spaces around the address are trimmed but its letter case is kept as typed; case is ignored
  // only when addresses are compared, as the first refusal below shows.
  EXPECT_EQ(user["email"], "Sara@Example.org");
  EXPECT_EQ(user["display_name"], "سارة");
  EXPECT_EQ(user["time_zone"], "Asia/Riyadh");
  const std::string token = registered.body["access_token"];
  EXPECT_GE(token.size(), 40u);

  struct Refused {
    const char* name;
    Json body;
    int status;
  };
  // The first row clashes with the account above. The others use addresses nobody has registered,
  // so their 422 can come only from the fault they name. The 11-unit password is 22 bytes long in
  // UTF-8: a limit of 12 counted in bytes would let it through.
  const std::vector<Refused> refusals = {
      {"same e-mail in other letter case",
       {{"email", "sara@example.ORG"}, {"password", "another long password"}},
       409},
      {"11 units", {{"email", "b@example.org"}, {"password", "كلمةمرور١٢٣"}}, 422},
      {"257 units", {{"email", "b@example.org"}, {"password", std::string(257, 'p')}}, 422},
      {"not an e-mail", {{"email", "example.org"}, {"password", "long enough password"}}, 422},
      {"password not text", {{"email", "b@example.org"}, {"password", 123456789012345}}, 422},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const Answer answer = post("/v1/auth/register", refusal.body);
    EXPECT_EQ(answer.status, refusal.status) << answer.body.dump();
  }
  // 12 and 256 units are both accepted, counted in UTF-16 (an emoji is two).
  EXPECT_EQ(
      post("/v1/auth/register", {{"email", "c@example.org"}, {"password", "كلمةمرور١٢٣٤"}}).status,
      200);
  // U+1F600 lies outside the basic plane and takes two UTF-16 units, so 128 of them make exactly
  // 256 units, though they are 512 bytes. One more gives 258 units and is refused.
  std::string longest;
  for (int i = 0; i < 128; ++i) {
    longest += "\xF0\x9F\x98\x80";  // U+1F600
  }
  EXPECT_EQ(post("/v1/auth/register", {{"email", "d@example.org"}, {"password", longest}}).status,
            200);
  EXPECT_EQ(post("/v1/auth/register",
                 {{"email", "e@example.org"}, {"password", longest + "\xF0\x9F\x98\x80"}})
                .status,
            422);

  // The address is sent in lower case while the account was registered with capitals; it must
  // still find the same user, and the sign-in gets a token of its own beside the first one.
  const Answer signedIn = post(
      "/v1/auth/login", {{"email", "sara@example.org"}, {"password", "correct horse battery"}});
  ASSERT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.body["user"]["id"], user["id"]);
  EXPECT_NE(signedIn.body["access_token"], token);

  // A wrong password and an address without an account are both answered 401, so the status does
  // not tell which of the two was wrong.
  const Answer wrong =
      post("/v1/auth/login", {{"email", "sara@example.org"}, {"password", "wrong horse battery"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["message"], "البريد الإلكتروني أو كلمة المرور غير صحيحة.");
  EXPECT_EQ(post("/v1/auth/login", {{"email", "nobody@example.org"}, {"password", "correct horse"}})
                .status,
            401);

  // Both tokens work; none is stored in the clear, passwords only as argon2id.
  EXPECT_EQ(get("/v1/integrations", token).status, 200);
  EXPECT_EQ(get("/v1/integrations", signedIn.body["access_token"]).status, 200);
  // The token hashes and the password hashes are read straight from the tables and joined into one
  // text, so that a single search per secret covers both columns.
  const std::string stored = database_.column("SELECT hash FROM tokens") +
                             database_.column("SELECT password_hash FROM users");
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("correct horse battery"), std::string::npos);
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

// The limit on failed sign-ins as a client sees it over HTTP. The waiting times behind it are
// tested further down with a clock moved by hand.
TEST_P(ServerTest, TooManyFailedSignInsAreAnswered429WithRetryAfter) {
  registerAccount("a@example.org");
  // A client used directly, because the helper drops the headers and the test needs Retry-After.
  httplib::Client client("127.0.0.1", port_);
  const std::string wrong =
      Json{{"email", "a@example.org"}, {"password", "wrong password!"}}.dump();
  for (int i = 0; i < 5; ++i) {
    const auto refused = client.Post("/v1/auth/login", wrong, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  // The sixth attempt carries the right password on purpose: a 429 here shows that the limit is
  // applied before the password counts for anything.
  const auto limited =
      client.Post("/v1/auth/login",
                  Json{{"email", "a@example.org"}, {"password", "correct horse battery"}}.dump(),
                  "application/json");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "1");
  EXPECT_EQ(Json::parse(limited->body)["message"], "محاولات كثيرة. انتظر قليلًا ثم حاول مرة أخرى.");
}

// Checks the refusal itself first, then that it comes before other checks: each faulty request is
// told about its token and learns of its other fault only with a good one.
TEST_P(ServerTest, MissingOrUnknownTokensAreRefusedWith401) {
  registerAccount("a@example.org");
  for (const char* path : {"/v1/integrations", "/v1/sync?cursor=0", "/v1/me/ai-entitlement"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path, "").status, 401);
    const Answer answer = get(path, "not-a-token");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body["message"], "انتهت جلسة الدخول. سجّل الدخول من جديد.");
  }
  EXPECT_EQ(post("/v1/commands", Json::object()).status, 401);

  // Whatever else is wrong with a request, a missing or unknown token is
  // what it is told first; with a good token the other fault shows.
  const Account account = registerAccount("b@example.org");
  const Json unknownOperation{
      {"schema_version", 1}, {"command_id", "c1"}, {"operation", "x"}, {"args", Json::object()}};
  const Json goodCommand{{"schema_version", 1},
                         {"command_id", "c1"},
                         {"operation", "create_task"},
                         {"args", {{"id", "t1"}, {"title", "x"}}}};
  struct Case {
    const char* name;
    std::function<Answer(const std::string& token)> send;
    // The status the same faulty request gets once its token is valid. It proves that the request
    // really has a second fault, which the 401 had hidden.
    int withGoodToken;
  };
  const std::vector<Case> cases{
      {"bad cursor", [&](const std::string& t) { return get("/v1/sync?cursor=-1", t); }, 400},
      {"unreadable body",
       [&](const std::string& t) { return call("POST", "/v1/commands", "{", t); }, 400},
      {"unknown operation",
       [&](const std::string& t) { return post("/v1/commands", unknownOperation, t); }, 422},
      {"bad title",
       [&](const std::string& t) {
         // The command is copied and its title blanked, so that the title is the one fault in an
         // otherwise good creation.
         Json bad = goodCommand;
         bad["args"]["title"] = " ";
         return post("/v1/commands", bad, t);
       },
       422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send("").status, 401);
    EXPECT_EQ(c.send("not-a-token").status, 401);
    EXPECT_EQ(c.send(account.token).status, c.withGoodToken);
  }
  // The refused requests, with and without a good token, left no change behind in the account's
  // feed.
  EXPECT_TRUE(wholeFeed(account).empty());
}

// Three tokens are in play: two of the account, from registering and from signing in, and one of
// another account. The change must end the first two, leave the third alone and hand out a new
// one.
TEST_P(ServerTest, PasswordChangeReplacesEveryTokenOfTheAccount) {
  const Account first = registerAccount("a@example.org", "first long password");
  const std::string second =
      post("/v1/auth/login", {{"email", "a@example.org"}, {"password", "first long password"}})
          .body["access_token"];
  const Account other = registerAccount("b@example.org");

  // A wrong current password is answered 403 and not 401, so a client can tell it from a session
  // that has ended.
  EXPECT_EQ(post("/v1/auth/change-password",
                 {{"current_password", "not the password"}, {"new_password", "second long pw!"}},
                 first.token)
                .status,
            403);
  // The current password is right here; the refusal is for the new one, whose five characters are
  // below the limit of 12.
  EXPECT_EQ(
      post("/v1/auth/change-password",
           {{"current_password", "first long password"}, {"new_password", "short"}}, first.token)
          .status,
      422);
  // Refusals changed nothing.
  EXPECT_EQ(get("/v1/integrations", first.token).status, 200);

  const Answer changed =
      post("/v1/auth/change-password",
           {{"current_password", "first long password"}, {"new_password", "second long pw!"}},
           first.token);
  ASSERT_EQ(changed.status, 200);
  // The change also ends the token it was asked with, so the answer has to carry the replacement;
  // without it the device that changed the password would be signed out.
  const std::string replacement = changed.body["access_token"];
  EXPECT_EQ(get("/v1/integrations", replacement).status, 200);
  EXPECT_EQ(get("/v1/integrations", first.token).status, 401);
  EXPECT_EQ(get("/v1/integrations", second).status, 401);
  EXPECT_EQ(get("/v1/integrations", other.token).status, 200);
  // Commands and feed pages, which check their token with their own
  // reads, refuse the old tokens at once too, and nothing is applied.
  EXPECT_EQ(command(first, "c1", "create_task", {{"id", "t1"}, {"title", "x"}}).status, 401);
  EXPECT_EQ(get("/v1/sync?cursor=0", second).status, 401);
  // The feed is read with the replacement, as the old token no longer opens it. It is empty, so
  // the refused creation left nothing.
  EXPECT_TRUE(wholeFeed(Account{first.id, replacement}).empty());
  EXPECT_EQ(
      post("/v1/auth/login", {{"email", "a@example.org"}, {"password", "first long password"}})
          .status,
      401);
  EXPECT_EQ(
      post("/v1/auth/login", {{"email", "a@example.org"}, {"password", "second long pw!"}}).status,
      200);
}

// Takes one task through eight commands and one reminder through three. Each command names the
// revision the one before it produced, so a revision that is skipped or not raised breaks the
// chain at once.
TEST_P(ServerTest, EveryOperationRaisesTheRevisionAndAnswersTheCopy) {
  const Account account = registerAccount("a@example.org");
  // Checks the fields that each applied command answers with, whatever its operation. The copy of
  // the task or reminder is checked separately after the call.
  const auto expectApplied = [](const Answer& answer, const std::string& commandId,
                                const std::string& entityId, std::int64_t revision) {
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["command_id"], commandId);
    EXPECT_EQ(answer.body["entity_id"], entityId);
    EXPECT_EQ(answer.body["revision"], revision);
    EXPECT_EQ(answer.body["status"], "applied");
  };

  Answer a = command(account, "c1", "create_task",
                     {{"id", "t1"},
                      {"title", "اشتر الخبز"},
                      {"notes", ""},
                      {"due_at", "2027-01-02T10:00:00+03:00"},
                      {"time_zone", "Asia/Aden"}});
  expectApplied(a, "c1", "t1", 1);
  Json task = a.body["task"];
  // Times are answered in UTC with milliseconds: 10:00 at +03:00 comes back as 07:00 Z, while the
  // named time zone is kept in a field of its own.
  EXPECT_EQ(task["due_at"], "2027-01-02T07:00:00.000Z");
  EXPECT_EQ(task["status"], "open");
  EXPECT_EQ(task["revision"], 1);
  EXPECT_EQ(task["deleted"], false);

  // A null clears a field: the due time goes away and a due date without a time takes its place in
  // the same command.
  a = command(account, "c2", "update_task",
              {{"title", "اشتر الخبز والحليب"},
               {"notes", "من المخبز"},
               {"due_at", nullptr},
               {"due_date", "2027-01-03"},
               {"time_zone", "Asia/Riyadh"}},
              std::pair{"t1", 1});
  expectApplied(a, "c2", "t1", 2);
  EXPECT_EQ(a.body["task"]["title"], "اشتر الخبز والحليب");
  EXPECT_EQ(a.body["task"]["notes"], "من المخبز");
  EXPECT_EQ(a.body["task"]["due_at"], nullptr);
  EXPECT_EQ(a.body["task"]["due_date"], "2027-01-03");
  EXPECT_EQ(a.body["task"]["time_zone"], "Asia/Riyadh");

  a = command(account, "c3", "upsert_subtask",
              {{"subtask_id", "s1"}, {"title", "خطوة"}, {"completed", false}, {"position", 0}},
              std::pair{"t1", 2});
  expectApplied(a, "c3", "t1", 3);
  // s0 is added after s1 and with the same position 0. The next command moves s1 to position 1,
  // which settles the order the checks below expect.
  a = command(account, "c4", "upsert_subtask",
              {{"subtask_id", "s0"}, {"title", "قبلها"}, {"completed", true}, {"position", 0}},
              std::pair{"t1", 3});
  expectApplied(a, "c4", "t1", 4);
  a = command(account, "c5", "upsert_subtask",
              {{"subtask_id", "s1"}, {"title", "خطوة أولى"}, {"completed", true}, {"position", 1}},
              std::pair{"t1", 4});
  expectApplied(a, "c5", "t1", 5);
  // Steps are listed by position and not by when they were added, so s0 stands first although it
  // came second.
  const Json& steps = a.body["task"]["subtasks"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["id"], "s0");
  EXPECT_EQ(steps[1]["id"], "s1");
  EXPECT_EQ(steps[1]["title"], "خطوة أولى");
  EXPECT_EQ(steps[1]["completed"], true);
  // A step counts its own revisions: s1 was written by c3 and c5 and is at 2, while the task,
  // raised by each of its commands, is at 5.
  EXPECT_EQ(steps[1]["revision"], 2);

  a = command(account, "c6", "complete_task", {{"confirm_open_subtasks", true}},
              std::pair{"t1", 5});
  expectApplied(a, "c6", "t1", 6);
  EXPECT_EQ(a.body["task"]["status"], "completed");
  a = command(account, "c7", "reopen_task", Json::object(), std::pair{"t1", 6});
  expectApplied(a, "c7", "t1", 7);
  EXPECT_EQ(a.body["task"]["status"], "open");
  a = command(account, "c8", "delete_task", Json::object(), std::pair{"t1", 7});
  expectApplied(a, "c8", "t1", 8);
  EXPECT_EQ(a.body["task"]["deleted"], true);
  // A deleted task takes no further commands; the refusal shows it.
  a = command(account, "c9", "reopen_task", Json::object(), std::pair{"t1", 8});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["current"]["deleted"], true);

  a = command(account, "r1", "create_reminder",
              {{"id", "m1"},
               {"title", "موعد الطبيب"},
               {"task_id", nullptr},
               {"fire_at", "2027-02-01T06:30:00.000Z"},
               {"time_zone", "Asia/Aden"},
               {"device_id", nullptr}});
  expectApplied(a, "r1", "m1", 1);
  EXPECT_EQ(a.body["reminder"]["enabled"], true);
  EXPECT_EQ(a.body["reminder"]["delivery_state"], "pending");
  a = command(account, "r2", "update_reminder",
              {{"title", "موعد الطبيب غدًا"},
               {"fire_at", "2027-02-02T06:30:00.000Z"},
               {"enabled", true},
               {"time_zone", "Asia/Aden"}},
              std::pair{"m1", 1});
  expectApplied(a, "r2", "m1", 2);
  EXPECT_EQ(a.body["reminder"]["fire_at"], "2027-02-02T06:30:00.000Z");
  a = command(account, "r3", "cancel_reminder", Json::object(), std::pair{"m1", 2});
  expectApplied(a, "r3", "m1", 3);
  // Cancelling switches the reminder off and raises its revision, but the answer still holds a
  // full copy, so devices can take it like any other change.
  EXPECT_EQ(a.body["reminder"]["enabled"], false);

  // The feed holds every applied change in order, with the same copies.
  const auto feed = wholeFeed(account);
  // Eight changes of the task and three of the reminder make 11. The refused c9 added none.
  ASSERT_EQ(feed.size(), 11u);
  EXPECT_EQ(feed.back()["entity_type"], "reminder");
  EXPECT_EQ(feed.back()["revision"], 3);
  EXPECT_EQ(feed.back()["payload"], a.body["reminder"]);
  // Index 7 is the eighth change of the task, the one made by c8, so the deletion travels in the
  // feed as a change like the others.
  EXPECT_EQ(feed[7]["deleted"], true);
}

// Shows the three ways a command can leave the data as it was: it was already applied, it names an
// old revision, or it is invalid.
TEST_P(ServerTest, ReplaysStaleRevisionsAndInvalidCommandsChangeNothing) {
  const Account account = registerAccount("a@example.org");
  const Answer created = command(account, "c1", "create_task", {{"id", "t1"}, {"title", "أ"}});
  ASSERT_EQ(created.status, 200);
  const Answer updated =
      command(account, "c2", "update_task", {{"title", "ب"}}, std::pair{"t1", 1});
  ASSERT_EQ(updated.status, 200);

  // A replay answers what the first delivery produced, even though the task
  // has moved on since.
  const Answer replay = command(account, "c1", "create_task", {{"id", "t1"}, {"title", "أ"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body["status"], "duplicate");
  EXPECT_EQ(replay.body["revision"], 1);
  EXPECT_EQ(replay.body["task"], created.body["task"]);
  // The command id is what is answered, whatever the replay carries.
  const Answer altered = command(account, "c1", "create_task", {{"id", "t1"}, {"title", " "}});
  EXPECT_EQ(altered.status, 200);
  EXPECT_EQ(altered.body["status"], "duplicate");

  // Two changes so far, from c1 and c2. The count is taken after the replays, and the last line of
  // the test compares against it.
  const std::size_t before = wholeFeed(account).size();
  // The task is at revision 2, so a command based on 1 is refused with 409. The refusal carries
  // the current copy, from which the sender can go on without another request.
  const Answer stale = command(account, "c3", "update_task", {{"title", "ج"}}, std::pair{"t1", 1});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["current"], updated.body["task"]);

  struct Refused {
    const char* name;
    Json envelope;
    int status;
  };
  // Builds the same envelope as command does but returns it unsent, so that the cases can damage
  // it. Its target is fixed to t1, the task made above.
  const auto envelope = [](const std::string& id, const std::string& operation, const Json& args,
                           std::int64_t base) {
    return Json{{"schema_version", 1},
                {"command_id", id},
                {"operation", operation},
                {"args", args},
                {"target", {{"entity_id", "t1"}, {"base_revision", base}}},
                {"execution_mode", "execute"}};
  };
  // Each of these starts as a valid update or completion at base revision 2, the current one, and
  // then gets a single fault. A wrong base would bring a 409 and hide the fault that is meant.
  Json noTarget = envelope("c10", "update_task", {{"title", "x"}}, 2);
  noTarget.erase("target");
  Json otherVersion = envelope("c11", "update_task", {{"title", "x"}}, 2);
  otherVersion["schema_version"] = 2;
  Json unknownEntity = envelope("c12", "update_task", {{"title", "x"}}, 2);
  unknownEntity["target"]["entity_id"] = "nope";
  Json textBase = envelope("c13", "complete_task", Json::object(), 2);
  textBase["target"]["base_revision"] = "2";
  // The command ids all differ, so no case can be answered as the replay of another. Faults of
  // form are 422, an unknown entity is 404 and an id already taken is 409.
  const std::vector<Refused> refusals = {
      {"unknown operation", envelope("c4", "rename_task", {{"title", "x"}}, 2), 422},
      {"title not text", envelope("c5", "update_task", {{"title", 5}}, 2), 422},
      {"blank title", envelope("c6", "update_task", {{"title", "   "}}, 2), 422},
      {"title over 256 units", envelope("c7", "update_task", {{"title", std::string(257, 'x')}}, 2),
       422},
      {"unreadable due time",
       envelope("c8", "update_task", {{"title", "x"}, {"due_at", "soon"}}, 2), 422},
      {"negative position",
       envelope("c9", "upsert_subtask", {{"subtask_id", "s"}, {"title", "x"}, {"position", -1}}, 2),
       422},
      {"no target", noTarget, 422},
      {"schema version 2", otherVersion, 422},
      {"unknown entity", unknownEntity, 404},
      {"base revision not a number", textBase, 422},
      {"create over an existing id",
       {{"schema_version", 1},
        {"command_id", "c14"},
        {"operation", "create_task"},
        {"args", {{"id", "t1"}, {"title", "x"}}}},
       409},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const Answer answer = post("/v1/commands", refusal.envelope, account.token);
    EXPECT_EQ(answer.status, refusal.status) << answer.body.dump();
  }
  // A refused command is not remembered: sent again once valid, it applies.
  const Answer fixed = command(account, "c5", "update_task", {{"title", "د"}}, std::pair{"t1", 2});
  EXPECT_EQ(fixed.status, 200);
  // The revision goes from 2 to 3 and the feed grows by one, so none of the refused commands had
  // counted.
  EXPECT_EQ(fixed.body["revision"], 3);
  EXPECT_EQ(wholeFeed(account).size(), before + 1);
}

// Writes more changes than two pages hold and walks through them as a client does, then checks
// what happens at the end of the feed and with cursors that cannot be read.
TEST_P(ServerTest, FeedIsPagedByAGrowingCursorPerAccount) {
  const Account account = registerAccount("a@example.org");
  const Account other = registerAccount("b@example.org");
  // The other account's change comes first and uses an id that this account will use too. Were
  // feeds or ids shared between accounts, the creation of t0 below would be refused or the page
  // sizes would be off.
  ASSERT_EQ(command(other, "x1", "create_task", {{"id", "t0"}, {"title", "غيري"}}).status, 200);
  // 230 changes make two full pages of 100 and a last one of 30, so both a page that is cut off
  // and one that ends by itself are seen.
  for (int i = 0; i < 230; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_EQ(command(account, "c" + std::to_string(i), "create_task", {{"id", id}, {"title", id}})
                  .status,
              200);
  }
  std::int64_t cursor = 0;
  std::vector<std::size_t> pageSizes;
  std::int64_t lastSeen = 0;
  std::vector<std::string> ids;
  for (bool more = true; more;) {
    const Answer page = get("/v1/sync?cursor=" + std::to_string(cursor), account.token);
    ASSERT_EQ(page.status, 200);
    pageSizes.push_back(page.body["changes"].size());
    for (const Json& change : page.body["changes"]) {
      // lastSeen is kept across pages, so this also catches a change repeated at the start of the
      // next page.
      EXPECT_GT(change["cursor"].get<std::int64_t>(), lastSeen);
      lastSeen = change["cursor"];
      ids.push_back(change["entity_id"]);
    }
    // The cursor to continue from is that of the last change on the page. A client that stores it
    // after applying the page neither misses nor repeats a change.
    EXPECT_EQ(page.body["next_cursor"], lastSeen);
    cursor = page.body["next_cursor"];
    more = page.body["has_more"];
  }
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{100, 100, 30}));
  EXPECT_EQ(ids.front(), "t0");
  EXPECT_EQ(ids.back(), "t229");

  // Past the end: nothing, and the cursor stays where it is.
  const Answer end = get("/v1/sync?cursor=" + std::to_string(cursor), account.token);
  EXPECT_TRUE(end.body["changes"].empty());
  // A client that polls while nothing is new keeps its place; a cursor that fell back to 0 would
  // make it read the whole feed again.
  EXPECT_EQ(end.body["next_cursor"], cursor);
  EXPECT_EQ(end.body["has_more"], false);
  // A later change gets a cursor above everything handed out.
  ASSERT_EQ(command(account, "late", "create_task", {{"id", "late"}, {"title", "x"}}).status, 200);
  const Answer later = get("/v1/sync?cursor=" + std::to_string(cursor), account.token);
  ASSERT_EQ(later.body["changes"].size(), 1u);
  EXPECT_GT(later.body["changes"][0]["cursor"].get<std::int64_t>(), cursor);

  EXPECT_EQ(wholeFeed(other).size(), 1u);
  // A negative number, a word, a fraction and an empty value are each refused with 400 and not
  // read as 0, which would quietly restart the feed.
  for (const char* bad : {"-1", "abc", "1.5", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/v1/sync?cursor=") + bad, account.token).status, 400);
  }
}

// A receipt is a device's report on a reminder. It must reach the other devices through the feed,
// yet leave the reminder's revision alone, or commands based on the revision they know would be
// refused as stale.
TEST_P(ServerTest, ReceiptsShowInTheDeliveryStateWithoutANewRevision) {
  const Account account = registerAccount("a@example.org");
  ASSERT_EQ(command(account, "r1", "create_reminder",
                    {{"id", "m1"}, {"title", "منبه"}, {"fire_at", "2027-02-01T06:30:00.000Z"}})
                .status,
            200);
  // The update brings the reminder to revision 2, so that a receipt for revision 1 below is one
  // for an older state.
  ASSERT_EQ(command(account, "r2", "update_reminder",
                    {{"title", "منبه"}, {"fire_at", "2027-02-01T07:30:00.000Z"}, {"enabled", true}},
                    std::pair{"m1", 1})
                .status,
            200);
  const Json receipt{{"reminder_id", "m1"},
                     {"device_id", "dev-1"},
                     {"revision", 2},
                     {"state", "snoozed"},
                     {"timestamp", "2027-02-01T07:30:05.000Z"},
                     {"occurrence_id", "o1"},
                     {"snoozed_until", "2027-02-01T07:40:05.000Z"}};
  // Unknown device first: the device registers at the start of each cycle.
  EXPECT_EQ(post("/v1/device-receipts", receipt, account.token).status, 422);
  const Answer device = post("/v1/devices/register",
                             {{"id", "dev-1"},
                              {"name", "كمبيوتر Windows"},
                              {"platform", "windows"},
                              {"capabilities", Json::array()}},
                             account.token);
  ASSERT_EQ(device.status, 200) << device.body.dump();

  const auto before = wholeFeed(account);
  // A receipt for an outdated revision is refused with 409 and shown the current reminder, since
  // it reports on a time that no longer applies.
  Json stale = receipt;
  stale["revision"] = 1;
  const Answer refused = post("/v1/device-receipts", stale, account.token);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["current"]["revision"], 2);
  Json unknown = receipt;
  unknown["reminder_id"] = "m2";
  EXPECT_EQ(post("/v1/device-receipts", unknown, account.token).status, 404);
  Json badState = receipt;
  badState["state"] = "scheduled";
  EXPECT_EQ(post("/v1/device-receipts", badState, account.token).status, 422);
  // The receipts refused so far, for revision, reminder and state, put nothing in the feed.
  EXPECT_EQ(wholeFeed(account).size(), before.size());

  const Answer accepted = post("/v1/device-receipts", receipt, account.token);
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  const auto after = wholeFeed(account);
  // One new entry with a higher cursor but still at revision 2. A reader that skipped changes
  // whose revision it already has would miss the delivery state.
  ASSERT_EQ(after.size(), before.size() + 1);
  const Json& change = after.back();
  EXPECT_EQ(change["revision"], 2);
  EXPECT_GT(change["cursor"].get<std::int64_t>(), before.back()["cursor"].get<std::int64_t>());
  EXPECT_EQ(change["payload"]["delivery_state"], "snoozed");
  EXPECT_EQ(change["payload"]["snoozed_until"], "2027-02-01T07:40:05.000Z");
  EXPECT_EQ(change["payload"]["revision"], 2);

  // The same receipt again changes nothing visible; commands still expect
  // revision 2.
  EXPECT_EQ(post("/v1/device-receipts", receipt, account.token).status, 200);
  // A receipt sent twice is accepted twice, so a device may repeat one whose answer it lost, but
  // the state it leads to is the same and the feed stays as it was.
  EXPECT_EQ(wholeFeed(account).size(), after.size());
  // The cancellation names revision 2 and is accepted, which proves that the receipt did not raise
  // it. The new revision starts with the delivery state back at "pending".
  const Answer cancel =
      command(account, "r3", "cancel_reminder", Json::object(), std::pair{"m1", 2});
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body["reminder"]["delivery_state"], "pending");
  // Read from the storage directly. Both accepted deliveries of the receipt are kept, and the
  // refused ones are not among them.
  EXPECT_EQ(storage_->receiptsOf(account.id, "m1").size(), 2u);
}

// Two accounts each have one connection to an outside client, and each may see and revoke just its
// own.
TEST_P(ServerTest, IntegrationsAreListedPerAccountAndRevocable) {
  const Account account = registerAccount("a@example.org");
  const Account other = registerAccount("b@example.org");
  // The connections are made through the service object, and the HTTP calls below then see them,
  // because the server in this test runs on that same object.
  const std::string id = service_.addIntegration(account.id, "ChatGPT");
  const std::string otherId = service_.addIntegration(other.id, "ChatGPT");

  Answer listed = get("/v1/integrations", account.token);
  ASSERT_EQ(listed.body["connections"].size(), 1u);
  EXPECT_EQ(listed.body["connections"][0]["id"], id);
  EXPECT_EQ(listed.body["connections"][0]["client_name"], "ChatGPT");
  EXPECT_EQ(listed.body["connections"][0]["status"], "active");

  // The connection of another account is answered 404, as is an id that does not exist, so the
  // answer does not reveal that the id belongs to someone.
  EXPECT_EQ(post("/v1/integrations/" + otherId + "/revoke", Json::object(), account.token).status,
            404);
  EXPECT_EQ(post("/v1/integrations/nope/revoke", Json::object(), account.token).status, 404);
  // Sent with an empty body, unlike the calls above: revoking needs nothing but the path, and an
  // empty body must not be refused as unreadable JSON.
  const Answer revoked = call("POST", "/v1/integrations/" + id + "/revoke", "", account.token);
  EXPECT_EQ(revoked.status, 200);
  listed = get("/v1/integrations", account.token);
  // A revoked connection stays in the list with its new status and does not vanish from it.
  EXPECT_EQ(listed.body["connections"][0]["status"], "revoked");
  EXPECT_EQ(get("/v1/integrations", other.token).body["connections"][0]["status"], "active");
}

// The fixture is built with default options, in which neither an interpreter nor the built-in
// reader is set. The entitlement must say so, and a draft that is otherwise complete must be
// refused with 403.
TEST_P(ServerTest, VoiceIsOffUnlessTheOperatorEnablesIt) {
  const Account account = registerAccount("a@example.org");
  const Answer entitlement = get("/v1/me/ai-entitlement", account.token);
  EXPECT_EQ(entitlement.status, 200);
  EXPECT_EQ(entitlement.body["voice_enabled"], false);
  EXPECT_EQ(entitlement.body["configured"], false);
  EXPECT_EQ(entitlement.body["remaining_microusd"], 0);
  const Answer draft = post("/v1/ai/voice-drafts",
                            {{"request_id", "r"},
                             {"text", "ذكرني غدًا"},
                             {"time_zone", "Asia/Aden"},
                             {"captured_at", "2027-01-01T00:00:00.000Z"},
                             {"consent", true}},
                            account.token);
  EXPECT_EQ(draft.status, 403);
  EXPECT_EQ(draft.body["message"], "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.");
}

// Sends one faulty request after another to the same server. The helper checks in passing that
// each refusal is JSON with a message; the test adds the exact status and that nothing was stored.
TEST_P(ServerTest, BadInputGetsAClear4xxAndChangesNothing) {
  const Account account = registerAccount("a@example.org");
  ASSERT_EQ(command(account, "c1", "create_task", {{"id", "t1"}, {"title", "أ"}}).status, 200);
  const auto before = wholeFeed(account);

  struct Bad {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  // The statuses follow one scheme: 400 for a body that cannot be read as JSON, which includes
  // nesting that is too deep, 422 for JSON of the wrong shape, 413 for size, and 404 or 405 for
  // the route. The two large bodies lie on either side of the transport's own limit, and both must
  // end in a proper 413.
  const std::vector<Bad> cases = {
      {"malformed JSON", "POST", "/v1/commands", "{\"schema_version\":1,", 400},
      {"invalid UTF-8", "POST", "/v1/commands", "{\"command_id\":\"\xC3\x28\"}", 400},
      {"a list", "POST", "/v1/commands", "[1,2,3]", 422},
      {"wrong types", "POST", "/v1/commands",
       R"({"schema_version":"1","command_id":7,"operation":"create_task","args":[]})", 422},
      {"args not an object", "POST", "/v1/commands",
       R"({"schema_version":1,"command_id":"c9","operation":"create_task","args":"x"})", 422},
      {"huge body", "POST", "/v1/commands", std::string(2 * 1024 * 1024, ' '), 413},
      {"over the transport limit", "POST", "/v1/commands", std::string(7 * 1024 * 1024, ' '), 413},
      {"deeply nested", "POST", "/v1/commands", std::string(100000, '[') + std::string(100000, ']'),
       400},
      {"unknown path", "GET", "/v1/nothing", "", 404},
      {"wrong method", "GET", "/v1/commands", "", 405},
      {"device without id", "POST", "/v1/devices/register", R"({"name":"x"})", 422},
      {"receipt revision as text", "POST", "/v1/device-receipts",
       R"({"reminder_id":"m","device_id":"d","revision":"2","state":"fired","timestamp":"t"})",
       422},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    const Answer answer = call(bad.method, bad.path, bad.body, account.token);
    EXPECT_EQ(answer.status, bad.status) << answer.body.dump();
  }
  // Compares the whole feeds and not just their sizes, so a change to the existing task would show
  // as well.
  EXPECT_EQ(wholeFeed(account), before);
  EXPECT_EQ(get("/v1/integrations", account.token).status, 200);
}

// An interpretation program that keeps what it was given beside itself and
// answers a fixed draft; "fail" in the text makes it fail.
constexpr const char* kInterpreter = R"sh(#!/bin/sh
input=$(cat)
printf '%s' "$input" > "$0.input"
audio=$(printf '%s' "$input" | sed -n 's/.*"audio_path":"\([^"]*\)".*/\1/p')
if [ -n "$audio" ]; then cp "$audio" "$0.audio"; fi
case "$input" in *fail*) exit 3;; esac
case "$input" in *hold*)
  touch "$0.holding"
  i=0; while [ ! -e "$0.release" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done;;
esac
printf '{"draft":{"title":"اشتر الخبز","intent":"create_task","needs_clarification":false}}'
)sh";

// A server whose interpreter is the shell script above. The script leaves its input, the recording
// and a sign that it is holding in files named after itself, and that is how the tests see what
// the server gave it. Its waiting loop gives up after 1000 rounds of 0.01 seconds, so a test that
// fails to release it does not hang for good.
class VoiceServerTest : public ServerTest {
 protected:
  // Static, because the result is passed to the base constructor, before any member of this class
  // exists.
  static ServiceOptions voiceOptions() {
    ServiceOptions options;
    options.voice.interpreter = interpreterPath().string();
    // 25,000 pays for two drafts at 10,000 each and leaves 5,000, which is not enough for a third.
    // The tests rely on exactly this remainder.
    options.voice.allowanceMicrousd = 25'000;
    options.voice.requestCostMicrousd = 10'000;
    options.voice.timeLimit = std::chrono::seconds(10);
    return options;
  }
  // The process id in the name keeps test programs that run at the same time apart. Tests within
  // one process share the path, so the destructor has to clear away all that a test left there.
  static std::filesystem::path interpreterPath() {
    return std::filesystem::temp_directory_path() /
           ("korvel-interpreter-" + std::to_string(::getpid()) + ".sh");
  }
  // The server is already running when the script is written. That is early enough, as no draft is
  // asked for before the body of a test starts.
  VoiceServerTest() : ServerTest(voiceOptions()) {
    std::FILE* script = std::fopen(interpreterPath().c_str(), "w");
    std::fputs(kInterpreter, script);
    std::fclose(script);
    // A file made by fopen has no execute permission, and the server could not start the script
    // without it.
    std::filesystem::permissions(interpreterPath(), std::filesystem::perms::owner_all);
  }
  ~VoiceServerTest() override {
    // The empty suffix is the script itself; the others are the files it writes and the release
    // signal. Some tests leave only a few of them, and remove does not treat a missing file as an
    // error. A leftover release file would keep a later test's script from holding.
    for (const char* suffix : {"", ".input", ".audio", ".holding", ".release"}) {
      std::filesystem::remove(interpreterPath().string() + suffix);
    }
  }
  // Reads as binary, because the recording contains zero bytes and line ends that must come back
  // unchanged. A file that is not there reads as an empty string.
  static std::string readBeside(const char* suffix) {
    std::ifstream file(interpreterPath().string() + suffix, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

// Follows the allowance of one account through typed text, a replay, two refusals and a recording,
// until too little is left for another draft.
TEST_P(VoiceServerTest, InterpretsTextAndRecordingsWithinTheAllowance) {
  const Account account = registerAccount("a@example.org");
  Answer entitlement = get("/v1/me/ai-entitlement", account.token);
  EXPECT_EQ(entitlement.body["voice_enabled"], true);
  EXPECT_EQ(entitlement.body["configured"], true);
  EXPECT_EQ(entitlement.body["remaining_microusd"], 25'000);

  const Json text{{"request_id", "r1"},
                  {"text", "ذكرني بشراء الخبز"},
                  {"time_zone", "Asia/Aden"},
                  {"captured_at", "2027-01-01T08:00:00.000Z"},
                  {"consent", true}};
  const Answer draft = post("/v1/ai/voice-drafts", text, account.token);
  ASSERT_EQ(draft.status, 200) << draft.body.dump();
  EXPECT_EQ(draft.body["draft"]["title"], "اشتر الخبز");
  // The script stored its standard input, so this is the exact JSON the server handed over. For
  // typed text it has no "audio_path".
  const Json given = Json::parse(readBeside(".input"));
  EXPECT_EQ(given["text"], "ذكرني بشراء الخبز");
  EXPECT_EQ(given["request_id"], "r1");
  EXPECT_EQ(given.contains("audio_path"), false);
  // The same request again is not charged twice.
  EXPECT_EQ(post("/v1/ai/voice-drafts", text, account.token).body, draft.body);
  // 25,000 less one draft of 10,000 is 15,000, although the request was sent twice.
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["remaining_microusd"], 15'000);

  // Consent is required for each request. This one has its own request id, or it would be answered
  // as a replay of r1.
  Json noConsent = text;
  noConsent["consent"] = false;
  noConsent["request_id"] = "r2";
  EXPECT_EQ(post("/v1/ai/voice-drafts", noConsent, account.token).status, 422);
  Json failing = text;
  failing["request_id"] = "r3";
  // The word makes the script exit with 3. The server reports that as 502, a failure behind it,
  // and the unchanged 15,000 shows that a failed draft costs nothing.
  failing["text"] = "fail";
  const Answer failed = post("/v1/ai/voice-drafts", failing, account.token);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["remaining_microusd"], 15'000);

  // A recording arrives as a form; the program gets a private copy.
  std::string audio(200'000, '\0');
  // The values 0 to 250 repeat with a period that shares no factor with the usual buffer sizes, so
  // a block that is lost, repeated or swapped would change the content. Zero bytes are among them,
  // which text handling would cut off.
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<char>(i % 251);
  }
  httplib::Client client("127.0.0.1", port_);
  const httplib::MultipartFormDataItems form{
      {"request_id", "r4", "", ""},
      {"time_zone", "Asia/Aden", "", ""},
      {"captured_at", "2027-01-01T08:00:00.000Z", "", ""},
      {"consent", "true", "", ""},
      {"audio_file", audio, "rec.wav", "application/octet-stream"}};
  const auto spoken = client.Post(
      "/v1/ai/voice-drafts", httplib::Headers{{"Authorization", "Bearer " + account.token}}, form);
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body;
  // Compared inside EXPECT_TRUE, so that a failure does not print 200,000 bytes of audio twice.
  EXPECT_TRUE(readBeside(".audio") == audio);
  // The path the script was given must be gone once the answer is there: the server removes its
  // copy of the recording after use.
  const std::string audioPath = Json::parse(readBeside(".input"))["audio_path"];
  EXPECT_FALSE(std::filesystem::exists(audioPath));

  // 5,000 micro-dollars left: less than one draft costs.
  entitlement = get("/v1/me/ai-entitlement", account.token);
  // Two drafts were paid, r1 and r4, so 25,000 less 20,000 is left. As that does not cover the
  // next one, voice is already reported as off and the request after it is refused with 403.
  EXPECT_EQ(entitlement.body["remaining_microusd"], 5'000);
  EXPECT_EQ(entitlement.body["voice_enabled"], false);
  Json another = text;
  another["request_id"] = "r5";
  EXPECT_EQ(post("/v1/ai/voice-drafts", another, account.token).status, 403);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::string utcText(std::chrono::sys_time<std::chrono::milliseconds> instant) {
  // Rounded down to the whole second, because the milliseconds are added separately; rounding up
  // would put the text up to a second late.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  // The remainder within the second, padded to three digits: 1,007 ms after the epoch gives
  // ".007Z". Meant for instants from 1970 on, since before that the remainder would be negative.
  std::snprintf(millis, sizeof millis, ".%03dZ",
                static_cast<int>((instant.time_since_epoch() % std::chrono::seconds(1)).count()));
  return std::string(text) + millis;
}

// No program, the server's own reader of typed text turned on.
class BuiltinTextServerTest : public ServerTest {
 protected:
  // Has an allowance and a price like the fixture above but no interpreter, so a charge made by
  // mistake would show up in the amount spent.
  static ServiceOptions builtinOptions() {
    ServiceOptions options;
    options.voice.builtinText = true;
    options.voice.allowanceMicrousd = 25'000;
    options.voice.requestCostMicrousd = 10'000;
    return options;
  }
  BuiltinTextServerTest() : ServerTest(builtinOptions()) {}
};

// The built-in reader costs nothing, so it must work whatever has been spent. Recordings cannot be
// read without a program and are refused.
TEST_P(BuiltinTextServerTest, ReadsTypedTextFreeOfChargeAndRefusesRecordings) {
  const Account account = registerAccount("a@example.org");
  // More than the allowance was spent under an earlier program; free
  // drafts are still read.
  storage_->transaction([&] {
    // Stores a paid draft directly, 30,000 against an allowance of 25,000. Such a state can arise
    // when the allowance is lowered after drafts were paid.
    storage_->putVoiceDraft(account.id, "earlier", 30'000, Json{{"draft", {{"title", "x"}}}});
  });
  const Answer entitlement = get("/v1/me/ai-entitlement", account.token);
  EXPECT_EQ(entitlement.body["voice_enabled"], true);
  EXPECT_EQ(entitlement.body["configured"], true);
  // The amount left is shown as 0 and not as minus 5,000, while voice stays on because these
  // drafts are free.
  EXPECT_EQ(entitlement.body["remaining_microusd"], 0);

  // Typed at 11:00 in Aden (UTC+3): tomorrow at nine is 06:00 UTC.
  const Json text{{"request_id", "r1"},
                  {"text", "ذكرني أشتري الخبز بكرة الساعة ٩ الصبح"},
                  {"time_zone", "Asia/Aden"},
                  {"captured_at", "2027-01-01T08:00:00.000Z"},
                  {"consent", true}};
  const Answer draft = post("/v1/ai/voice-drafts", text, account.token);
  ASSERT_EQ(draft.status, 200) << draft.body.dump();
  EXPECT_EQ(draft.body, (Json{{"draft",
                               {{"title", "أشتري الخبز"},
                                {"intent", "create_reminder"},
                                {"reminder_at", "2027-01-02T06:00:00.000Z"},
                                {"needs_clarification", false}}}}));
  // A replay is answered as the first time, whatever it now says.
  Json replay = text;
  // The text now says something else, but the request id is the same and decides the answer, so
  // the stored draft comes back.
  replay["text"] = "شيء آخر";
  EXPECT_EQ(post("/v1/ai/voice-drafts", replay, account.token).body, draft.body);

  // Without "captured_at" (and a zone) the server's clock and the default
  // zone place the phrase.
  const auto before =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // The server reads its clock somewhere between the two readings around this call. The reminder
  // must therefore lie between two hours after the first and two hours after the second. Both are
  // cut to milliseconds, the precision of the answer; a finer first reading could come out later
  // than a correct answer.
  const Answer untimed =
      post("/v1/ai/voice-drafts",
           {{"request_id", "r2"}, {"text", "remind me to stretch in two hours"}, {"consent", true}},
           account.token);
  const auto after =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  ASSERT_EQ(untimed.status, 200) << untimed.body.dump();
  EXPECT_EQ(untimed.body["draft"]["title"], "stretch");
  const std::string reminderAt = untimed.body["draft"]["reminder_at"];
  // The UTC texts, all of one form, sort as their instants do.
  EXPECT_GE(reminderAt, utcText(before + std::chrono::hours(2)));
  EXPECT_LE(reminderAt, utcText(after + std::chrono::hours(2)));

  // Recordings need a program: refused as when voice is off.
  httplib::Client client("127.0.0.1", port_);
  // A complete form with consent and a recording, so that the missing program is the one reason
  // left to refuse it.
  const httplib::MultipartFormDataItems form{
      {"request_id", "r3", "", ""},
      {"consent", "true", "", ""},
      {"audio_file", std::string(1000, 'a'), "rec.wav", "application/octet-stream"}};
  const auto spoken = client.Post(
      "/v1/ai/voice-drafts", httplib::Headers{{"Authorization", "Bearer " + account.token}}, form);
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 403) << spoken->body;
  EXPECT_EQ(Json::parse(spoken->body)["message"],
            "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.");

  // Nothing was charged: no outside service was paid.
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["voice_enabled"], true);
  std::int64_t spent = 0;
  // Asked of the storage, because the entitlement shows 0 left in either case and would hide a new
  // charge.
  storage_->transaction([&] { spent = storage_->voiceSpentMicrousd(account.id); });
  // Just the 30,000 put in at the start; the two drafts read here added nothing.
  EXPECT_EQ(spent, 30'000);
}

// Runs the real program instead of the classes inside it, to check its command line, its
// announcement and its exit status.
TEST(ServerProgram, ServesPlainHttpOnlyOnLoopback) {
  TempDir dir;
  const std::string database = (dir.path() / "db.sqlite").string();
  // Listening on all interfaces without a certificate must be refused. The error stream is joined
  // to the output, because popen reads only the latter and the reason is searched in the text.
  const std::string refusedCommand =
      std::string(KORVEL_SERVER_BINARY) + " --listen 0.0.0.0:0 --database " + database + " 2>&1";
  FILE* refused = ::popen(refusedCommand.c_str(), "r");
  ASSERT_NE(refused, nullptr);
  char line[512] = {};
  std::string output;
  // Reads until the program closes its output, so that it cannot block on a full pipe while pclose
  // waits for it to end.
  while (std::fgets(line, sizeof line, refused) != nullptr) {
    output += line;
  }
  EXPECT_NE(WEXITSTATUS(::pclose(refused)), 0);
  EXPECT_NE(output.find("loopback"), std::string::npos) << output;

  ServerProcess server({"--listen", "127.0.0.1:0", "--database", database});
  // rfind with position 0 can match at the start alone, so this is a prefix test. The port that
  // follows is chosen by the system and differs from run to run.
  ASSERT_EQ(server.announced().rfind("korvel-server listening on http://127.0.0.1:", 0), 0u)
      << server.announced();
  httplib::Client client("127.0.0.1", server.port());
  const auto result = client.Get("/v1/integrations");
  ASSERT_TRUE(result);
  // A 401 is enough as a sign of life: the request reached the API, which asked for a token.
  EXPECT_EQ(result->status, 401);
  // stop returns the raw wait status, so a normal exit and the exit code are checked separately; a
  // server ended by a signal fails the first part.
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ServerProgram, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  // Makes a self-signed certificate for this run, valid for one day, so no key has to be kept with
  // the tests. The output of openssl is dropped, and only its exit status is looked at.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);

  ServerProcess server({"--listen", "127.0.0.1:0", "--database",
                        (dir.path() / "db.sqlite").string(), "--tls-cert", cert, "--tls-key", key});
  ASSERT_EQ(server.announced().rfind("korvel-server listening on https://127.0.0.1:", 0), 0u)
      << server.announced();
  httplib::SSLClient secure("127.0.0.1", server.port());
  // A self-signed certificate has no authority behind it that the client knows, so verification
  // would fail. The test is about the server using TLS at all.
  secure.enable_server_certificate_verification(false);
  const auto result = secure.Get("/v1/integrations");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 401);
  // Plain HTTP to the same port gets no answer.
  httplib::Client plain("127.0.0.1", server.port());
  // Bounds the wait in case the server just stays silent while it expects a TLS handshake.
  plain.set_read_timeout(std::chrono::seconds(2));
  const auto refused = plain.Get("/v1/integrations");
  EXPECT_FALSE(refused) << "plain HTTP was answered with status " << refused->status;
  EXPECT_EQ(server.stop(), 0);
}

// Every child process of `pid` that still exists, zombies included.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  // Linux lists children per thread, under the thread that started them. A server starts programs
  // from its worker threads, so all threads have to be looked through and not just the main one.
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream list(task.path() / "children");
    // The file holds process ids separated by spaces; reading stops when none is left, so a thread
    // without children adds nothing.
    for (pid_t child = 0; list >> child;) {
      children.push_back(child);
    }
  }
  return children;
}

// The program gets its input as JSON, which cannot hold text that is not UTF-8. Such form fields
// must be refused before anything is started or charged.
TEST_P(VoiceServerTest, FormFieldsThatAreNotUtf8AreRefusedBeforeTheProgramRuns) {
  const Account account = registerAccount("a@example.org");
  httplib::Client client("127.0.0.1", port_);
  struct Bad {
    const char* name;
    httplib::MultipartFormDataItems form;
  };
  // 0xC3 opens a sequence of two bytes, and 0x28, an opening bracket, cannot be its second byte.
  const std::string invalid = "\xC3\x28";
  const std::vector<Bad> cases = {
      {"request id", {{"request_id", "r" + invalid, "", ""}}},
      {"time zone", {{"request_id", "r2", "", ""}, {"time_zone", "Asia/" + invalid, "", ""}}},
      {"field name", {{"request_id", "r3", "", ""}, {"x" + invalid, "1", "", ""}}},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    httplib::MultipartFormDataItems form = bad.form;
    // Consent and recording are valid and the same in each case, so the damaged field or field
    // name is what the 422 answers.
    form.push_back({"consent", "true", "", ""});
    form.push_back({"audio_file", std::string(1000, 'a'), "rec.wav", "application/octet-stream"});
    const auto answer =
        client.Post("/v1/ai/voice-drafts",
                    httplib::Headers{{"Authorization", "Bearer " + account.token}}, form);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422) << answer->body;
  }
  // The server runs inside this test process, so a program it had started would be a child of this
  // process, even as a zombie not yet waited for.
  EXPECT_TRUE(childrenOf(::getpid()).empty());
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["remaining_microusd"], 25'000);
}

// Uses the script's hold and release files to keep one draft running for as long as the test
// needs, and meanwhile looks at what other requests are told.
TEST_P(VoiceServerTest, OneDraftOfAnAccountRunsAtATimeAndOthersAreTurnedAwayAtOnce) {
  const Account account = registerAccount("a@example.org");
  const Account other = registerAccount("b@example.org");
  const auto draft = [](const std::string& requestId, const std::string& text) {
    return Json{{"request_id", requestId}, {"text", text}, {"consent", true}};
  };
  // The first draft holds its program until released.
  auto held = std::async(std::launch::async, [&] {
    // "hold" makes the script create the .holding file and then wait for .release. The request
    // runs in a thread of its own, as its answer comes only after that.
    return post("/v1/ai/voice-drafts", draft("r1", "hold"), account.token);
  });
  const auto holding = std::filesystem::path(interpreterPath().string() + ".holding");
  // Waits up to 1000 times 5 ms, about five seconds, for the script to start. Going on earlier
  // could let the second request arrive first and take the place of the one that is held.
  for (int i = 0; i < 1000 && !std::filesystem::exists(holding); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If this fails, the future's destructor still waits for the held request; the script's own
  // limit on waiting lets that end.
  ASSERT_TRUE(std::filesystem::exists(holding));

  httplib::Client client("127.0.0.1", port_);
  const httplib::Headers headers{{"Authorization", "Bearer " + account.token}};
  const auto started = std::chrono::steady_clock::now();
  const auto second =
      client.Post("/v1/ai/voice-drafts", headers, draft("r2", "الثاني").dump(), "application/json");
  ASSERT_TRUE(second);
  // The second request must be refused at once. Had it queued behind the held draft, it would not
  // return before the release further down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(second->status, 429) << second->body;
  EXPECT_EQ(second->get_header_value("Retry-After"), "1");
  EXPECT_EQ(Json::parse(second->body)["message"],
            "يجري فهم طلب آخر لحسابك الآن. انتظر حتى ينتهي ثم حاول مرة أخرى.");
  // A replay of the running request is told so, as before; another
  // account is not held up.
  EXPECT_EQ(post("/v1/ai/voice-drafts", draft("r1", "hold"), account.token).status, 409);
  EXPECT_EQ(post("/v1/ai/voice-drafts", draft("o1", "نص"), other.token).status, 200);

  // Creating the file is the signal, whatever it contains. It stays there, so a script started
  // later would not hold either.
  std::ofstream(interpreterPath().string() + ".release").put('\n');
  // Getting the result waits for the first draft to finish, so the sums and the next request below
  // do not race with it.
  EXPECT_EQ(held.get().status, 200);
  // Turned away means not charged; with the first one done the next runs.
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["remaining_microusd"], 15'000);
  // The id r2 was turned away before, and the refusal was not stored against it: now it runs and
  // is charged, which brings 15,000 down to 5,000.
  EXPECT_EQ(post("/v1/ai/voice-drafts", draft("r2", "الثاني"), account.token).status, 200);
  EXPECT_EQ(get("/v1/me/ai-entitlement", account.token).body["remaining_microusd"], 5'000);
}

// Nesting is measured on the raw text before parsing, so that a body nested too deeply is refused
// without the parser descending into it.
TEST(JsonReader, CountsNestingOutsideStringsAndRefusesPastTheLimit) {
  // The expected number is the deepest level reached, not how many brackets there are: [[],[[]]]
  // has four pairs but a depth of 3. In the fifth row the escaped quote does not end the string,
  // so the brackets after it are text. In the sixth the backslash itself is escaped, the string
  // does end, and the list after it counts.
  const std::vector<std::pair<std::string, std::size_t>> depths = {
      {"1", 0},
      {"{}", 1},
      {"[[],[[]]]", 3},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[[","b":[1]})", 2},
      {R"(["\\",[]])", 2},
      {R"({"a":"]]]]"})", 1},
  };
  for (const auto& [text, depth] : depths) {
    EXPECT_EQ(jsonDepth(text), depth) << text;
  }
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The limit itself is still accepted and one level more is refused, which pins the comparison
  // down on both sides.
  EXPECT_FALSE(readJson(nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(readJson(nested(kMaxJsonDepth + 1)).is_discarded());
  // Invalid UTF-8 is reported in the same way as malformed JSON, by a discarded value and not by
  // an exception.
  EXPECT_TRUE(readJson("{\"a\":\"\xC3\x28\"}").is_discarded());
  // Brackets inside a string are kept as they are, so the depth check does not alter or refuse
  // ordinary text.
  EXPECT_EQ(readJson(R"({"a":"[[[["})")["a"], "[[[[");
}

// The program decides by this function whether plain HTTP is allowed, so it must accept addresses
// only and no names: a name may resolve to anything.
TEST(HttpServer, OnlyLiteralLoopbackAddressesCountAsLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"localhost", false},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(HttpServer::isLoopback(host), loopback) << host;
  }
}

// A sync cycle sends its requests back to back on one kept-alive connection;
// the server keeps that connection open for all of them.
TEST_P(ServerTest, ManyRequestsInARowShareOneConnection) {
  // A bare socket is used, because an HTTP client may open a new connection by itself when the old
  // one is closed, and the test would not notice.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buffer;
  for (int i = 0; i < 30; ++i) {
    // MSG_NOSIGNAL turns a closed connection into an error of send; without it, SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()))
        << "request " << i;
    // One whole answer: the head, then as many bytes as it announces.
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t field = buffer.find("Content-Length: ");
        // The header must lie within the head. A missing one gives npos, which is not below
        // headEnd either, so both cases fail here.
        ASSERT_LT(field, headEnd);
        // 16 is the length of "Content-Length: ", so the number starts right after it; stoul stops
        // at the line end.
        length = std::stoul(buffer.substr(field + 16));
        // The 4 is the blank line between head and body. An answer can arrive in several pieces,
        // so reading goes on until all of it is there.
        if (buffer.size() >= headEnd + 4 + length) break;
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // recv returns 0 when the server has closed the connection and a negative number on an
      // error; the message tells how many answers came before.
      ASSERT_GT(got, 0) << "the server closed the connection after " << i << " answers";
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = buffer.substr(0, headEnd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // The server may announce that it will close before doing so. This catches it at that answer
    // and not one request later.
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << "answer " << i;
    // Removes exactly this answer, so the next search for the end of the head starts at the next
    // answer.
    buffer.erase(0, headEnd + 4 + length);
  }
  ::close(fd);
}

TEST(SqliteStorageFile, TheDatabaseAndItsLogAreReadableByTheOwnerOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "server.sqlite").string();
  // With this mask an ordinary new file would get mode 0644, readable by others. The test then
  // passes only if the storage narrows the mode itself, whatever mask the test was started with.
  const mode_t previous = ::umask(022);
  {
    // The log and its shared-memory file normally disappear when the last connection closes, so
    // they are looked at inside this block while the storage is open.
    SqliteStorage storage(path);
    // One write makes sure that the log exists before its mode is read.
    storage.transaction([&] { storage.createUser(UserRow{"u", "a@example.org", "", "", "h"}); });
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << suffix;
      // The mask drops the file type and leaves the nine permission bits.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
  }
  ::umask(previous);
}

// Checkpoints run beside the writes; writes that never pause still find the
// log copied back and started over, so it stays bounded.
TEST(SqliteStorageFile, TheLogIsCheckpointedWhileWritesGoOn) {
  TempDir dir;
  const std::string path = (dir.path() / "server.sqlite").string();
  SqliteStorage storage(path);
  storage.transaction([&] { storage.createUser(UserRow{"u", "a@example.org", "", "", "h"}); });
  // Each record takes twenty pages of the log at least: 35,000 pages in all,
  // where the committing thread checkpoints once the log holds 16,000.
  const std::string notes(80000, 'n');
  for (int i = 0; i < 1750; ++i) {
    // 1750 writes go to just 50 tasks, each rewritten 35 times. The database itself stays small,
    // and what could grow without bound is the log.
    const std::string id = "t" + std::to_string(i % 50);
    storage.transaction([&] {
      storage.putEntity("u", "task", id, EntityRow{i, false, Json{{"id", id}, {"notes", notes}}});
    });
  }
  const auto logBytes = std::filesystem::file_size(path + "-wal");
  // A log frame is a page of 4096 bytes with a header of 24. The bound of 32,000 frames is twice
  // the size at which a checkpoint is forced, yet below the 35,000 pages written, so a log that
  // was never started over would exceed it.
  EXPECT_LT(logBytes, 32000u * (4096 + 24)) << logBytes / (4096 + 24) << " pages";
}

// A storage that hands every call to another one and runs a hook once, right
// after the first transaction that looked an account up by e-mail.
class InterposedStorage : public Storage {
 public:
  // Only refers to the inner storage, which therefore has to outlive this object.
  explicit InterposedStorage(Storage& inner) : inner_(inner) {}
  std::function<void()> afterLookup;

  void transaction(const std::function<void()>& body) override {
    // The hook runs after this call has returned, that is, after the inner transaction has
    // committed. The hook can then run transactions of its own without waiting for this one. If
    // the body throws, the hook is not run.
    inner_.transaction(body);
    if (lookedUp_ && afterLookup) {
      auto hook = std::move(afterLookup);
      // Cleared before the call, because the hook comes back into this function with its own
      // transactions and would otherwise start itself again.
      afterLookup = nullptr;
      hook();
    }
  }
  // From here on the calls are passed on unchanged, apart from userByEmail, which notes that a
  // lookup took place. read is not among them, so the version of the base class serves it.
  void lockAccount(const std::string& userId) override { inner_.lockAccount(userId); }
  bool createUser(const UserRow& user) override { return inner_.createUser(user); }
  std::optional<UserRow> userByEmail(const std::string& email) override {
    // Stays set once it is true. What makes the hook run a single time is that transaction empties
    // it.
    lookedUp_ = true;
    return inner_.userByEmail(email);
  }
  std::optional<UserRow> userById(const std::string& id) override { return inner_.userById(id); }
  void setPasswordHash(const std::string& userId, const std::string& hash) override {
    inner_.setPasswordHash(userId, hash);
  }
  void addToken(const std::string& tokenHash, const std::string& userId,
                std::int64_t now) override {
    inner_.addToken(tokenHash, userId, now);
  }
  std::optional<TokenOwner> userOfToken(const std::string& tokenHash,
                                        std::int64_t idleBefore) override {
    return inner_.userOfToken(tokenHash, idleBefore);
  }
  void recordTokenUse(const std::string& tokenHash, std::int64_t now) override {
    inner_.recordTokenUse(tokenHash, now);
  }
  std::optional<std::int64_t> removeToken(const std::string& tokenHash) override {
    return inner_.removeToken(tokenHash);
  }
  void removeIdleTokens(std::int64_t idleBefore, std::size_t most) override {
    inner_.removeIdleTokens(idleBefore, most);
  }
  void removeTokensOf(const std::string& userId) override { inner_.removeTokensOf(userId); }
  std::optional<EntityRow> entity(const std::string& userId, const std::string& type,
                                  const std::string& id) override {
    return inner_.entity(userId, type, id);
  }
  void putEntity(const std::string& userId, const std::string& type, const std::string& id,
                 const EntityRow& row) override {
    inner_.putEntity(userId, type, id, row);
  }
  std::optional<Json> acknowledgement(const std::string& userId,
                                      const std::string& commandId) override {
    return inner_.acknowledgement(userId, commandId);
  }
  void putAcknowledgement(const std::string& userId, const std::string& commandId,
                          const Json& answer) override {
    inner_.putAcknowledgement(userId, commandId, answer);
  }
  void appendChange(const std::string& userId, const ChangeRow& change) override {
    inner_.appendChange(userId, change);
  }
  std::vector<ChangeRow> changesAfter(const std::string& userId, std::int64_t cursor,
                                      std::size_t limit) override {
    return inner_.changesAfter(userId, cursor, limit);
  }
  void putDevice(const std::string& userId, const std::string& deviceId,
                 const Json& device) override {
    inner_.putDevice(userId, deviceId, device);
  }
  bool hasDevice(const std::string& userId, const std::string& deviceId) override {
    return inner_.hasDevice(userId, deviceId);
  }
  void addReceipt(const std::string& userId, const ReceiptRow& receipt) override {
    inner_.addReceipt(userId, receipt);
  }
  std::vector<ReceiptRow> receiptsOf(const std::string& userId,
                                     const std::string& reminderId) override {
    return inner_.receiptsOf(userId, reminderId);
  }
  std::optional<Json> voiceDraft(const std::string& userId, const std::string& requestId) override {
    return inner_.voiceDraft(userId, requestId);
  }
  void putVoiceDraft(const std::string& userId, const std::string& requestId,
                     std::int64_t costMicrousd, const Json& answer) override {
    inner_.putVoiceDraft(userId, requestId, costMicrousd, answer);
  }
  void removeVoiceDraft(const std::string& userId, const std::string& requestId) override {
    inner_.removeVoiceDraft(userId, requestId);
  }
  std::int64_t voiceSpentMicrousd(const std::string& userId) override {
    return inner_.voiceSpentMicrousd(userId);
  }
  void putIntegration(const std::string& userId, const IntegrationRow& integration) override {
    inner_.putIntegration(userId, integration);
  }
  std::vector<IntegrationRow> integrations(const std::string& userId) override {
    return inner_.integrations(userId);
  }
  void addIntegrationToken(const std::string& tokenHash, const std::string& userId,
                           const std::string& integrationId, std::int64_t usedAtMs) override {
    inner_.addIntegrationToken(tokenHash, userId, integrationId, usedAtMs);
  }
  std::optional<IntegrationToken> useIntegrationToken(const std::string& tokenHash,
                                                      std::int64_t nowMs,
                                                      std::int64_t idleSinceMs) override {
    return inner_.useIntegrationToken(tokenHash, nowMs, idleSinceMs);
  }
  std::vector<EntityRow> liveEntities(const std::string& userId, const std::string& type) override {
    return inner_.liveEntities(userId, type);
  }

 private:
  Storage& inner_;
  bool lookedUp_ = false;
};

// Hands a POST straight to the service, with no server or socket between. Tests of timing use it
// to know exactly which thread does the work. It sets no remote address; tests that care about
// limits per address build the request themselves.
Reply handle(SyncService& service, const std::string& path, const Json& body,
             const std::string& token = {}) {
  Request request;
  request.method = "POST";
  request.path = path;
  request.body = body.dump();
  request.authorization = token.empty() ? "" : "Bearer " + token;
  return service.handle(request);
}

// Carries nothing but the backend. Each test opens its own database and storage, as some need
// options of their own, a wrapped storage or a separate server process.
class BackendTest : public ::testing::TestWithParam<Backend> {};

// Reproduces one exact interleaving without threads: the sign-in reads the old hash, the password
// is changed, and then the sign-in goes on. The token it would get must not outlive the change.
TEST_P(BackendTest, ASignInCheckedAgainstTheOldPasswordGetsNoTokenAfterTheChange) {
  const Database database(GetParam());
  const auto storage = database.open();
  // Sits between the service and the real storage, so the hook can step in between two
  // transactions of the service.
  InterposedStorage interposed(*storage);
  SyncService service(interposed);
  const Reply registered = handle(service, "/v1/auth/register",
                                  {{"email", "a@example.org"}, {"password", "old long password"}});
  ASSERT_EQ(registered.status, 200);
  const std::string token = registered.body["access_token"];

  // The sign-in has read the old hash; the change commits while it checks.
  Reply changed;
  // Set after the registration, so the hook is left for the sign-in. It runs a complete password
  // change through the same service, in the middle of the sign-in's own call.
  interposed.afterLookup = [&] {
    changed = handle(
        service, "/v1/auth/change-password",
        {{"current_password", "old long password"}, {"new_password", "new long password"}}, token);
  };
  const Reply signedIn = handle(service, "/v1/auth/login",
                                {{"email", "a@example.org"}, {"password", "old long password"}});
  // Also proves that the hook ran: if it had not, changed would still be an empty reply and the
  // test would say nothing.
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_EQ(signedIn.status, 401) << signedIn.body.dump();
  // Reached only if a token was handed out after all. It then tells whether that token at least
  // opens nothing.
  if (signedIn.body.contains("access_token")) {
    Request probe;
    probe.method = "GET";
    probe.path = "/v1/integrations";
    probe.authorization = "Bearer " + signedIn.body["access_token"].get<std::string>();
    EXPECT_EQ(service.handle(probe).status, 401);
  }
}

// A write that fails (here: a token for an account that does not exist)
// undoes its whole transaction, whether the failure shows at once or only
// with a later statement or the commit, and the storage keeps serving the
// next transactions with the same statements.
TEST_P(BackendTest, AFailedWriteUndoesItsTransactionAndTheStorageKeepsWorking) {
  const Database database(GetParam());
  const auto storage = database.open();
  storage->transaction([&] {
    ASSERT_TRUE(storage->createUser(UserRow{"u1", "u1@example.org", "", "UTC", "h"}));
  });
  const EntityRow row{1, false, Json{{"id", "t1"}}};
  const ChangeRow change{0, "task", "t1", 1, false, R"({"id":"t1"})"};
  const IntegrationRow integration{"i1", "client", "active", "2027-01-01T00:00:00.000Z"};
  // Looks in a new transaction for each kind of row the failed ones write. That this transaction
  // works at all is part of the test: the storage must not be stuck in the one that failed.
  const auto nothingStored = [&] {
    storage->transaction([&] {
      EXPECT_FALSE(storage->entity("u1", "task", "t1"));
      EXPECT_TRUE(storage->changesAfter("u1", 0, 10).empty());
      EXPECT_TRUE(storage->integrations("u1").empty());
      EXPECT_FALSE(storage->userOfToken("token", 0));
    });
  };
  // What the transaction still does after the failing write. A backend may send writes on without
  // waiting for their result, so the error can surface in the next read, in a statement used for
  // the first time, in a later write or at the commit.
  const std::vector<std::pair<std::string, std::function<void()>>> followers = {
      {"the commit", [] {}},
      {"a read", [&] { storage->entity("u1", "task", "t1"); }},
      {"a statement's first use", [&] { storage->putIntegration("u1", integration); }},
      {"a lock and a change",
       [&] {
         storage->lockAccount("u1");
         storage->appendChange("u1", change);
       }},
  };
  for (const auto& entry : followers) {
    SCOPED_TRACE(entry.first);
    const std::function<void()>& follower = entry.second;
    // Asks only for some std::exception, as the backends may report the failure with different
    // types.
    EXPECT_THROW(storage->transaction([&] {
      storage->putEntity("u1", "task", "t1", row);
      // The token's account does not exist, which breaks the reference to the users. The task
      // written just before it is valid by itself and must be undone along with it.
      storage->addToken("token", "no-such-account", 1);
      follower();
    }),
                 std::exception);
    nothingStored();
  }
  // A refusal thrown by the transaction's own code after its writes.
  EXPECT_THROW(storage->transaction([&] {
    storage->putEntity("u1", "task", "t1", row);
    storage->appendChange("u1", change);
    // Here no statement fails; the body itself gives up. The same exception type must reach the
    // caller, and the writes before it must be gone.
    throw std::logic_error("refused");
  }),
               std::logic_error);
  nothingStored();
  // The same after a read in between, which sees the writes before it.
  EXPECT_THROW(storage->transaction([&] {
    storage->putEntity("u1", "task", "t1", row);
    storage->appendChange("u1", change);
    // A transaction sees its own writes before they are committed. The read also makes the storage
    // finish what it may have held back, and the writes after it must still be undone with those
    // before.
    EXPECT_TRUE(storage->entity("u1", "task", "t1"));
    storage->putIntegration("u1", integration);
    throw std::logic_error("refused");
  }),
               std::logic_error);
  nothingStored();

  // The same rows as in the failed attempts, this time with a real account. They can be stored
  // only if nothing of the earlier attempts is left in their way.
  storage->transaction([&] {
    storage->lockAccount("u1");
    storage->putEntity("u1", "task", "t1", row);
    storage->appendChange("u1", change);
    storage->putIntegration("u1", integration);
    storage->addToken("token", "u1", 1);
  });
  // Read in a second transaction, so the rows were really committed. A single change and a single
  // connection show that no failed attempt was applied late.
  storage->transaction([&] {
    EXPECT_EQ(storage->entity("u1", "task", "t1").value().revision, 1);
    EXPECT_EQ(storage->changesAfter("u1", 0, 10).size(), 1u);
    EXPECT_EQ(storage->integrations("u1").size(), 1u);
    EXPECT_EQ(storage->userOfToken("token", 0).value().userId, "u1");
  });
}

// Transactions that queue up behind a long one (and may commit together):
// each one that fails is undone alone, every other one is kept, and each
// call reports only its own failure.
TEST_P(BackendTest, TransactionsQueuedTogetherFailAlone) {
  const Database database(GetParam());
  const auto storage = database.open();
  storage->transaction([&] {
    ASSERT_TRUE(storage->createUser(UserRow{"u1", "u1@example.org", "", "UTC", "h"}));
  });
  // Two signals order the threads: holding says that the first transaction is open and has
  // written, and release lets it finish.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    storage->transaction([&] {
      storage->putEntity("u1", "task", "t0", EntityRow{1, false, Json{{"id", "t0"}}});
      holding.set_value();
      // Keeps the transaction open while the others arrive. The limit of ten seconds lets the test
      // end even if the release never came.
      released.wait_for(std::chrono::seconds(10));
    });
  });
  holding.get_future().wait();
  constexpr int kThreads = 6;
  // One slot for each thread, -1 until it has reported. Each thread writes its own element, so no
  // lock is needed, and the joins below make the values visible here.
  std::vector<int> committed(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Numbered from 1, because t0 belongs to the transaction that holds the others up.
      const std::string id = "t" + std::to_string(i + 1);
      try {
        storage->transaction([&] {
          storage->putEntity("u1", "task", id, EntityRow{1, false, Json{{"id", id}}});
          storage->appendChange("u1", ChangeRow{0, "task", id, 1, false, Json{{"id", id}}.dump()});
          // The odd threads fail after both writes: i = 1, 3 and 5 undo t2, t4 and t6, while i =
          // 0, 2 and 4 keep t1, t3 and t5.
          if (i % 2 == 1) {
            throw std::runtime_error("refused");
          }
        });
        committed[static_cast<std::size_t>(i)] = 1;
      } catch (const std::runtime_error&) {
        committed[static_cast<std::size_t>(i)] = 0;
      }
    });
  }
  // Gives the threads time to queue up behind the first one. The checks do not depend on it: a
  // thread that comes late just commits by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  first.join();
  for (std::thread& thread : threads) {
    thread.join();
  }
  storage->transaction([&] {
    EXPECT_TRUE(storage->entity("u1", "task", "t0"));
    std::vector<std::string> fed;
    for (const ChangeRow& change : storage->changesAfter("u1", 0, 100)) {
      fed.push_back(change.entityId);
    }
    // The order in which the queued transactions commit is open, so the ids are sorted before
    // comparing. t0 is missing from the list because its transaction appended no change.
    std::sort(fed.begin(), fed.end());
    EXPECT_EQ(fed, (std::vector<std::string>{"t1", "t3", "t5"}));
    for (int i = 0; i < kThreads; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(committed[static_cast<std::size_t>(i)], i % 2 == 0 ? 1 : 0);
      EXPECT_EQ(storage->entity("u1", "task", "t" + std::to_string(i + 1)).has_value(), i % 2 == 0);
    }
  });
}

// Reads (a token check, a feed page) run beside a writing transaction: they
// neither wait for it nor see what it has not committed, and they see it
// once it has.
TEST_P(BackendTest, ReadsRunBesideAWriteAndSeeOnlyWhatWasCommitted) {
  const Database database(GetParam());
  const auto storage = database.open();
  storage->transaction([&] {
    ASSERT_TRUE(storage->createUser(UserRow{"u1", "u1@example.org", "", "UTC", "h"}));
  });
  // Counts the changes through read and not through transaction, since it is the reading path that
  // must not wait for a writer.
  const auto seen = [&] {
    std::size_t changes = 0;
    storage->read([&] { changes = storage->changesAfter("u1", 0, 10).size(); });
    return changes;
  };
  std::promise<void> written;
  std::promise<void> readDone;
  std::future<void> readDoneFuture = readDone.get_future();
  std::thread writer([&] {
    storage->transaction([&] {
      storage->lockAccount("u1");
      storage->putEntity("u1", "task", "t1", EntityRow{1, false, Json{{"id", "t1"}}});
      storage->appendChange("u1", ChangeRow{0, "task", "t1", 1, false, R"({"id":"t1"})"});
      // Signalled after the writes but before the commit, so the first read below falls into the
      // time in which they exist and must not be seen.
      written.set_value();
      // A read that had to wait for this transaction would never come.
      readDoneFuture.wait_for(std::chrono::seconds(10));
    });
  });
  written.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(seen(), 0u);
  // The writer holds its transaction for up to ten seconds. A read that waited for it would take
  // about that long and miss the limit of five.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Must come before the join, or the writer would sit out its ten seconds.
  readDone.set_value();
  writer.join();
  // The join has made sure that the commit is done, so a new read has to see the change.
  EXPECT_EQ(seen(), 1u);
}

// Bodies nested deeper than anything the app sends, in each kind of body:
// the server answers 4xx and keeps serving, with no program left running.
TEST_P(BackendTest, HostileBodiesAreRefusedAndTheServerKeepsServing) {
  TempDir dir;
  const Database database(GetParam());
  const auto interpreter = dir.path() / "interpreter.sh";
  {
    // The block closes the file before the server may run it; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(interpreter);
    script << kInterpreter;
  }
  std::filesystem::permissions(interpreter, std::filesystem::perms::owner_all);
  // A process of its own, because a parser that overran its stack would end the whole program.
  // Here that would show as a request without an answer, and the tests could go on.
  ServerProcess server({"--listen", "127.0.0.1:0", "--database", database.location(),
                        "--voice-interpreter", interpreter.string()});
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(20));
  const auto send = [&](const std::string& path, const std::string& body,
                        const std::string& token) -> int {
    httplib::Headers headers;
    if (!token.empty()) {
      headers.emplace("Authorization", "Bearer " + token);
    }
    const auto result = client.Post(path, headers, body, "application/json");
    // -1 stands for no answer at all and matches no expected status, so a server that died is told
    // apart from one that answered wrongly.
    return result ? result->status : -1;
  };
  const auto registered =
      client.Post("/v1/auth/register",
                  Json{{"email", "a@example.org"}, {"password", "correct horse battery"}}.dump(),
                  "application/json");
  ASSERT_TRUE(registered);
  const std::string token = Json::parse(registered->body)["access_token"];
  // The reminder m1 at revision 1 and the device d1 must exist. Otherwise the receipts below could
  // be refused for an unknown reminder or device and not for the fault they carry.
  ASSERT_EQ(send("/v1/commands",
                 R"({"schema_version":1,"command_id":"c1","operation":"create_reminder",
                     "args":{"id":"m1","title":"x","fire_at":"2027-01-01T00:00:00Z"}})",
                 token),
            200);
  ASSERT_EQ(send("/v1/devices/register", R"({"id":"d1"})", token), 200);

  // 400,000 characters, well under the size at which bodies are refused with 413, so the 400
  // expected below is for the nesting.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Puts the nested lists in place of the word DEEP. That keeps the cases readable and the nesting
  // at the place each one names.
  const auto withDeep = [&](std::string body) { return body.replace(body.find("DEEP"), 4, deep); };
  struct Hostile {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  // Left open after the comma on purpose: each case adds its own revision and the closing brace.
  const std::string receipt =
      R"({"reminder_id":"m1","device_id":"d1","state":"fired","timestamp":"2027-01-01T00:00:00Z",)";
  // The large numbers are chosen for what a careless conversion makes of them.
  // 18446744073709551615 would become -1 as a signed 64-bit number, 9223372036854775808 is one
  // more than the largest such number, and 18446744073709551617 is 2^64 + 1, which would wrap
  // round to 1, the valid schema version. Each must be refused with 422.
  const std::vector<Hostile> cases = {
      {"deep command args", "/v1/commands",
       withDeep(R"({"schema_version":1,"command_id":"c2","operation":"create_task",
                    "args":{"id":"t1","title":"x","extra":DEEP}})"),
       400},
      {"deep receipt key", "/v1/device-receipts", withDeep(receipt + R"("revision":1,"x":DEEP})"),
       400},
      {"deep device body", "/v1/devices/register", withDeep(R"({"id":"d2","extra":DEEP})"), 400},
      {"deep device capabilities", "/v1/devices/register",
       withDeep(R"({"id":"d2","capabilities":DEEP})"), 400},
      {"deep voice text body", "/v1/ai/voice-drafts",
       withDeep(R"({"request_id":"v1","text":"x","consent":true,"extra":DEEP})"), 400},
      {"deep sign-in body", "/v1/auth/login",
       withDeep(R"({"email":"a@example.org","password":"correct horse battery","x":DEEP})"), 400},
      {"invalid UTF-8 in JSON", "/v1/devices/register", "{\"id\":\"d\xC3\x28\"}", 400},
      {"truncated JSON", "/v1/commands", R"({"schema_version":1,"command_id":"c3","opera)", 400},
      {"a list as body", "/v1/devices/register", R"([{"id":"d3"}])", 422},
      {"body over the size limit", "/v1/devices/register",
       R"({"id":"d4","name":")" + std::string(2 << 20, 'x') + R"("})", 413},
      {"receipt revision past 64 bits", "/v1/device-receipts",
       receipt + R"("revision":18446744073709551615})", 422},
      {"receipt revision past 2^63", "/v1/device-receipts",
       receipt + R"("revision":9223372036854775808})", 422},
      {"base revision past 64 bits", "/v1/commands",
       R"({"schema_version":1,"command_id":"c4","operation":"cancel_reminder","args":{},
           "target":{"entity_id":"m1","base_revision":99999999999999999999}})",
       422},
      {"base revision as text", "/v1/commands",
       R"({"schema_version":1,"command_id":"c5","operation":"cancel_reminder","args":{},
           "target":{"entity_id":"m1","base_revision":"1"}})",
       422},
      {"schema version past 64 bits", "/v1/commands",
       R"({"schema_version":18446744073709551617,"command_id":"c6","operation":"create_task",
           "args":{"id":"t6","title":"x"}})",
       422},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    EXPECT_EQ(send(hostile.path, hostile.body, token), hostile.status);
    // Asked after each case and not just at the end, so a crash is reported with the name of the
    // body that caused it.
    const auto alive =
        client.Get("/v1/integrations", httplib::Headers{{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(alive) << "the server stopped serving";
    EXPECT_EQ(alive->status, 200);
  }
  // Form fields that are not UTF-8, with the interpreter configured.
  const auto form = client.Post(
      "/v1/ai/voice-drafts", httplib::Headers{{"Authorization", "Bearer " + token}},
      httplib::MultipartFormDataItems{{"request_id", "v\xFF", "", ""},
                                      {"consent", "true", "", ""},
                                      {"audio_file", "RIFF", "a.wav", "application/octet-stream"}});
  ASSERT_TRUE(form);
  // The byte 0xFF occurs nowhere in valid UTF-8, so the request id is refused before the
  // configured program is started.
  EXPECT_EQ(form->status, 422);
  // Nothing of the refused bodies was applied: the reminder is still at
  // revision 1 and a receipt for it is taken.
  EXPECT_EQ(send("/v1/device-receipts", receipt + R"("revision":1})", token), 200);
  // Looked at while the server still runs, as its children could no longer be found under its
  // process id afterwards.
  EXPECT_TRUE(childrenOf(server.pid()).empty());
  EXPECT_EQ(server.stop(), 0);
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts at the real time but then moves only when a test adds to it, so waits of seconds or
  // hours pass at once and do not depend on how fast the machine is.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Checks that an attempt is counted before its password is checked. If it were counted afterwards,
// attempts running side by side would all pass the limit while the first ones are still computing.
TEST_P(BackendTest, ConcurrentWrongSignInsCheckNoMorePasswordsThanTheLimitAllows) {
  const Database database(GetParam());
  const auto storage = database.open();
  auto clock = std::make_shared<ManualClock>();
  ServiceOptions options;
  // The function holds a shared pointer, so the copies of the options made by the service look at
  // the same clock that the test moves.
  options.clock = [clock] { return clock->now; };
  SyncService service(*storage, options);
  ASSERT_EQ(handle(service, "/v1/auth/register",
                   {{"email", "a@example.org"}, {"password", "correct horse battery"}})
                .status,
            200);
  const auto signIn = [&](const std::string& password, const std::string& address) {
    Request request;
    request.method = "POST";
    request.path = "/v1/auth/login";
    request.remoteAddress = address;
    request.body = Json{{"email", "a@example.org"}, {"password", password}}.dump();
    return service.handle(request).status;
  };
  // Twelve at once, each from its own address: every password checked is
  // a 401, every one turned away before its check a 429.
  constexpr int kAttempts = 12;
  std::vector<std::future<int>> answers;
  std::atomic<bool> go{false};
  for (int i = 0; i < kAttempts; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      // The threads wait here until all have been started, so the attempts really overlap and do
      // not run one by one as they are created.
      while (!go) {
        std::this_thread::yield();
      }
      // A different address for each attempt keeps the limit per address out of it; what is left
      // is the limit of the e-mail address.
      return signIn("wrong password!", "203.0.113." + std::to_string(i));
    }));
  }
  go = true;
  int checked = 0;
  int turnedAway = 0;
  for (auto& answer : answers) {
    const int status = answer.get();
    EXPECT_TRUE(status == 401 || status == 429) << status;
    (status == 401 ? checked : turnedAway) += 1;
  }
  // An exact number and not an upper bound: of the twelve, the five free attempts are checked and
  // seven are turned away, whatever order the threads run in.
  EXPECT_EQ(checked, options.perEmail.freeAttempts);
  EXPECT_EQ(turnedAway, kAttempts - options.perEmail.freeAttempts);
  // The right password waits too, until the back-off is over.
  EXPECT_EQ(signIn("correct horse battery", "192.0.2.1"), 429);
  // Moves to the very end of the first delay, where the next attempt must be allowed again. The
  // refused attempts before it did not prolong the wait.
  clock->now += options.perEmail.firstDelay;
  EXPECT_EQ(signIn("correct horse battery", "192.0.2.1"), 200);
}

// Addresses that PostgreSQL's lower() folds together under a UTF-8 locale,
// though they differ beyond ASCII letter case: an account's address and a
// variant of it.
struct UnicodeVariant {
  const char* name;
  std::string account;
  std::string variant;
};
// Written as escapes, because some of these characters look just like ordinary letters on the
// screen. Each row is independent of the others: the variants all differ, as each one is
// registered as an account of its own.
const std::vector<UnicodeVariant> kUnicodeVariants = {
    {"Kelvin sign", "kim@example.org", "\u212Aim@example.org"},
    {"capital I with dot", "kim@example.org", "k\u0130m@example.org"},
    {"capital A with ring", "\u00E5sa@example.org", "\u00C5sa@example.org"},
    {"Angstrom sign", "\u00E5sa@example.org", "\u212Bsa@example.org"},
};

// Two addresses are the same if they differ in the case of the letters A to Z and in nothing else.
// The rule has to hold alike for signing in, for registering and for counting failures, and on
// both backends.
TEST_P(BackendTest, EmailAddressesMatchOnlyUpToAsciiLetterCase) {
  const Database database(GetParam());
  const auto storage = database.open();
  auto clock = std::make_shared<ManualClock>();
  ServiceOptions options;
  options.clock = [clock] { return clock->now; };
  SyncService service(*storage, options);
  const std::string password = "correct horse battery";
  int fresh = 0;
  const auto signIn = [&](const std::string& email, const std::string& given) {
    Request request;
    request.method = "POST";
    request.path = "/v1/auth/login";
    // A new address for each attempt, so that the failures add up under the e-mail address alone.
    request.remoteAddress = "203.0.113." + std::to_string(++fresh);
    request.body = Json{{"email", email}, {"password", given}}.dump();
    return service.handle(request).status;
  };
  const auto registration = [&](const std::string& email) {
    return handle(service, "/v1/auth/register", {{"email", email}, {"password", password}}).status;
  };
  ASSERT_EQ(registration("kim@example.org"), 200);
  ASSERT_EQ(registration("\u00E5sa@example.org"), 200);

  for (const UnicodeVariant& test : kUnicodeVariants) {
    SCOPED_TRACE(test.name);
    // Not the account: the right password does not open it, and the
    // variant's own failures leave the account's count alone.
    EXPECT_EQ(signIn(test.variant, password), 401);
    // Starts at 1, because the right password sent to the variant above was already its first
    // failure. With five free attempts, four more follow and the next is answered 429.
    for (int i = 1; i < options.perEmail.freeAttempts; ++i) {
      EXPECT_EQ(signIn(test.variant, "wrong password!"), 401);
    }
    EXPECT_EQ(signIn(test.variant, "wrong password!"), 429);
    // The variant is locked at this point and the account is not, so the two are counted under
    // different keys.
    EXPECT_EQ(signIn(test.account, password), 200);
    // A new account of its own, as the rule says.
    EXPECT_EQ(registration(test.variant), 200);
  }

  // ASCII letter case reaches the account and shares its one count.
  EXPECT_EQ(registration("KIM@Example.ORG"), 409);
  // Five spellings of one address, as many as the free attempts. Each is still checked and gets
  // 401, and together they use up the account's count.
  const std::vector<std::string> asciiVariants = {"KIM@example.org", "Kim@Example.org",
                                                  "kIm@EXAMPLE.ORG", "kim@example.org",
                                                  "KiM@example.oRg"};
  for (const std::string& variant : asciiVariants) {
    EXPECT_EQ(signIn(variant, "wrong password!"), 401) << variant;
  }
  // The right password is refused now in any ASCII spelling, so the failures above were all
  // counted under one key.
  EXPECT_EQ(signIn("kim@example.org", password), 429);
  EXPECT_EQ(signIn("KIM@EXAMPLE.ORG", password), 429);
  clock->now += options.perEmail.firstDelay;
  EXPECT_EQ(signIn("Kim@example.org", password), 200);
}

// Only PostgreSQL has this step to test. The test makes a current database, takes it back by hand
// to the state of version 1 and opens it again.
TEST(PostgreSqlSchema, ADatabaseOfTheFirstVersionIsMigratedToTheAsciiEmailRule) {
  const Database database(Backend::PostgreSql);
  const auto rowOf = [](const std::string& email) {
    return UserRow{"id-" + email, email, "", "Asia/Aden", "hash"};
  };
  {
    // The block closes this storage before the schema is changed underneath it, so the next open
    // starts from what the database holds.
    const auto storage = database.open();
    storage->transaction([&] { ASSERT_TRUE(storage->createUser(rowOf("Kim@example.org"))); });
  }
  // Back to what the first version made: addresses unique by lower().
  database.column(
      "DROP INDEX users_by_email_ascii; "
      "CREATE UNIQUE INDEX users_by_email ON users (lower(email)); "
      "UPDATE schema_version SET version = 1");
  // Makes sure that the old state is really there; otherwise the migration below could pass
  // without having done anything.
  ASSERT_EQ(database.column("SELECT indexname FROM pg_indexes WHERE tablename = 'users' "
                            "ORDER BY indexname"),
            "users_by_email\nusers_pkey\n");

  // Opening is what migrates: the version goes from 1 to 3 in one start, and the old index is
  // replaced by the one for the ASCII rule.
  const auto storage = database.open();
  EXPECT_EQ(database.column("SELECT version FROM schema_version"), "3\n");
  EXPECT_EQ(database.column("SELECT indexname FROM pg_indexes WHERE tablename = 'users' "
                            "ORDER BY indexname"),
            "users_by_email_ascii\nusers_pkey\n");
  storage->transaction([&] {
    const auto found = storage->userByEmail("KIM@EXAMPLE.ORG");
    ASSERT_TRUE(found.has_value());
    // The account made before the migration is still there, with its address as it was first
    // written, and is found in another letter case.
    EXPECT_EQ(found->email, "Kim@example.org");
    EXPECT_FALSE(storage->userByEmail("\u212Aim@example.org").has_value());
    EXPECT_FALSE(storage->createUser(rowOf("kim@example.ORG")));
    // lower() made this one the same address; the rule does not.
    EXPECT_TRUE(storage->createUser(rowOf("\u212Aim@example.org")));
  });
  // A second start finds nothing left to do.
  const auto again = database.open();
  EXPECT_EQ(database.column("SELECT version FROM schema_version"), "3\n");
}

// Walks through the back-off with a clock moved by hand: for one e-mail address, then for one
// network address, then for registrations.
TEST_P(BackendTest, RepeatedSignInFailuresWaitLongerAndLongerWithRetryAfter) {
  const Database database(GetParam());
  const auto storage = database.open();
  auto clock = std::make_shared<ManualClock>();
  ServiceOptions options;
  options.clock = [clock] { return clock->now; };
  // Set to 4, below the five free attempts of an e-mail address, so the tests at the end can tell
  // which of the two limits was reached.
  options.perAddress.freeAttempts = 4;
  SyncService service(*storage, options);
  int fresh = 0;
  const auto attempt = [&](const std::string& email, const std::string& password,
                           std::string address = {}) {
    // Without an address each attempt gets a new one, so just the count of the e-mail address
    // grows. The later parts pass a fixed address to test the other count.
    if (address.empty()) {
      address = "203.0.113." + std::to_string(++fresh);
    }
    Request request;
    request.method = "POST";
    request.path = "/v1/auth/login";
    request.remoteAddress = address;
    request.body = Json{{"email", email}, {"password", password}}.dump();
    return service.handle(request);
  };
  const auto retryAfter = [](const Reply& reply) {
    for (const auto& [name, value] : reply.headers) {
      if (name == "Retry-After") {
        return std::stoi(value);
      }
    }
    // No such header; -1 cannot be mistaken for a real waiting time.
    return -1;
  };
  ASSERT_EQ(handle(service, "/v1/auth/register",
                   {{"email", "a@example.org"}, {"password", "correct horse battery"}})
                .status,
            200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(attempt("a@example.org", "wrong password!").status, 401);
  }
  // Over the limit even the right password waits, in any letter case.
  Reply limited = attempt("A@Example.org", "correct horse battery");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["message"], "محاولات كثيرة. انتظر قليلًا ثم حاول مرة أخرى.");
  EXPECT_EQ(retryAfter(limited), 1);
  // Another address does not lift the limit of the e-mail address.
  EXPECT_EQ(attempt("a@example.org", "correct horse battery", "192.0.2.9").status, 429);

  // After each wait one attempt is checked, and its failure doubles the next wait: 1 second, then
  // 2, then 4. The refused attempt in between does not count, as moving on by exactly the
  // announced time is enough.
  clock->now += std::chrono::seconds(1);
  EXPECT_EQ(attempt("a@example.org", "wrong password!").status, 401);
  EXPECT_EQ(retryAfter(attempt("a@example.org", "wrong password!")), 2);
  clock->now += std::chrono::seconds(2);
  EXPECT_EQ(attempt("a@example.org", "wrong password!").status, 401);
  EXPECT_EQ(retryAfter(attempt("a@example.org", "wrong password!")), 4);
  clock->now += std::chrono::seconds(4);
  // A success forgets the e-mail's failures.
  EXPECT_EQ(attempt("a@example.org", "correct horse battery").status, 200);
  // One failure after the success does not lock again, and the right password works at once. Had
  // the old failures been kept, this one would have brought a wait of 8 seconds.
  EXPECT_EQ(attempt("a@example.org", "wrong password!").status, 401);
  EXPECT_EQ(attempt("a@example.org", "correct horse battery").status, 200);

  // One address trying many e-mail addresses is held by its own count.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        attempt("user" + std::to_string(i) + "@example.org", "guessing away", "192.0.2.7").status,
        401);
  }
  EXPECT_EQ(attempt("new@example.org", "guessing away", "192.0.2.7").status, 429);
  // The same e-mail address from elsewhere is still checked, so the 429 before it came from the
  // network address.
  EXPECT_EQ(attempt("new@example.org", "guessing away", "192.0.2.8").status, 401);
  // Quiet for an hour, a key starts afresh.
  clock->now += std::chrono::hours(1);
  EXPECT_EQ(attempt("new@example.org", "guessing away", "192.0.2.7").status, 401);

  // Registrations count per address whatever their outcome.
  for (int i = 0; i < 4; ++i) {
    Request request;
    request.method = "POST";
    request.path = "/v1/auth/register";
    request.remoteAddress = "198.51.100.1";
    request.body = Json{{"email", "bulk" + std::to_string(i) + "@example.org"},
                        {"password", "correct horse battery"}}
                       .dump();
    ASSERT_EQ(service.handle(request).status, 200) << i;
  }
  Request request;
  request.method = "POST";
  request.path = "/v1/auth/register";
  request.remoteAddress = "198.51.100.1";
  request.body =
      Json{{"email", "one-more@example.org"}, {"password", "correct horse battery"}}.dump();
  const Reply refused = service.handle(request);
  EXPECT_EQ(refused.status, 429);
  EXPECT_GE(retryAfter(refused), 1);
}

// Runs the real program and looks at what an operator gets from it: the help text, the health
// check and the log.
TEST_P(BackendTest, AnswersHealthHelpAndLogsOneLinePerRequestWithoutSecrets) {
  TempDir dir;
  const Database database(GetParam());
  const std::string help = std::string(KORVEL_SERVER_BINARY) + " --help";
  FILE* helpOut = ::popen(help.c_str(), "r");
  ASSERT_NE(helpOut, nullptr);
  std::string usage;
  char chunk[512];
  // Reads the output to its end before pclose, as the program could otherwise block on a full
  // pipe.
  while (std::fgets(chunk, sizeof chunk, helpOut) != nullptr) {
    usage += chunk;
  }
  EXPECT_EQ(WEXITSTATUS(::pclose(helpOut)), 0);
  EXPECT_NE(usage.find("--database"), std::string::npos) << usage;
  EXPECT_NE(usage.find("postgresql://"), std::string::npos) << usage;

  const auto log = dir.path() / "log";
  // The second argument sends the server's log to a file, which is read back after the server has
  // stopped.
  ServerProcess server(
      {"--listen", "127.0.0.1:0", "--database", (dir.path() / "db.sqlite").string()}, log.string());
  httplib::Client client("127.0.0.1", server.port());
  const auto healthy = client.Get("/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(Json::parse(healthy->body)["status"], "ok");
  // The password contains the word "secret" and so does the cursor further down. One search for
  // that word in the log then covers both the body and the query string.
  const auto registered =
      client.Post("/v1/auth/register",
                  Json{{"email", "a@example.org"}, {"password", "secret horse battery"}}.dump(),
                  "application/json");
  ASSERT_TRUE(registered);
  const std::string token = Json::parse(registered->body)["access_token"];
  client.Post("/v1/integrations/some-id/revoke",
              httplib::Headers{{"Authorization", "Bearer " + token}}, "", "application/json");
  client.Get("/v1/sync?cursor=secret-cursor",
             httplib::Headers{{"Authorization", "Bearer " + token}});
  // Stopping comes before the log is read, so that all its lines have been written.
  EXPECT_EQ(server.stop(), 0);

  std::ifstream file(log);
  std::vector<Json> lines;
  for (std::string line; std::getline(file, line);) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // Parsing throws if a line is not JSON by itself, which would fail the test: each request must
    // give one complete object on one line.
    lines.push_back(Json::parse(line));
  }
  // One line for each of the four requests sent: the health check, the registration, the
  // revocation and the feed page.
  ASSERT_EQ(lines.size(), 4u);
  // Requests on different connections may be logged in any order.
  std::vector<std::tuple<std::string, std::string, int>> logged;
  for (const Json& line : lines) {
    EXPECT_TRUE(line["duration_ms"].is_number()) << line.dump();
    EXPECT_TRUE(line["time"].is_string());
    logged.emplace_back(line["method"], line["route"], line["status"]);
  }
  std::sort(logged.begin(), logged.end());
  // In sorted order, like the list it is compared with. The route is logged without its query, and
  // the id in the path is replaced by {id}, so neither the cursor nor an id ends up in the log.
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"GET", "/health", 200},
      {"GET", "/v1/sync", 400},
      {"POST", "/v1/auth/register", 200},
      {"POST", "/v1/integrations/{id}/revoke", 404}};
  EXPECT_EQ(logged, expected);
}

// Runs each parameterised test once on SQLite and once on PostgreSQL, so both storages are held to
// the same behaviour.
const auto kBackends = ::testing::Values(Backend::Sqlite, Backend::PostgreSql);
INSTANTIATE_TEST_SUITE_P(Backends, ServerTest, kBackends, backendName);
// A fixture derived from another one is a test suite of its own for GoogleTest, so each needs its
// own line here; a new fixture with TEST_P tests must be added as well.
INSTANTIATE_TEST_SUITE_P(Backends, VoiceServerTest, kBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, BuiltinTextServerTest, kBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, kBackends, backendName);

}  // namespace
}  // namespace korvel::server
