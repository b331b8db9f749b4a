// Bearer tokens end: by the sign-out request, and by staying unused for the
// idle limit. Run through the service on both backends, with a calendar
// clock the tests move by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends.h"
#include "korvel/server/sync_service.h"

namespace korvel::server {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

constexpr const char* kSignInAgain = "انتهت جلسة الدخول. سجّل الدخول من جديد.";

// The last_used column holds whole seconds since the epoch, so times are cut to seconds before
// they are compared with it.
std::int64_t epochSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<seconds>(time.time_since_epoch()).count();
}

// Sends requests straight to SyncService::handle, without a network. Time stands still until a
// test changes now_, so a limit can be met to the second.
class TokenTest : public ::testing::TestWithParam<Backend> {
 protected:
  explicit TokenTest(std::chrono::seconds idleLimit = days(10))
      : database_(GetParam()), storage_(database_.open()), service_(*storage_, [&] {
          ServiceOptions options;
          options.tokenIdleLimit = idleLimit;
          // Captures the fixture, not the time: each call reads now_ as it is then, so a test
          // moves the service's clock by assigning to now_.
          options.wallClock = [this] { return now_; };
          return options;
        }()) {}

  // Splits the path at the first question mark: "/v1/sync?cursor=0" becomes the path "/v1/sync"
  // and query["cursor"] = "0". It reads one name and value pair; a second would end up in the
  // first one's value.
  Reply send(const std::string& method, const std::string& path, const std::string& token,
             const Json& body = nullptr) {
    Request request;
    request.method = method;
    const auto query = path.find('?');
    request.path = path.substr(0, query);
    if (query != std::string::npos) {
      const std::string pair = path.substr(query + 1);
      request.query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    request.authorization = token.empty() ? "" : "Bearer " + token;
    request.body = body.is_null() ? "" : body.dump();
    return service_.handle(request);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed
  // registration yields an empty token, and send() then leaves the authorization empty.
  std::string registerAccount(const std::string& email) {
    const Reply reply = send("POST", "/v1/auth/register", "",
                             {{"email", email}, {"password", "correct horse battery"}});
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    return reply.body.value("access_token", "");
  }
  std::string signIn(const std::string& email) {
    const Reply reply = send("POST", "/v1/auth/login", "",
                             {{"email", email}, {"password", "correct horse battery"}});
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    return reply.body.value("access_token", "");
  }
  Reply createTask(const std::string& token, const std::string& id) {
    return send("POST", "/v1/commands", token,
                {{"schema_version", 1},
                 {"command_id", "create-" + id},
                 {"operation", "create_task"},
                 {"args", {{"id", id}, {"title", "مهمة"}}}});
  }
  // Every token's recorded last use, oldest first, one a line.
  std::string lastUses() const {
    return database_.column("SELECT last_used FROM tokens ORDER BY last_used");
  }
  // The text lastUses() gives when there is exactly one token, so comparing the two also checks
  // that no other token is left.
  std::string at(std::chrono::system_clock::time_point time) const {
    return std::to_string(epochSeconds(time)) + "\n";
  }

  // Members are built in this order and destroyed in reverse: the time comes before the service
  // whose clock reads it, and the database before the storage opened on it.
  std::chrono::system_clock::time_point now_ =
      std::chrono::floor<seconds>(std::chrono::system_clock::now());
  Database database_;
  std::unique_ptr<Storage> storage_;
  SyncService service_;
};

TEST_P(TokenTest, SignOutRevokesOnlyTheTokenItIsSentWith) {
  const std::string first = registerAccount("a@example.org");
  const std::string second = signIn("a@example.org");
  const std::string other = registerAccount("b@example.org");
  ASSERT_EQ(createTask(first, "t1").status, 200);

  const Reply signedOut = send("POST", "/v1/auth/sign-out", first);
  EXPECT_EQ(signedOut.status, 200);
  EXPECT_EQ(signedOut.body, Json({{"status", "signed_out"}}));
  // Three tokens were issued, two to the first account and one to the second. Two rows remain, so
  // signing out deletes the row.
  EXPECT_EQ(database_.column("SELECT count(*) FROM tokens"), "2\n");

  // The revoked token is refused everywhere, as any unknown token.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/sync?cursor=0"},
                                                        {"GET", "/v1/integrations"},
                                                        {"POST", "/v1/auth/sign-out"}}) {
    SCOPED_TRACE(path);
    const Reply refused = send(method, path, first);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["message"], kSignInAgain);
  }
  EXPECT_EQ(createTask(first, "t2").status, 401);
  // The account's other token and other accounts go on as before.
  const Reply feed = send("GET", "/v1/sync?cursor=0", second);
  EXPECT_EQ(feed.status, 200);
  EXPECT_NE(feed.text.find(R"("entity_id":"t1")"), std::string::npos) << feed.text;
  EXPECT_EQ(createTask(second, "t3").status, 200);
  EXPECT_EQ(send("GET", "/v1/sync?cursor=0", other).status, 200);

  struct Refused {
    const char* name;
    std::string method;
    std::string authorization;
    int status;
  };
  for (const Refused& refused : std::vector<Refused>{
           {"no token", "POST", "", 401},
           {"unknown token", "POST", "Bearer not-a-token", 401},
           {"another scheme", "POST", "Basic " + second, 401},
           {"GET", "GET", "Bearer " + second, 405},
       }) {
    SCOPED_TRACE(refused.name);
    Request request;
    request.method = refused.method;
    request.path = "/v1/auth/sign-out";
    request.authorization = refused.authorization;
    EXPECT_EQ(service_.handle(request).status, refused.status);
  }
  // Still works after the loop: neither the Basic header nor the GET carrying this very token
  // signed it out.
  EXPECT_EQ(send("GET", "/v1/integrations", second).status, 200);
  EXPECT_EQ(SyncService::routeOf("/v1/auth/sign-out"), "/v1/auth/sign-out");
}

