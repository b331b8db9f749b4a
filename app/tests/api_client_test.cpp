/*
 * Drives ApiClient against a ScriptedServer, which plays prepared raw answers and records the
 * requests it receives, so both directions can be checked byte by byte. A test sets answers with
 * answer() or respond(), runs the client's coroutine to its end with await, and then looks at
 * requests(). An answer ends as a Json object, as an ApiException when the server refused or sent
 * unusable content, or as a TransportError when no complete HTTP answer arrived. Keeping the last
 * two apart is a rule that many tests here check. decode and validateBaseUrl are also called
 * directly, without a server.
 */
#include "data/api_client.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "scripted_server.h"
#include "support/await_task.h"
#include "support/expect_api_exception.h"

namespace korvel::app {
namespace {

using testing::AnswerStep;
using testing::await;
using testing::expectApiException;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// Short limits so that a stalled server ends a test quickly.
ApiTimeouts shortLimits() { return {2s, 2s, 2s, 2s}; }

// GoogleTest builds a new fixture for each test, so recorded requests and connection numbers start
// afresh. Within one test they add up over all clients, which is why loops compare the total or
// search by target.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApplication(); }

  // Passing std::nullopt gives a client without a token, which sends no Authorization header. The
  // client can be returned by value because it is built directly in the caller's variable.
  ApiClient client(std::optional<QString> token = QStringLiteral("tok-1"),
                   ApiTimeouts limits = shortLimits()) {
    return ApiClient(QString::fromStdString(server.baseUrl()), std::move(token), limits);
  }

  ScriptedServer server;
};

// If `result` is set, only the returned object is compared and the remaining fields are ignored.
// If it is empty, message, status and current must all match; the default for `current`, an empty
// object, is what a refusal holds when the answer has no usable one.
struct AnswerCase {
  const char* name;
  std::string answer;
  // Either the object expected back, or the refusal expected.
  std::optional<Json> result{};
  QString message{};
  int status = 0;
  Json current = Json::object();
};

TEST_F(ApiClientTest, MapsEveryAnswerToAnObjectOrARefusal) {
  const std::string html = "<html><body>Internal error</body></html>";
  const std::vector<AnswerCase> cases = {
      {"204 without a body", ScriptedServer::response(204, "No Content", "", ""), Json::object()},
      // HTTP gives a 204 no body: the transport leaves the bytes unread.
      {"204 with a body", ScriptedServer::json(204, R"({"a":1})"), Json::object()},
      {"200 with an object", ScriptedServer::json(200, R"({"ok":true,"n":"٣"})"),
       Json{{"ok", true}, {"n", "٣"}}},
      {"200 with a list", ScriptedServer::json(200, "[1,2]"), std::nullopt,
       QStringLiteral("استجابة الخادم غير صالحة. لم تؤكد المزامنة."), 200},
      {"200 with invalid UTF-8", ScriptedServer::json(200, "{\"a\":\"\xC3\x28\"}"), std::nullopt,
       QStringLiteral("استجابة الخادم غير صالحة. لم تؤكد المزامنة."), 200},
      {"201 with a lone surrogate escape", ScriptedServer::json(201, R"({"a":"\ud800"})"),
       std::nullopt, QStringLiteral("استجابة الخادم غير صالحة. لم تؤكد المزامنة."), 201},
      {"500 with HTML", ScriptedServer::response(500, "Oops", "text/html", html), std::nullopt,
       QStringLiteral("تعذر الاتصال بالخادم (500)."), 500},
      {"409 with message and current",
       ScriptedServer::json(409,
                            R"({"message":"تغيرت المهمة","current":{"id":"t1","revision":4}})"),
       std::nullopt, QStringLiteral("تغيرت المهمة"), 409, Json{{"id", "t1"}, {"revision", 4}}},
      {"422 whose current is not an object",
       ScriptedServer::json(422, R"({"message":"x","current":[1]})"), std::nullopt,
       QStringLiteral("x"), 422},
      {"404 with invalid UTF-8", ScriptedServer::json(404, "{\"message\":\"\xFF\"}"), std::nullopt,
       QStringLiteral("تعذر الاتصال بالخادم (404)."), 404},
      {"302 is not followed",
       ScriptedServer::response(302, "Found", "", "", "Location: http://127.0.0.1:1/elsewhere\r\n"),
       std::nullopt, QStringLiteral("تعذر الاتصال بالخادم (302)."), 302},
      {"401 with a message", ScriptedServer::json(401, R"({"message":"انتهت الجلسة"})"),
       std::nullopt, QStringLiteral("انتهت الجلسة"), 401},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.answer);
    auto api = client();
    if (c.result) {
      EXPECT_EQ(await(api.get(QStringLiteral("/v1/me/ai-entitlement"))), *c.result);
      continue;
    }
    const ApiException error =
        expectApiException([&] { await(api.get(QStringLiteral("/v1/me/ai-entitlement"))); });
    EXPECT_EQ(error.message(), c.message);
    // what() holds the same text as UTF-8, so code that knows only std::exception can still show
    // the message.
    EXPECT_EQ(QString::fromUtf8(error.what()), c.message);
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.current(), c.current);
  }
  // The redirect target was never asked for: one request per case.
  EXPECT_EQ(server.requests().size(), cases.size());

  // A body that does reach decode with a 204 is read like any success.
  EXPECT_EQ(ApiClient::decode(204, R"({"a":1})"), (Json{{"a", 1}}));
  // The status does not excuse the content: a list is refused with 204 just as with 200.
  EXPECT_THROW(ApiClient::decode(204, "[]"), ApiException);
}

// Records nest a few levels; an answer nested far deeper is refused whole
// instead of being handed to code that walks it recursively.
TEST_F(ApiClientTest, AnswersNestedTooDeeplyAreRefused) {
  // nested(2, "1") gives {"a":{"a":1}}: the opening text is repeated, then the leaf, then as many
  // closing braces.
  auto nested = [](int depth, const std::string& leaf) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += leaf;
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
  };
  const QString unreadable = QStringLiteral("استجابة الخادم غير صالحة. لم تؤكد المزامنة.");
  // Five characters to open and one to close each level make 1,200,001 bytes, so depth rather than
  // size is what gets this text refused. The string goes straight to decode; no server takes part.
  const std::string deep = nested(200000, "1");
  try {
    (void)ApiClient::decode(200, QByteArray::fromStdString(deep));
    ADD_FAILURE() << "a success nested 200000 deep was accepted";
  } catch (const ApiException& error) {
    EXPECT_EQ(error.message(), unreadable);
    EXPECT_EQ(error.status(), 200);
  }
  // A refusal stays a refusal when its body is too deep to read: the status 409 survives and
  // `current` falls back to an empty object. The outer object with the message adds one more
  // level.
  try {
    (void)ApiClient::decode(409,
                            QByteArray::fromStdString(R"({"message":"x","current":)" + deep + "}"));
    ADD_FAILURE() << "a refusal was accepted";
  } catch (const ApiException& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.current(), Json::object());
  }
  // What real answers hold is well inside the limit.
  EXPECT_EQ(
      ApiClient::decode(200, QByteArray::fromStdString(nested(60, "1")))["a"]["a"]["a"].size(), 1u);
}

// Two clients send three requests to one server, so the indexes below follow the order of the
// calls: 0 and 1 with the token, 2 without.
TEST_F(ApiClientTest, SendsJsonHeadersTokenAndBody) {
  server.answer(ScriptedServer::json(200, "{}"));
  auto api = client();
  const Json body = {{"email", "a@b.c"}, {"password", "كلمة سر طويلة"}};
  await(api.post(QStringLiteral("/v1/auth/login"), body));
  await(api.get(QStringLiteral("/v1/sync?cursor=42")));
  // %2F must reach the server as typed. Decoded to a slash it would split one path segment into
  // two and address another resource.
  auto anonymous = client(std::nullopt);
  await(anonymous.post(QStringLiteral("/v1/integrations/a%2Fb/revoke")));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/auth/login");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-1");
  // The first comparison checks the content, the second the exact bytes, including the order of
  // the keys and the Arabic text as UTF-8.
  EXPECT_EQ(Json::parse(requests[0].body), body);
  EXPECT_EQ(requests[0].body, body.dump());  // key order kept

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/sync?cursor=42");
  // The JSON content type is sent with a GET too, although there is no body.
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_TRUE(requests[1].body.empty());

  EXPECT_EQ(requests[2].target, "/v1/integrations/a%2Fb/revoke");
  // Without a token the header is missing altogether, not sent with an empty value.
  EXPECT_EQ(requests[2].headers.count("authorization"), 0u);
  // A post without a body argument sends no bytes, neither "null" nor "{}".
  EXPECT_TRUE(requests[2].body.empty());
}