TEST_P(TokenTest, ATokenIdleForTheLimitIsRefusedOnEveryRoute) {
  const std::string token = registerAccount("a@example.org");
  ASSERT_EQ(createTask(token, "t1").status, 200);
  // Exactly the limit, as the clock has not moved since registration: idle time equal to the limit
  // is already too long.
  now_ += days(10);
  const std::vector<std::function<Reply()>> uses{
      [&] { return send("GET", "/v1/sync?cursor=0", token); },
      [&] { return send("GET", "/v1/integrations", token); },
      [&] { return createTask(token, "t2"); },
      [&] {
        return send("POST", "/v1/commands", token,
                    {{"schema_version", 1},
                     {"command_id", "c2"},
                     {"operation", "complete_task"},
                     {"target", {{"entity_id", "t1"}, {"base_revision", 1}}}});
      },
      [&] {
        return send("POST", "/v1/auth/change-password", token,
                    {{"current_password", "correct horse battery"},
                     {"new_password", "another long password"}});
      },
      // Last: it removes the token.
      [&] { return send("POST", "/v1/auth/sign-out", token); },
  };
  for (std::size_t i = 0; i < uses.size(); ++i) {
    SCOPED_TRACE(i);
    const Reply refused = uses[i]();
    EXPECT_EQ(refused.status, 401) << refused.body.dump();
    EXPECT_EQ(refused.body["message"], kSignInAgain);
  }
  // Nothing was done with it, and signing out removed it all the same.
  EXPECT_EQ(lastUses(), "");
  // Signing in with the old password shows that the refused change-password left it in place. The
  // feed then shows a task still open, so complete_task did nothing, and no t2.
  const std::string again = signIn("a@example.org");
  const Reply feed = send("GET", "/v1/sync?cursor=0", again);
  EXPECT_EQ(feed.status, 200);
  EXPECT_NE(feed.text.find(R"("status":"open")"), std::string::npos) << feed.text;
  EXPECT_EQ(feed.text.find(R"("entity_id":"t2")"), std::string::npos) << feed.text;
}