// A 200 alone does not confirm a command. The acknowledgement must name the same command and
// entity, or the caller could mark the wrong change as stored.
TEST_F(ApiClientTest, AcceptsOnlyAnAcknowledgementThatEchoesTheCommand) {
  const Json envelope = {{"schema_version", 1},
                         {"command_id", "c-1"},
                         {"operation", "update_task"},
                         {"args", {{"title", "x"}}},
                         {"target", {{"entity_id", "t-1"}, {"base_revision", 2}}},
                         {"execution_mode", "execute"}};
  struct Ack {
    const char* body;
    bool accepted;
  };
  // Accepted are the statuses "applied" and "duplicate" with both ids echoed and a revision that
  // reads as a positive number: 3, the string "3" and 3.7 all pass. Refused are a wrong or missing
  // command id, another entity, the status "queued", and a revision that is 0, "x", true or
  // absent.
  const std::vector<Ack> acks = {
      {R"({"command_id":"c-1","entity_id":"t-1","revision":3,"status":"applied","task":{"id":"t-1"}})",
       true},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":"3","status":"duplicate"})", true},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":3.7,"status":"applied"})", true},
      {R"({"command_id":"c-2","entity_id":"t-1","revision":3,"status":"applied"})", false},
      {R"({"entity_id":"t-1","revision":3,"status":"applied"})", false},
      {R"({"command_id":"c-1","entity_id":"t-2","revision":3,"status":"applied"})", false},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":0,"status":"applied"})", false},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":"x","status":"applied"})", false},
      {R"({"command_id":"c-1","entity_id":"t-1","status":"applied"})", false},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":3,"status":"queued"})", false},
      {R"({"command_id":"c-1","entity_id":"t-1","revision":true,"status":"applied"})", false},
  };
  for (const Ack& ack : acks) {
    SCOPED_TRACE(ack.body);
    server.answer(ScriptedServer::json(200, ack.body));
    auto api = client();
    // Returns the answer so that the same call serves both branches: one compares the value, the
    // other expects the exception.
    const auto send = [&] {
      return await(api.sendCommand(QStringLiteral("c-1"), QStringLiteral("t-1"), envelope));
    };
    if (ack.accepted) {
      // The caller gets the acknowledgement as it was sent: a revision given as "3" remains a
      // string and is not turned into a number.
      EXPECT_EQ(send(), Json::parse(ack.body));
    } else {
      const ApiException error = expectApiException(send);
      EXPECT_EQ(error.message(),
                QStringLiteral("لم يصل تأكيد صالح للعملية. بقيت محفوظة لإعادة المزامنة."));
      // The HTTP status was 200, yet the error reports 0: it is the client's own verdict on the
      // answer, not a refusal by the server. Callers can tell the two apart by this.
      EXPECT_EQ(error.status(), 0);
      EXPECT_EQ(error.current(), Json::object());
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/v1/commands");
  // The envelope goes out unchanged. The two ids passed beside it serve to check the answer and
  // add nothing to the body.
  EXPECT_EQ(requests[0].body, envelope.dump());

  // A refusal of the command keeps the server's message and copy.
  server.answer(ScriptedServer::json(409, R"({"message":"م","current":{"id":"t-1"}})"));
  // A 409 is handled as a refusal before the acknowledgement check matters, so its status and
  // `current` reach the caller instead of the status 0 used above.
  auto api = client();
  const ApiException refused = expectApiException(
      [&] { await(api.sendCommand(QStringLiteral("c-1"), QStringLiteral("t-1"), envelope)); });
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.current(), (Json{{"id", "t-1"}}));
}

TEST_F(ApiClientTest, TimeLimitsEndTheCallWithATransportFailure) {
  // All four limits are 1 s and the stalls last 5 s, so whichever limit applies runs out long
  // before the server goes on.
  const ApiTimeouts limits{1000ms, 1000ms, 1000ms, 1000ms};
  struct Stall {
    const char* name;
    std::vector<AnswerStep> steps;
  };
  // Content-Length 20 fits the last answer of this test exactly: {"a": has 5 bytes and
  // "0123456789ab"} has 15. In the stalled case only the first 5 arrive in time.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
      "Connection: close\r\n\r\n";
  // The two places where a wait can hang: before the first byte of the answer, and after a
  // complete head while the body is still owed.
  const std::vector<Stall> stalls = {
      {"no answer begins", {AnswerStep{5s, ScriptedServer::json(200, "{}")}}},
      {"the body stalls", {AnswerStep{0ms, head + "{\"a\":"}, AnswerStep{5s, "1}"}}},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    server.answer(stall.steps);
    auto api = client(QStringLiteral("t"), limits);
    // ApiException is caught only to report it. Callers treat it as the server's word, and a
    // timeout says nothing about whether the server handled the request.
    try {
      await(api.get(QStringLiteral("/v1/integrations")));
      ADD_FAILURE() << "no failure";
    } catch (const ApiException&) {
      ADD_FAILURE() << "a time limit is no ApiException";
    } catch (const TransportError& error) {
      EXPECT_TRUE(error.timedOut());
      EXPECT_EQ(error.error(), QNetworkReply::TimeoutError);
    }
  }

  // Each wait has its own limit: an answer that begins and ends within its
  // limits is taken even when the two waits together exceed one limit.
  server.answer({AnswerStep{600ms, head + "{\"a\":"}, AnswerStep{600ms, "\"0123456789ab\"}"}});
  // 600 ms until the head and 600 ms until the rest make 1200 ms, above the 1000 ms limit, while
  // each wait stays below it. One limit over the whole call would fail here.
  auto api = client(QStringLiteral("t"), limits);
  EXPECT_EQ(await(api.get(QStringLiteral("/v1/integrations"))), (Json{{"a", "0123456789ab"}}));
}

TEST_F(ApiClientTest, TransportFaultsAreNoApiException) {
  // The inner block ends the server before the client is made, which leaves an address with nobody
  // answering behind it.
  std::string deadUrl;
  {
    ScriptedServer gone;
    deadUrl = gone.baseUrl();
  }
  ApiClient api(QString::fromStdString(deadUrl), std::nullopt, shortLimits());
  EXPECT_THROW(await(api.get(QStringLiteral("/v1/integrations"))), TransportError);

  // Using a client after close() is reported as a TransportError as well, not as a refusal.
  api.close();
  EXPECT_THROW(await(api.get(QStringLiteral("/v1/integrations"))), TransportError);

  // A success whose body is cut short never reaches decode.
  server.answer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{}");
  // The head promises 40 bytes and 2 arrive. Those 2 are a valid empty object, so a client that
  // ignored the length would return it as a success.
  auto cut = client();
  try {
    await(cut.get(QStringLiteral("/v1/integrations")));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    // The connection ended early; no time limit ran out. The flag must keep these two causes
    // apart.
    EXPECT_FALSE(error.timedOut());
  }
}

// A caller may drop its client as soon as it has the answer (sign-in uses a
// client for one request), before the finished request has let go of it.
TEST_F(ApiClientTest, ClientMayGoRightAfterItsAnswer) {
  // Both ways out of the co_await are tried, by return value and by exception, since the client is
  // destroyed right after either.
  for (const std::string& answer :
       {ScriptedServer::json(200, "{}"), ScriptedServer::json(401, R"({"message":"لا"})")}) {
    server.answer(answer);
    // The captured `this` lives in the lambda object, not in the coroutine's frame. The lambda
    // therefore has a name and stays in scope until await returns; calling a temporary one would
    // leave the coroutine with a dangling capture after its first suspension.
    auto oneRequest = [this]() -> QCoro::Task<bool> {
      auto api = std::make_unique<ApiClient>(QString::fromStdString(server.baseUrl()), std::nullopt,
                                             shortLimits());
      bool ok = true;
      try {
        co_await api->post(QStringLiteral("/v1/auth/login"), Json::object());
      } catch (const ApiException&) {
        ok = false;
      }
      // Nothing returns to the event loop between the answer and these two lines, so the client
      // goes while the code that delivered the answer may still have work to finish.
      api->close();
      api.reset();
      co_return ok;
    };
    const bool ok = await(oneRequest());
    // The 200 must give true and the 401 false, so the exception really did cross the co_await in
    // the second round.
    EXPECT_EQ(ok, answer.find("200") != std::string::npos);
    QCoreApplication::processEvents();  // the deferred deletions run here
  }
}