// Each way a device uses its token restarts the token's clock, so it keeps
// working past the limit counted from sign-in; a use within a day of the
// recorded one writes nothing.
TEST_P(TokenTest, EachUseRestartsTheClockButWritesAtMostOnceADay) {
  // This token is thrown away. Ten days later it has reached the limit, so the loop's first
  // sign-in removes it and lastUses() holds a single line.
  ASSERT_EQ(createTask(registerAccount("a@example.org"), "t1").status, 200);
  now_ += days(10);
  std::int64_t revision = 1;
  int created = 0;
  struct Use {
    const char* name;
    std::function<Reply(const std::string& token)> send;
  };
  const std::vector<Use> uses{
      {"feed page", [&](const std::string& t) { return send("GET", "/v1/sync?cursor=0", t); }},
      {"new entity",
       [&](const std::string& t) { return createTask(t, "new" + std::to_string(++created)); }},
      {"change of an entity",
       [&](const std::string& t) {
         const Reply reply = send("POST", "/v1/commands", t,
                                  {{"schema_version", 1},
                                   {"command_id", "update" + std::to_string(revision)},
                                   {"operation", "update_task"},
                                   {"args", {{"title", "عنوان " + std::to_string(revision)}}},
                                   {"target", {{"entity_id", "t1"}, {"base_revision", revision}}}});
         // Moves on only when the update was applied. The first three sends succeed and take the
         // revision from 1 to 4; the fourth is refused and leaves it at 4.
         revision += reply.status == 200 ? 1 : 0;
         return reply;
       }},
      {"other request", [&](const std::string& t) { return send("GET", "/v1/integrations", t); }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    // Tokens left idle by the cases before are removed by this sign-in.
    const auto signedIn = now_;
    const std::string token = signIn("a@example.org");
    EXPECT_EQ(lastUses(), at(signedIn));

    // 23 hours is under a day, so the use is accepted but the recorded time stays that of the
    // sign-in.
    now_ += hours(23);
    EXPECT_EQ(use.send(token).status, 200);
    EXPECT_EQ(lastUses(), at(signedIn));
    // Now 9 days and 23 hours after the recorded sign-in: an hour inside the limit, and more than
    // a day, so this use is written.
    now_ += days(9);
    EXPECT_EQ(use.send(token).status, 200);
    const auto recorded = now_;
    EXPECT_EQ(lastUses(), at(recorded));
    // Past the limit counted from sign-in, a second short of it from the
    // recorded use.
    now_ = recorded + days(10) - seconds(1);
    EXPECT_EQ(use.send(token).status, 200);
    EXPECT_EQ(lastUses(), at(now_));
    // Ten days to the second after the last recorded use. The token is left idle for the next
    // case's sign-in to remove.
    now_ += days(10);
    EXPECT_EQ(use.send(token).status, 401);
    EXPECT_EQ(send("GET", "/v1/integrations", token).status, 401);
  }
}

// With a limit under eight days a use is recorded after an eighth of it.
class ShortLimitTokenTest : public TokenTest {
 protected:
  ShortLimitTokenTest() : TokenTest(days(1)) {}
};

TEST_P(ShortLimitTokenTest, UsesAreRecordedOftenEnoughToKeepAnActiveTokenWorking) {
  const auto signedIn = now_;
  const std::string token = registerAccount("a@example.org");
  // An eighth of the one-day limit is three hours. A second short of that, the use is accepted but
  // not recorded.
  now_ += hours(3) - seconds(1);
  EXPECT_EQ(send("GET", "/v1/sync?cursor=0", token).status, 200);
  EXPECT_EQ(lastUses(), at(signedIn));
  // Used every 20 hours, a token whose limit is a day works for a week.
  for (int i = 0; i < 8; ++i) {
    // The first round still counts from sign-in: three hours less a second plus 20 hours is
    // 22:59:59, within the day. Later rounds come 20 hours after a recorded use. All are past
    // three hours, so each is written.
    now_ += hours(20);
    ASSERT_EQ(send("GET", "/v1/sync?cursor=0", token).status, 200) << i;
    EXPECT_EQ(lastUses(), at(now_));
  }
}

// Tokens of a database made before tokens expired count as used when it is
// first opened, and expire from then on.
TEST_P(TokenTest, TokensOfAnEarlierDatabaseCountAsUsedWhenItIsOpened) {
  const std::string token = registerAccount("a@example.org");
  // Closes the storage before its table is altered. service_ was built on this storage, so from
  // here on the test uses neither it nor the helpers that call it.
  storage_.reset();
  // The tokens table as the version before this one left it.
  database_.column(GetParam() == Backend::Sqlite
                       ? "DROP INDEX tokens_by_last_use; ALTER TABLE tokens DROP COLUMN last_used;"
                       : "DROP INDEX tokens_by_last_use; ALTER TABLE tokens DROP COLUMN last_used; "
                         "UPDATE schema_version SET version = 2;");
  // Opening stamps the old tokens with the real time, not with now_, so the stamp can only be
  // checked to lie between two readings of the system clock.
  const std::int64_t before = epochSeconds(std::chrono::system_clock::now());
  const auto reopened = database_.open();
  const std::int64_t after = epochSeconds(std::chrono::system_clock::now());
  const std::int64_t migrated = std::stoll(lastUses());
  EXPECT_GE(migrated, before);
  EXPECT_LE(migrated, after);
  if (GetParam() == Backend::PostgreSql) {
    EXPECT_EQ(database_.column("SELECT version FROM schema_version"), "3\n");
  }

  // Starts at the stamp, so the limit counts from the opening. The service's clock refers to this
  // variable, which is therefore declared before the service and outlives it.
  auto clock = std::chrono::system_clock::time_point(seconds(migrated));
  ServiceOptions options;
  options.tokenIdleLimit = days(180);
  options.wallClock = [&clock] { return clock; };
  SyncService service(*reopened, options);
  Request request;
  request.method = "GET";
  request.path = "/v1/integrations";
  request.authorization = "Bearer " + token;
  // A second short of the limit the token works, and the use is recorded, as more than a day has
  // passed. The next 180 days count from here and reach the limit exactly.
  clock += days(180) - seconds(1);
  EXPECT_EQ(service.handle(request).status, 200);
  clock += days(180);
  EXPECT_EQ(service.handle(request).status, 401);
}

const auto kBackends = ::testing::Values(Backend::Sqlite, Backend::PostgreSql);
// A derived fixture is a suite of its own in gtest, so both need an instantiation for their tests
// to run on the two backends.
INSTANTIATE_TEST_SUITE_P(Backends, TokenTest, kBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, ShortLimitTokenTest, kBackends, backendName);

}  // namespace
}  // namespace korvel::server