// A complete answer that leaves the connection open for the next request.
std::string keptAlive(const std::string& body) {
  // HTTP/1.1 keeps a connection open unless told otherwise, and there is no "Connection: close"
  // here. The length is then the only sign of where the answer ends; size() counts bytes, as the
  // header requires.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The form chunk sizes take: hexadecimal without a prefix, so 20 becomes "14" and 15 becomes "f".
std::string hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

TEST_F(ApiClientTest, KeepsConnectionsAliveAndSendsOnceMoreWhenAKeptOneWasClosed) {
  server.keepConnections(true);
  // "/closed" finds the first connection closed by the server without an
  // answer, as when its idle time ran out just as the request went out.
  server.respond([](const testing::RecordedRequest& request) -> std::vector<AnswerStep> {
    // An empty list of steps makes the server close without sending a byte. The condition holds
    // only for connection 0, so the same request gets its answer when it comes again on connection
    // 1.
    if (request.target == "/closed" && request.connection == 0) return {};
    return {AnswerStep{0ms, keptAlive(R"({"target":")" + request.target + "\"}")}};
  });
  auto api = client();
  // The calls run one after the other, so each can reuse the connection of the one before. The
  // answer repeats the target, which shows that no call received the answer meant for another.
  for (const char* target : {"/a", "/b", "/closed", "/c"}) {
    EXPECT_EQ(await(api.post(QString::fromLatin1(target), Json{{"n", 1}})),
              (Json{{"target", target}}));
  }
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& request : server.requests()) {
    seen.emplace_back(request.target, request.connection);
    // Checked for each recorded request, so the one sent again must carry its whole body again.
    EXPECT_EQ(request.body, R"({"n":1})");
  }
  // Four calls make five requests: "/closed" is seen on connection 0, then on 1, and "/c" stays on
  // the new connection. The caller notices nothing of the repeat, even though these are POSTs.
  const std::vector<std::pair<std::string, int>> expected = {
      {"/a", 0}, {"/b", 0}, {"/closed", 0}, {"/closed", 1}, {"/c", 1}};
  EXPECT_EQ(seen, expected);
  api.close();  // lets the server go on to the next connection

  // A new connection closed without an answer is a transport fault, and the
  // request went once.
  server.respond([](const testing::RecordedRequest&) { return std::vector<AnswerStep>{}; });
  // A new client holds no kept connection, so the rule for sending once more does not apply to its
  // first request.
  auto fresh = client();
  EXPECT_THROW(await(fresh.get(QStringLiteral("/once"))), TransportError);
  // The list still holds the five earlier requests, so this one is counted by its target.
  const auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& request) { return request.target == "/once"; }),
            1);
}

// A body far larger than the socket takes at once arrives whole and in
// order, on a new connection and on a kept one: what the kernel does not take
// goes out later.
TEST_F(ApiClientTest, BodiesLargerThanTheSocketTakesAtOnceArriveWhole) {
  server.keepConnections(true);
  // After each answer the server reads nothing for a while, so that the
  // kernel's buffers fill while the next request is being sent.
  server.respond([](const testing::RecordedRequest&) -> std::vector<AnswerStep> {
    return {AnswerStep{0ms, keptAlive("{}")}, AnswerStep{300ms, ""}};
  });
  auto api = client();
  std::string notes;
  // 8u << 20 is 8,388,608 bytes. The text counts 0,1,2, and so on, so a piece that is lost,
  // doubled or out of place changes the content and not just the length.
  for (int i = 0; notes.size() < 8u << 20; ++i) notes += std::to_string(i) + ",";
  const Json body = {{"notes", notes}};
  // The first round opens the connection and the second reuses it, which the check for connection
  // 0 confirms for both.
  for (int i = 0; i < 2; ++i) await(api.post(QStringLiteral("/large"), body));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.connection, 0);
    // Comparing inside EXPECT_TRUE keeps a failure readable: EXPECT_EQ would print both texts of
    // more than 8 MiB.
    EXPECT_TRUE(request.body == body.dump()) << request.body.size() << " bytes arrived";
  }
}

// A client destroyed while its requests wait (the store let go of it) ends
// them, whether they wait on a connection of their own or a kept one.
TEST_F(ApiClientTest, AClientDestroyedMidRequestEndsItsRequests) {
  server.keepConnections(true);
  server.respond([](const testing::RecordedRequest& request) -> std::vector<AnswerStep> {
    if (request.target == "/stalls") return {AnswerStep{5s, keptAlive("{}")}};
    return {AnswerStep{0ms, keptAlive("{}")}};
  });
  // Held by pointer so that the timer below can destroy the client while its call is still
  // pending.
  auto api = std::make_unique<ApiClient>(QString::fromStdString(server.baseUrl()), std::nullopt,
                                         shortLimits());
  await(api->get(QStringLiteral("/first")));  // leaves a kept connection
  // A QCoro task runs as soon as it is created, up to its first suspension, so the request is
  // under way before await is reached. It finds the connection that "/first" left open.
  QCoro::Task<Json> waiting = api->get(QStringLiteral("/stalls"));
  // Fires inside the event loop that await runs. 100 ms is far below the 2 s limits and the 5 s
  // stall, so only the destruction can end the call first.
  QTimer::singleShot(100ms, [&api] { api.reset(); });
  try {
    await(std::move(waiting));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    // The error code separates a cancelled request from a time limit and from a lost connection.
    EXPECT_EQ(error.error(), QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(error.timedOut());
  }
  // Confirms that the timer did run, so the failure above came after the client was gone.
  EXPECT_FALSE(api);
  QCoreApplication::processEvents();  // the deferred deletions run here
}

// Sends raw bytes to exercise the client's own reading of HTTP. The accepted cases all deliver the
// same object by different framings; the refused ones must end as a protocol failure, not as a
// refusal, a timeout or a partly read answer.
TEST_F(ApiClientTest, ReadsEveryFramingAndRefusesAnswersThatAreNoHttp) {
  // 20 bytes, so its size in hexadecimal is "14". Two digits are needed below, where the size
  // itself is cut in half.
  const std::string body = R"({"a":"0123456789ab"})";
  struct Framing {
    const char* name;
    std::vector<AnswerStep> steps;
    bool accepted;  // else a protocol failure
  };
  // In the first case "5;x=y" announces the 5 bytes {"a": and "f" the other 15; the extension and
  // the trailer are ignored. In the second, "1" arrives alone and "4" 20 ms later, so a reader
  // that did not wait for the line end would take a chunk of 1 byte instead of 20. The CR and LF
  // are separated in the same way.
  const std::vector<Framing> cases = {
      {"chunks with an extension and a trailer",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n" + body.substr(0, 5) +
                  "\r\n" + hex(body.size() - 5) + "\r\n" + body.substr(5) +
                  "\r\n0\r\nT: v\r\n\r\n"}},
       true},
      {"chunks cut across writes",
       {{0ms,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(body.size()).substr(0, 1)},
        {20ms, hex(body.size()).substr(1) + "\r\n" + body.substr(0, 7)},
        {20ms, body.substr(7) + "\r"},
        {20ms, "\n0\r\n"},
        {20ms, "\r\n"}},
       true},
      {"a head cut across writes",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Le"},
        {20ms, "ngth: " + std::to_string(body.size()) + "\r\n\r"},
        {20ms, "\n" + body}},
       true},
      {"an interim answer first",
       {{0ms, "HTTP/1.1 100 Continue\r\n\r\n" + ScriptedServer::json(200, body)}},
       true},
      {"no length: the body ends with the connection",
       {{0ms, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body}},
       true},
      {"not HTTP", {{0ms, "SSH-2.0-OpenSSH_9.2\r\n\r\n"}}, false},
      {"a status that is no number",
       {{0ms, "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}"}},
       false},
      {"a header line without a colon",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\n{}"}},
       false},
      {"two different lengths",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"}},
       false},
      {"an encoding nobody asked for",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n{}"}},
       false},
      {"a chunk size that is no number",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"}},
       false},
      {"a chunk without its line end",
       {{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx0\r\n\r\n"}},
       false},
      {"a head over 64 KiB",
       {{0ms, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n{}"}},
       false},
      {"a body over 64 MiB",
       {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 70000000\r\n\r\n{}"}},
       false},
      {"a switch of protocols",
       {{0ms, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"}},
       false},
  };
  // The size limits are checked against what is announced or received: 70,000,000 is above 64 MiB
  // (67,108,864) and is refused although only 2 bytes follow, and the 71,680-byte filler takes the
  // head past 65,536.
  for (const Framing& framing : cases) {
    SCOPED_TRACE(framing.name);
    server.answer(framing.steps);
    auto api = client();
    if (framing.accepted) {
      EXPECT_EQ(await(api.get(QStringLiteral("/v1/integrations"))), Json::parse(body));
      continue;
    }
    try {
      await(api.get(QStringLiteral("/v1/integrations")));
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      // The code for a malformed answer, whichever rule was broken. It must come from reading the
      // bytes, so timedOut() has to be false.
      EXPECT_EQ(error.error(), QNetworkReply::ProtocolFailure);
      EXPECT_FALSE(error.timedOut());
    }
  }
}

// Splits a multipart body at its boundary into (headers, content) pairs.
std::vector<std::pair<std::string, std::string>> formParts(const std::string& body,
                                                           const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  // In the body the boundary is preceded by two dashes that are not part of the declared value.
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    const std::size_t start = at + delimiter.size();
    // Two more dashes after the delimiter mark the end of the form, so no further part follows.
    if (body.compare(start, 2, "--") == 0) {
      break;
    }
    const std::size_t headStart = start + 2;  // after CRLF
    const std::size_t headEnd = body.find("\r\n\r\n", headStart);
    // The search includes the CRLF before the delimiter, since that line end belongs to the
    // delimiter and not to the content. If no end of headers was found, this search starts past
    // the end and fails too, so one check covers both.
    const std::size_t next = body.find("\r\n" + delimiter, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "malformed form";
      break;
    }
    // The 4 is the CRLFCRLF after the headers. With headEnd at 50 and next at 57 the content
    // starts at 54 and has 3 bytes; empty content gives length 0.
    parts.emplace_back(body.substr(headStart, headEnd - headStart),
                       body.substr(headEnd + 4, next - headEnd - 4));
    // Skips the CRLF so that `at` stands on the dashes again, as it did after the first search.
    at = next + 2;
  }
  return parts;
}

TEST_F(ApiClientTest, UploadsTheRecordingAsAStreamedForm) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("rec-1.wav"));
  std::string audio;
  for (int i = 0; i < 300000; ++i) {
    // 7 and 256 have no common factor, so any 256 bytes in a row hold each value once. Code that
    // treated the file as text, or stopped at a zero byte, would be caught.
    audio.push_back(static_cast<char>(i * 7 % 256));  // every byte value, CR and LF included
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the upload reads it. Binary mode keeps line feeds as they are on every platform.
  std::ofstream(path.toStdString(), std::ios::binary) << audio;

  server.answer(ScriptedServer::json(200, R"({"draft":{"title":"اشتر الخبز"}})"));
  auto api = client(QStringLiteral("tok-9"));
  const Json fields = {{"request_id", "r-1"},
                       {"time_zone", "Asia/Aden"},
                       {"captured_at", "2026-01-02T03:04:05.000Z"},
                       {"consent", true}};
  const Json answer = await(api.uploadVoice(path, fields));
  EXPECT_EQ(answer["draft"]["title"], "اشتر الخبز");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/ai/voice-drafts");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-9");
  // Unlike the JSON calls, the upload sends no Accept header.
  EXPECT_EQ(request.headers.count("accept"), 0u);
  // The total length is announced up front even though the file is streamed, so the client must
  // work out the size of the whole form before sending.
  EXPECT_EQ(std::stoul(request.headers.at("content-length")), request.body.size());
  const std::string contentType = request.headers.at("content-type");
  const std::string marker = "boundary=";
  ASSERT_EQ(contentType.rfind("multipart/form-data", 0), 0u) << contentType;
  // Takes everything after "boundary=", which relies on it being the last parameter of the header.
  // The value may be quoted; the quotes are not part of the boundary and are cut off at both ends.
  std::string boundary = contentType.substr(contentType.find(marker) + marker.size());
  if (!boundary.empty() && boundary.front() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }

  const auto parts = formParts(request.body, boundary);
  // Four fields and the file. This must hold before parts[4] is read below.
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> textParts = {
      {"request_id", "r-1"},
      {"time_zone", "Asia/Aden"},
      {"captured_at", "2026-01-02T03:04:05.000Z"},
      {"consent", "true"}};
  // The parts follow the order of the keys in `fields`, with the file last. The boolean `consent`
  // arrives as the text "true".
  for (std::size_t i = 0; i < textParts.size(); ++i) {
    SCOPED_TRACE(textParts[i].first);
    EXPECT_NE(parts[i].first.find("form-data; name=\"" + textParts[i].first + "\""),
              std::string::npos)
        << parts[i].first;
    EXPECT_EQ(parts[i].second, textParts[i].second);
  }
  // Only the file's name is sent, not the directory it lies in.
  EXPECT_NE(parts[4].first.find("name=\"audio_file\"; filename=\"rec-1.wav\""), std::string::npos)
      << parts[4].first;
  EXPECT_NE(parts[4].first.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_TRUE(parts[4].second == audio)
      << "file content differs, " << parts[4].second.size() << " bytes instead of " << audio.size();

  // A file that cannot be opened is reported to the caller as an exception derived from
  // std::runtime_error or of that type.
  EXPECT_THROW(await(api.uploadVoice(dir.filePath(QStringLiteral("missing.wav")), fields)),
               std::runtime_error);
}

TEST(ValidateBaseUrl, NormalisesOrRefusesTypedAddresses) {
  const QString invalid = QStringLiteral("أدخل عنوان الخادم الصحيح.");
  const QString insecure = QStringLiteral("يلزم رابط HTTPS آمن، أو خادم محلي للتطوير.");
  const QString withPath = QStringLiteral("أدخل أصل رابط الخادم دون مسار إضافي.");
  struct Case {
    const char* typed;
    QString result;  // the address, or the refusal
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080", QStringLiteral("http://localhost:8080"), true},
      {"  HTTP://LocalHost:8080  ", QStringLiteral("http://localhost:8080"), true},
      {"https://Sync.Example.COM/", QStringLiteral("https://sync.example.com"), true},
      {"https://sync.example.com:443", QStringLiteral("https://sync.example.com"), true},
      {"https://sync.example.com:8443", QStringLiteral("https://sync.example.com:8443"), true},
      {"http://127.0.0.1:80/", QStringLiteral("http://127.0.0.1"), true},
      {"http://[::1]:9000", QStringLiteral("http://[::1]:9000"), true},
      {"http://10.0.2.2:8000", QStringLiteral("http://10.0.2.2:8000"), true},
      {"http://sync.example.com", insecure, false},
      {"http://192.168.1.5:8080", insecure, false},
      {"ftp://sync.example.com", insecure, false},
      {"https://sync.example.com/api", withPath, false},
      {"http://localhost:8080/v1/", withPath, false},
      {"https://user:pw@sync.example.com", invalid, false},
      {"https://sync.example.com?x=1", invalid, false},
      {"https://sync.example.com#top", invalid, false},
      {"sync.example.com", invalid, false},
      {"localhost:8080", invalid, false},
      {"", invalid, false},
      {"https://", invalid, false},
      {"https://sync example.com", invalid, false},
      {"https://sync.example.com:99999", invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.accepted) {
      EXPECT_EQ(ApiClient::validateBaseUrl(QString::fromUtf8(c.typed)), c.result);
      continue;
    }
    const ApiException error =
        expectApiException([&] { ApiClient::validateBaseUrl(QString::fromUtf8(c.typed)); });
    EXPECT_EQ(error.message(), c.result);
    // No server was asked, so the status is 0, as with other errors the client raises itself.
    EXPECT_EQ(error.status(), 0);
  }
}

}  // namespace
}  // namespace korvel::app
