// Connecting an outside assistant: the /connect page through a real HTTP
// client, the MCP endpoint it then uses, and the app's revocation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends.h"
#include "korvel/server/form_reader.h"
#include "korvel/server/http_server.h"
#include "korvel/server/sync_service.h"
#include "test_support.h"

namespace korvel::server {
namespace {

// Shared by all the accounts these tests register. Its spaces matter too: through formBody they go
// out as "+", so each sign-in through the form also depends on the server turning "+" back into a
// space.
constexpr const char* kPassword = "correct horse battery";
// Expected both for a wrong password and for an address with no account, so the page's wording
// does not tell which e-mail addresses are registered.
constexpr const char* kWrongCredentials = "البريد الإلكتروني أو كلمة المرور غير صحيحة.";

// Encodes as a browser does for a url-encoded form, byte by byte, so an Arabic letter of two UTF-8
// bytes becomes two escapes. Example: "b c@d" gives "b+c%40d".
std::string percentEncode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte past ASCII is negative: std::isalnum has undefined behaviour on
    // it, and %02X would print the sign-extended value. As unsigned char, 0xD9 prints as "D9".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Exactly a percent sign, two hex digits and the terminating null that snprintf writes.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

// Keeps the order given and does not merge repeated names. The separator is empty while the body
// is, so {"csrf","t"} and {"email","a@b"} give "csrf=t&email=a%40b" without a leading "&".
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += (body.empty() ? "" : "&") + percentEncode(name) + "=" + percentEncode(value);
  }
  return body;
}

// The text between `before` and the next `after`, "" when absent.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) {
    return {};
  }
  // The search starts past `before`, because `before` may itself contain `after`: the csrf lookups
  // look for a closing quote after a text that already has quotes in it.
  const auto end = text.find(after, start + before.size());
  return end == std::string::npos ? std::string()
                                  : text.substr(start + before.size(), end - start - before.size());
}

// What a browser keeps from the form page: its cookie and hidden field.
struct FormSession {
  std::string cookie;  // "name=value"
  // The value of the hidden field. The server accepts a post only when it agrees with the cookie,
  // so tests forge a request by mixing the two from different pages.
  std::string csrf;
};

// An answer of the /mcp endpoint. The raw body stays beside the parsed form because `json` is a
// discarded value when the body is not JSON, as with the empty body of a 202.
struct Rpc {
  int status = 0;
  std::string body;
  Json json;
};

// Runs a whole server inside the test process, once per storage backend: requests travel over a
// loopback socket to a server thread, while the test can also look into the database and move the
// server's clock. State is not shared between tests, as each builds its own database, service and
// port.
class ConnectTest : public ::testing::TestWithParam<Backend> {
 protected:
  ConnectTest()
      : database_(GetParam()),
        storage_(database_.open()),
        service_(*storage_, options()),
        http_(service_, std::nullopt) {
    // Port 0 lets the system pick a free one, so tests can run side by side. The bind happens on
    // this thread, before the server thread starts, so port_ is set before origin() or client()
    // reads it.
    port_ = http_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { http_.run(); });
    // Holds the test body back until the server thread reports that it is up; a request sent
    // earlier could find nobody answering.
    http_.waitUntilReady();
  }
  ~ConnectTest() override {
    // Stopping makes run() return, which the join waits for. Both have to happen before the
    // members go: the thread uses http_, and destroying a std::thread that is still joinable
    // terminates the program.
    http_.stop();
    thread_.join();
  }

  ServiceOptions options() {
    ServiceOptions options;
    // The idle test steps its clock around this limit: 23 hours must keep a connection alive, 24
    // hours and one second must end it.
    options.tokenIdleLimit = std::chrono::hours(24);
    // Gives the service a clock that a test moves by assigning wallTime_. The lambda keeps `this`,
    // so the fixture has to outlive the service.
    options.wallClock = [this] { return wallTime_.load(); };
    return options;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Each call makes a new client, so no connection or header carries over between requests, and
  // the threads of the revocation race do not share one.
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

  // Returns the device's access token. The time zone given here is the one a task is later
  // expected to take when the assistant names none.
  std::string registerAccount(const std::string& email) {
    const auto answer = client().Post(
        "/v1/auth/register",
        Json{{"email", email}, {"password", kPassword}, {"time_zone", "Asia/Riyadh"}}.dump(),
        "application/json");
    EXPECT_TRUE(answer && answer->status == 200);
    return Json::parse(answer->body)["access_token"];
  }

  // Each call loads the page anew and so gets a token of its own. Only the part of Set-Cookie
  // before the first ";" is kept, since a browser sends back the name and value without the
  // attributes.
  FormSession openForm() {
    const auto page = client().Get("/connect");
    EXPECT_TRUE(page && page->status == 200);
    const std::string setCookie = page->get_header_value("Set-Cookie");
    return FormSession{setCookie.substr(0, setCookie.find(';')),
                       between(page->body, "name=\"csrf\" value=\"", "\"")};
  }

  // Sends just the headers it is given and adds no cookie or origin of its own, which lets the
  // forged posts leave one out or alter it.
  httplib::Result post(const std::string& body, const httplib::Headers& headers,
                       const std::string& contentType = "application/x-www-form-urlencoded") {
    return client().Post("/connect", headers, body, contentType);
  }

  // The form as a browser posts it from the page: its cookie, its origin.
  httplib::Result confirm(const FormSession& session, const std::string& email,
                          const std::string& password = kPassword,
                          const std::string& name = "ChatGPT") {
    return post(formBody({{"csrf", session.csrf},
                          {"email", email},
                          {"password", password},
                          {"client_name", name}}),
                {{"Cookie", session.cookie}, {"Origin", origin()}});
  }

  // Connects an assistant to the account of `email`; its token.
  std::string connect(const std::string& email, const std::string& name = "ChatGPT") {
    // The token stands in this one page and the database holds only its hash, so it has to be
    // picked out of the markup here. A page that shows no token gives "".
    const auto page = confirm(openForm(), email, kPassword, name);
    EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    return page ? between(page->body, "<code class=\"token\" dir=\"ltr\">", "</code>") : "";
  }

  Json connections(const std::string& deviceToken) {
    const auto answer =
        client().Get("/v1/integrations", {{"Authorization", "Bearer " + deviceToken}});
    EXPECT_TRUE(answer && answer->status == 200);
    return Json::parse(answer->body)["connections"];
  }

  // Cursor 0 asks for the feed from its beginning, so the tests compare absolute counts: the size
  // is the number of changes made to the account so far, not since the last call.
  std::vector<Json> feed(const std::string& deviceToken) {
    const auto answer =
        client().Get("/v1/sync?cursor=0", {{"Authorization", "Bearer " + deviceToken}});
    EXPECT_TRUE(answer && answer->status == 200);
    const Json page = Json::parse(answer->body);
    return std::vector<Json>(page["changes"].begin(), page["changes"].end());
  }

  Rpc mcpPost(const std::string& token, const std::string& body, httplib::Headers headers = {},
              const std::string& contentType = "application/json") {
    // An empty token sends no Authorization header at all, which is how a test asks without
    // credentials.
    if (!token.empty()) {
      headers.emplace("Authorization", "Bearer " + token);
    }
    // The MCP streamable HTTP transport wants a client to accept both plain JSON and an event
    // stream, even though this server answers with JSON.
    headers.emplace("Accept", "application/json, text/event-stream");
    const auto answer = client().Post("/mcp", headers, body, contentType);
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Parsing without exceptions turns an empty or non-JSON body into a discarded value, so a test
    // can still check the status and print the body.
    return Rpc{answer->status, answer->body, Json::parse(answer->body, nullptr, false)};
  }
  Rpc rpc(const std::string& token, const std::string& method, const Json& params = nullptr) {
    // The id grows with each call, so a test can compare the answer's id with lastId_ and know
    // that the answer belongs to its own request.
    Json message{{"jsonrpc", "2.0"}, {"id", ++lastId_}, {"method", method}};
    // A null stands for "no params": the member is left out, which differs from sending it as
    // null.
    if (!params.is_null()) {
      message["params"] = params;
    }
    return mcpPost(token, message.dump());
  }
  // A tool's answer: whether it is an error, and its text read as JSON.
  std::pair<bool, Json> tool(const std::string& token, const std::string& name,
                             const Json& arguments) {
    // MCP reports a tool's own failure inside a successful result, through isError, while a bad
    // call gets a JSON-RPC error. Hence status 200 is expected here even for a conflict, and a
    // missing result fails the test.
    const Rpc answer = rpc(token, "tools/call", {{"name", name}, {"arguments", arguments}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json& result = answer.json["result"];
    if (!result.is_object()) {
      ADD_FAILURE() << answer.body;
      return {true, nullptr};
    }
    // The tool's answer is JSON written into a text item, so it is a string within the outer JSON
    // and needs a second parse.
    return {result["isError"].get<bool>(),
            Json::parse(result["content"][0]["text"].get<std::string>())};
  }

  // Declared first because the clock handed to service_ reads it, so it has to exist before the
  // service is built and until after it is gone. It is atomic since the server thread reads it
  // while a test moves it.
  std::atomic<std::chrono::system_clock::time_point> wallTime_{std::chrono::system_clock::now()};
  Database database_;
  // The order of these members is their order of dependence: the storage comes from the database,
  // the service refers to the storage, the HTTP server to the service. They are destroyed in
  // reverse, so each one goes before what it uses.
  std::unique_ptr<Storage> storage_;
  SyncService service_;
  HttpServer http_;
  int port_ = 0;
  std::thread thread_;
  int lastId_ = 0;
};

TEST_P(ConnectTest, ThePageIsAnArabicFormThatCannotBeFramedOrScripted) {
  const auto page = client().Get("/connect");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page->body;
  EXPECT_NE(html.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(html.find("<form method=\"post\" action=\"/connect\">"), std::string::npos);
  for (const char* field : {"name=\"email\"", "name=\"password\"", "name=\"client_name\""}) {
    EXPECT_NE(html.find(field), std::string::npos) << field;
  }
  EXPECT_NE(html.find("إكمال المهام"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);

  // The hidden field and the cookie carry the same fresh token.
  const std::string cookie = page->get_header_value("Set-Cookie");
  const std::string csrf = between(html, "name=\"csrf\" value=\"", "\"");
  EXPECT_GE(csrf.size(), 40u);
  EXPECT_EQ(cookie.substr(0, cookie.find(';')), "korvel-connect=" + csrf);
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP on loopback";
  // Loading the page twice gives two tokens, so the token belongs to one page and is not a
  // constant of the server.
  EXPECT_NE(openForm().csrf, csrf);

  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  // default-src covers only the kinds of loading. In a browser form-action, base-uri and
  // frame-ancestors do not fall back to it, so each has to be named or it would be unrestricted.
  const std::string policy = page->get_header_value("Content-Security-Policy");
  for (const char* directive :
       {"default-src 'none'", "form-action 'self'", "base-uri 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << policy;
  }
  // The one inline style is admitted by its own hash, so a browser applies it.
  const std::string style = between(html, "<style>", "</style>");
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash must cover exactly the characters between the tags, white space included. If the
  // style and the policy drift apart by one space, a browser drops the style.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
  // Room for the 44 characters that a 32-byte digest takes in padded base64, and the null. The
  // original variant has the "+", "/" and "=" alphabet that a policy's hash source is written in.
  char base64[64];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_NE(policy.find("style-src 'sha256-" + std::string(base64) + "'"), std::string::npos)
      << policy;
}

TEST_P(ConnectTest, ConfirmingCreatesAConnectionWithATokenOfItsOwn) {
  const std::string device = registerAccount("a@example.org");
  const std::string other = registerAccount("b@example.org");
  const FormSession session = openForm();
  // The address differs in case from the registered one, and the name has spaces around it and
  // markup inside. The connection must still go to the same account, with the name trimmed, stored
  // as typed and escaped only where a page shows it.
  const auto page = confirm(session, "A@Example.org", kPassword, " مساعدي <ChatGPT> ");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  // Shown once, with where to use it; the name echoed escaped.
  const std::string token = between(page->body, "<code class=\"token\" dir=\"ltr\">", "</code>");
  EXPECT_GE(token.size(), 40u);
  EXPECT_NE(page->body.find(origin() + "/mcp"), std::string::npos);
  EXPECT_NE(page->body.find("مساعدي &lt;ChatGPT&gt;"), std::string::npos);
  EXPECT_EQ(page->body.find("<ChatGPT>"), std::string::npos);
  // The form's token is spent with it.
  EXPECT_NE(page->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);

  // The app lists it in the shape it reads; the other account sees nothing.
  const Json listed = connections(device);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) {
    keys.push_back(key);
  }
  // Compared as a list, so an extra, missing or moved field fails. In alphabetical order
  // client_name would come first; this expects the order in which the server writes the fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "client_name", "status", "created_at"}));
  EXPECT_EQ(listed[0]["client_name"], "مساعدي <ChatGPT>");
  EXPECT_EQ(listed[0]["status"], "active");
  EXPECT_TRUE(connections(other).empty());

  // The token opens the assistant's endpoint and nothing else; a device's
  // token does not open the endpoint. It is stored only as a hash.
  EXPECT_EQ(rpc(token, "ping").status, 200);
  EXPECT_EQ(rpc(device, "ping").status, 401);
  EXPECT_EQ(client().Get("/v1/sync?cursor=0", {{"Authorization", "Bearer " + token}})->status, 401);
  const std::string stored = database_.column("SELECT hash FROM integration_tokens");
  EXPECT_EQ(stored.find(token), std::string::npos);
  // One newline counts as one row. Two accounts are registered by now, so the devices' own tokens
  // are not kept in this table.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 1);
}

TEST_P(ConnectTest, ForgedPostsAreRefusedAndCreateNothing) {
  const std::string device = registerAccount("a@example.org");
  const FormSession session = openForm();
  const FormSession another = openForm();
  // Builds a form that is right in everything but possibly the csrf field, so a refusal below
  // comes from the one thing that the case alters.
  const auto fields = [&](const std::string& csrf) {
    return formBody({{"csrf", csrf},
                     {"email", "a@example.org"},
                     {"password", kPassword},
                     {"client_name", "ChatGPT"}});
  };
  struct Forged {
    const char* name;
    std::string body;
    httplib::Headers headers;
  };
  // Most cases change a single part of a good request. With an empty token in both places the two
  // values do agree, so comparing them is not enough: an empty one must be refused as well. With
  // two cookies of one name it is unclear which the server set. An origin includes its port, so
  // another port on the same host is foreign.
  const std::vector<Forged> forged{
      {"no cookie", fields(session.csrf), {{"Origin", origin()}}},
      {"no field",
       formBody({{"email", "a@example.org"}, {"password", kPassword}, {"client_name", "x"}}),
       {{"Cookie", session.cookie}, {"Origin", origin()}}},
      {"field of another page",
       fields(another.csrf),
       {{"Cookie", session.cookie}, {"Origin", origin()}}},
      {"empty token in both", fields(""), {{"Cookie", "korvel-connect="}, {"Origin", origin()}}},
      {"a second cookie of the same name",
       fields(session.csrf),
       {{"Cookie", session.cookie + "; " + another.cookie}, {"Origin", origin()}}},
      {"foreign origin",
       fields(session.csrf),
       {{"Cookie", session.cookie}, {"Origin", "https://evil.example"}}},
      {"opaque origin without the cookie", fields(session.csrf), {{"Origin", "null"}}},
      {"same host, other port",
       fields(session.csrf),
       {{"Cookie", session.cookie}, {"Origin", "http://127.0.0.1:1"}}},
      {"foreign referer",
       fields(session.csrf),
       {{"Cookie", session.cookie}, {"Referer", "https://evil.example/connect"}}},
  };
  for (const Forged& each : forged) {
    SCOPED_TRACE(each.name);
    const auto answer = post(each.body, each.headers);
    ASSERT_TRUE(answer);
    // 403 rather than 401: the password in these forms is right, so what is refused is where the
    // request came from, before any connection is made.
    EXPECT_EQ(answer->status, 403) << answer->body;
    EXPECT_NE(answer->body.find("تعذر التحقق من أن الطلب صادر من هذه الصفحة"), std::string::npos);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_TRUE(connections(device).empty());
  EXPECT_EQ(database_.column("SELECT hash FROM integration_tokens"), "");

  // Without Origin and Referer (an older browser), or with the opaque
  // origin a browser sends under the page's no-referrer policy, the token
  // alone passes; so does a Referer of the page itself.
  const FormSession third = openForm();
  // The refused posts carried this token and the other page's many times, and both still work
  // here: a refusal does not use a token up.
  ASSERT_EQ(post(fields(session.csrf), {{"Cookie", session.cookie}})->status, 200);
  ASSERT_EQ(
      post(fields(another.csrf), {{"Cookie", another.cookie}, {"Referer", origin() + "/connect"}})
          ->status,
      200);
  const auto opaque = post(fields(third.csrf), {{"Cookie", third.cookie}, {"Origin", "null"}});
  ASSERT_EQ(opaque->status, 200);
  EXPECT_NE(opaque->body.find(origin() + "/mcp"), std::string::npos)
      << "the endpoint's address from the Host header";
  // One connection for each of the three accepted posts, and none from the forged ones above.
  EXPECT_EQ(connections(device).size(), 3u);
}

TEST_P(ConnectTest, RefusalsShowTheFormAgainWithAnArabicMessage) {
  registerAccount("a@example.org");
  // A separate account, because failed sign-ins are counted: the wrong password tried on the first
  // account must not shift the count that is checked at the end.
  registerAccount("limited@example.org");
  struct Refused {
    const char* name;
    std::string email;
    std::string password;
    std::string clientName;
    int status;
    std::string message;
  };
  const std::string badName = "اكتب اسمًا للمساعد من حرف واحد إلى 64 حرفًا، دون رموز تحكم.";
  // 401 is for credentials that do not match, 422 for a field that breaks a rule of the form. The
  // 65-unit name and the 1025-unit password each lie one past their limit. The last address is
  // nobody's account; it is there to see its markup echoed.
  const std::vector<Refused> refusals{
      {"wrong password", "a@example.org", "wrong horse battery", "ChatGPT", 401, kWrongCredentials},
      {"unknown account", "nobody@example.org", kPassword, "ChatGPT", 401, kWrongCredentials},
      {"empty name", "a@example.org", kPassword, "", 422, badName},
      {"blank name", "a@example.org", kPassword, " \t ", 422, badName},
      {"65 units", "a@example.org", kPassword, std::string(65, 'x'), 422, badName},
      {"control character", "a@example.org", kPassword, "Chat\nGPT", 422, badName},
      {"password past 1024 units", "a@example.org", std::string(1025, 'p'), "ChatGPT", 422,
       "البريد الإلكتروني أو كلمة المرور أطول من المسموح."},
      {"markup in the e-mail", "\"><b>x</b>@example.org", kPassword, "ChatGPT", 401,
       kWrongCredentials},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Each case opens a new page, so a refusal can only come from the fields, not from a token
    // that was used before.
    const auto answer = confirm(openForm(), refusal.email, refusal.password, refusal.clientName);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, refusal.status);
    EXPECT_NE(answer->body.find("role=\"alert\">" + refusal.message), std::string::npos)
        << answer->body;
    // The form again, with a fresh token and what was typed, escaped; never
    // the password.
    EXPECT_NE(answer->body.find("name=\"csrf\""), std::string::npos);
    EXPECT_NE(answer->get_header_value("Set-Cookie").find("korvel-connect="), std::string::npos);
    EXPECT_EQ(answer->body.find(refusal.password), std::string::npos);
    // A bare tag could come only from the address typed in the last case, so finding one would
    // mean that it was echoed unescaped.
    EXPECT_EQ(answer->body.find("<b>"), std::string::npos);
  }
  // 64 units (an emoji counts two) is a name.
  std::string longest(62, 'x');
  // One code point outside the basic plane: two UTF-16 units but four UTF-8 bytes. The name is
  // then 62 + 2 = 64 units and 66 bytes, so it passes only if the limit counts units and not
  // bytes.
  longest += "\xF0\x9F\x98\x80";
  EXPECT_EQ(confirm(openForm(), "a@example.org", kPassword, longest)->status, 200);

  // Failures count as sign-in failures do: the sixth waits.
  for (int i = 0; i < 5; ++i) {
    // Five failures use up what the account is allowed. Each is still answered 401, so the limit
    // starts only with the next attempt.
    EXPECT_EQ(confirm(openForm(), "limited@example.org", "wrong horse battery")->status, 401);
  }
  // This sixth attempt has the right password and is still refused, so the limit is applied
  // whether or not the credentials match.
  const auto limited = confirm(openForm(), "limited@example.org");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "1");
  EXPECT_NE(limited->body.find("محاولات كثيرة"), std::string::npos);
  EXPECT_NE(limited->body.find("value=\"limited@example.org\""), std::string::npos);
}

TEST_P(ConnectTest, BadFormsAreRefusedBeforeAnyCheck) {
  const std::string device = registerAccount("a@example.org");
  const FormSession session = openForm();
  // A form that would be accepted as it stands. Most cases append one bad field to it, so the
  // refusal is due to that field alone.
  const std::string good = formBody({{"csrf", session.csrf},
                                     {"email", "a@example.org"},
                                     {"password", kPassword},
                                     {"client_name", "ChatGPT"}});
  struct Bad {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
  };
  // A repeated field is refused rather than settled by taking the first or the last. The appended
  // %C3%28 decodes to a lead byte without its continuation byte. The padding of 7000 bytes is
  // there to pass the size limit, hence 413 and not 400.
  const std::vector<Bad> cases{
      {"JSON instead of a form", Json{{"csrf", session.csrf}}.dump(), "application/json", 415},
      {"multipart",
       "--x\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + session.csrf +
           "\r\n--x--\r\n",
       "multipart/form-data; boundary=x", 415},
      {"a broken escape", good + "&x=%G1", "application/x-www-form-urlencoded", 400},
      {"a field twice", good + "&email=b%40example.org", "application/x-www-form-urlencoded", 400},
      {"a missing field", formBody({{"csrf", session.csrf}, {"email", "a@example.org"}}),
       "application/x-www-form-urlencoded", 400},
      {"not UTF-8", good + "&note=%C3%28", "application/x-www-form-urlencoded", 400},
      {"too large", good + "&pad=" + std::string(7000, 'x'), "application/x-www-form-urlencoded",
       413},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    // Cookie and origin are right in each case, so the expected status comes from reading the form
    // and not from the 403 for a foreign request.
    const auto answer =
        post(bad.body, {{"Cookie", session.cookie}, {"Origin", origin()}}, bad.contentType);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, bad.status) << answer->body;
    // Error answers need the framing header too, not only the form page.
    EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY");
  }
  const auto put = client().Put("/connect", good, "application/x-www-form-urlencoded");
  EXPECT_EQ(put->status, 405);
  EXPECT_TRUE(connections(device).empty());
}

TEST(FormReader, ReadsStrictBoundedUrlEncodedForms) {
  using Fields = std::map<std::string, std::string>;
  // An empty body is a form without fields, which differs from the nullopt that a malformed one
  // gives.
  EXPECT_EQ(readUrlEncodedForm(""), Fields{});
  // "+" becomes a space before escapes count, so %2B stays a plus sign: "x+y%2B%26%3D" reads as "x
  // y+&=". The decoded "&" and "=" do not split fields, because the splitting works on the raw
  // text.
  EXPECT_EQ(readUrlEncodedForm("a=1&b=&c=x+y%2B%26%3D"),
            (Fields{{"a", "1"}, {"b", ""}, {"c", "x y+&="}}));
  // Tab and newline are allowed in a value once escaped; the same escape in a name is among the
  // refused cases below.
  EXPECT_EQ(readUrlEncodedForm("name=%D9%83%D9%88%D8%B1%D9%81%D9%84&t=a%09b%0Ac"),
            (Fields{{"name", "كورفل"}, {"t", "a\tb\nc"}}));
  // Hex digits may be in lower case; the three bytes E2 82 AC are the euro sign.
  EXPECT_EQ(readUrlEncodedForm("x=%e2%82%ac"), (Fields{{"x", "€"}}));

  // Tight limits, so that short inputs can sit exactly on them or one past.
  const FormLimits small{.maxBytes = 40, .maxFields = 3, .maxNameBytes = 8, .maxValueBytes = 10};
  EXPECT_EQ(readUrlEncodedForm("a=1&b=2&c=3", small), (Fields{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // Sits on two limits at once: a name of 8 bytes and a value of 10. The value takes 30 bytes as
  // sent, so its limit counts decoded bytes; the whole body is 9 + 30 = 39 bytes, within 40.
  EXPECT_EQ(readUrlEncodedForm("abcdefgh=%41%41%41%41%41%41%41%41%41%41", small)->at("abcdefgh"),
            "AAAAAAAAAA");
  struct Bad {
    const char* name;
    std::string body;
  };
  // Names are compared after decoding, so "%61" repeats "a". C0 AF is a two-byte spelling of "/"
  // and ED A0 80 encodes a surrogate; UTF-8 forbids both. The value of 11 decoded bytes makes a
  // body of only 35, so it is the value's own limit that refuses it.
  const std::vector<Bad> bad{
      {"no equals sign", "a"},
      {"empty name", "=1"},
      {"empty pair", "a=1&&b=2"},
      {"trailing ampersand", "a=1&"},
      {"leading ampersand", "&a=1"},
      {"a name twice", "a=1&a=2"},
      {"a name twice once encoded", "a=1&%61=2"},
      {"escape cut short", "a=%4"},
      {"escape at the end", "a=%"},
      {"escape not hex", "a=%zz"},
      {"raw space", "a=b c"},
      {"raw equals sign in a value", "a=b=c"},
      {"raw byte past ASCII", "a=\xD9\x83"},
      {"raw control character", "a=b\nc"},
      {"overlong UTF-8", "a=%C0%AF"},
      {"UTF-16 surrogate", "a=%ED%A0%80"},
      {"cut UTF-8", "a=%D9"},
      {"NUL", "a=x%00y"},
      {"escaped control in a name", "a%0A=1"},
      {"DEL", "a=%7F"},
      {"four fields", "a=1&b=2&c=3&d=4"},
      {"name past 8 bytes", "abcdefghi=1"},
      {"value past 10 bytes", "a=%41%41%41%41%41%41%41%41%41%41%41"},
      {"body past 40 bytes", "a=" + std::string(39, 'x')},
  };
  for (const Bad& each : bad) {
    SCOPED_TRACE(each.name);
    EXPECT_FALSE(readUrlEncodedForm(each.body, small).has_value());
  }
}

TEST_P(ConnectTest, McpSessionNegotiatesTheProtocolAndListsTheTools) {
  registerAccount("a@example.org");
  const std::string token = connect("a@example.org");
  const auto initialize = [&](const std::string& asked) {
    return rpc(token, "initialize",
               {{"protocolVersion", asked},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
  };
  Rpc answer = initialize("2025-06-18");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json["jsonrpc"], "2.0");
  // The answer must carry the id of its request, which rpc() took from lastId_.
  EXPECT_EQ(answer.json["id"], lastId_);
  // Refers into `answer`, which is assigned again for the ping further down, so checks that go
  // through this reference have to stay above that.
  const Json& result = answer.json["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["capabilities"], (Json{{"tools", Json::object()}}));
  EXPECT_EQ(result["serverInfo"]["name"], "korvel-server");
  EXPECT_TRUE(result["serverInfo"]["version"].is_string());
  EXPECT_EQ(initialize("2025-03-26").json["result"]["protocolVersion"], "2025-03-26");
  // Asked for a version it does not know, the server offers one that it speaks instead of failing;
  // the client then decides whether to go on. A version it does know is echoed, as the older one
  // in the check before shows.
  EXPECT_EQ(initialize("2099-01-01").json["result"]["protocolVersion"], "2025-06-18");

  // A notification is accepted with no body.
  const Rpc initialized =
      mcpPost(token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              {{"MCP-Protocol-Version", "2025-06-18"}});
  // A notification has no id, so there is nothing to answer: the status is 202 and the body empty,
  // which mcpPost leaves as a discarded value.
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");
  answer = rpc(token, "ping");
  EXPECT_EQ(answer.json["result"], Json::object());

  answer = rpc(token, "tools/list");
  ASSERT_EQ(answer.status, 200);
  std::set<std::string> names;
  for (const Json& tool : answer.json["result"]["tools"]) {
    names.insert(tool["name"]);
    EXPECT_TRUE(tool["description"].is_string());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
  }
  // Compared as sets: the order of the tools is free, but one added or dropped fails here.
  EXPECT_EQ(names, (std::set<std::string>{"list_open_tasks", "list_reminders", "add_task",
                                          "add_reminder", "complete_task"}));

  // Only POST: there is no event stream to open.
  const auto stream =
      client().Get("/mcp", {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}});
  EXPECT_EQ(stream->status, 405);
  EXPECT_EQ(stream->get_header_value("Allow"), "POST");
}

TEST_P(ConnectTest, AssistantChangesAreCommandsEveryDeviceSyncs) {
  const std::string device = registerAccount("a@example.org");
  const std::string token = connect("a@example.org");

  // Given with an offset of three hours, the time must come back in UTC: 09:00+03:00 is 06:00Z. No
  // zone is passed, so the task takes the one from the account's registration.
  auto [failed, added] =
      tool(token, "add_task", {{"title", "اشتر الخبز"}, {"due_at", "2027-01-02T09:00:00+03:00"}});
  ASSERT_FALSE(failed) << added.dump();
  EXPECT_EQ(added["status"], "applied");
  EXPECT_EQ(added["revision"], 1);
  const Json task = added["task"];
  EXPECT_EQ(task["title"], "اشتر الخبز");
  EXPECT_EQ(task["due_at"], "2027-01-02T06:00:00.000Z");
  EXPECT_EQ(task["time_zone"], "Asia/Riyadh") << "the account's own zone";
  const std::string taskId = task["id"];

  // In the feed like any device's change.
  std::vector<Json> changes = feed(device);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["entity_type"], "task");
  EXPECT_EQ(changes[0]["entity_id"], taskId);
  EXPECT_EQ(changes[0]["revision"], 1);
  // The feed's payload equals the task that the tool returned, so the assistant and the devices
  // see one and the same copy.
  EXPECT_EQ(changes[0]["payload"], task);

  auto [listFailed, listed] = tool(token, "list_open_tasks", Json::object());
  ASSERT_FALSE(listFailed);
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_EQ(listed["tasks"][0]["id"], taskId);
  EXPECT_EQ(listed["tasks"][0]["revision"], 1);

  // A device changes the task: completing revision 1 is now a conflict,
  // reported as the tool's error with the current copy, and changes nothing.
  const auto updated = client().Post("/v1/commands", {{"Authorization", "Bearer " + device}},
                                     Json{{"schema_version", 1},
                                          {"command_id", "d1"},
                                          {"operation", "update_task"},
                                          {"target", {{"entity_id", taskId}, {"base_revision", 1}}},
                                          {"args", {{"title", "اشتر الخبز والحليب"}}}}
                                         .dump(),
                                     "application/json");
  ASSERT_EQ(updated->status, 200);
  // The device's update raised the task to revision 2, so a completion based on 1 is out of date.
  // The error names the current revision and brings the current task, which is what the assistant
  // needs to try again.
  auto [conflict, refused] = tool(token, "complete_task", {{"task_id", taskId}, {"revision", 1}});
  EXPECT_TRUE(conflict);
  EXPECT_NE(refused["error"].get<std::string>().find("revision 2"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(refused["current"]["title"], "اشتر الخبز والحليب");
  // The addition and the device's update; the refused completion left no trace.
  EXPECT_EQ(feed(device).size(), 2u);

  auto [completeFailed, completed] =
      tool(token, "complete_task", {{"task_id", taskId}, {"revision", 2}});
  ASSERT_FALSE(completeFailed) << completed.dump();
  EXPECT_EQ(completed["revision"], 3);
  EXPECT_EQ(completed["task"]["status"], "completed");
  EXPECT_TRUE(tool(token, "list_open_tasks", Json::object()).second["tasks"].empty());
  // An id that is not found is a failure of the tool, with isError set, and not a JSON-RPC error,
  // because the arguments themselves were well formed.
  auto [missing, notFound] = tool(token, "complete_task", {{"task_id", "nope"}, {"revision", 1}});
  EXPECT_TRUE(missing) << notFound.dump();

  auto [reminderFailed, reminder] =
      tool(token, "add_reminder",
           {{"title", "موعد الطبيب"}, {"fire_at", "2099-03-01T08:00:00Z"}, {"task_id", taskId}});
  ASSERT_FALSE(reminderFailed) << reminder.dump();
  EXPECT_EQ(reminder["reminder"]["fire_at"], "2099-03-01T08:00:00.000Z");
  EXPECT_EQ(reminder["reminder"]["task_id"], taskId);
  EXPECT_EQ(reminder["reminder"]["device_id"], nullptr);
  // Added after the other reminder but due a year earlier, so the listing below shows that
  // reminders are sorted by their time and not by when they were made. The one from 2001 is
  // accepted too, and only the listing leaves it out.
  tool(token, "add_reminder", {{"title", "قبل ذلك"}, {"fire_at", "2098-01-01T08:00:00Z"}});
  tool(token, "add_reminder", {{"title", "مضى"}, {"fire_at", "2001-01-01T08:00:00Z"}});
  const Json reminders = tool(token, "list_reminders", Json::object()).second["reminders"];
  ASSERT_EQ(reminders.size(), 2u) << "the past one is left out";
  EXPECT_EQ(reminders[0]["title"], "قبل ذلك");
  EXPECT_EQ(reminders[1]["title"], "موعد الطبيب");

  changes = feed(device);
  // Three changes to the task (added, updated, completed) and three reminders, the past one
  // included. Index 3 is therefore the first reminder.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[3]["entity_type"], "reminder");
  EXPECT_EQ(changes[3]["revision"], 1);
}

TEST_P(ConnectTest, BadMcpMessagesGetJsonRpcErrorsAndChangeNothing) {
  const std::string device = registerAccount("a@example.org");
  const std::string token = connect("a@example.org");
  // The id is fixed at 7, so the check after the table can tell that an error carries the id of
  // its request.
  const auto call = [](const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}}.dump();
  };
  // 33 pings, each fine by itself, so the refusal below can only be due to their number.
  std::string batchOf33 = "[";
  for (int i = 0; i < 33; ++i) {
    batchOf33 += std::string(i == 0 ? "" : ",") + R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  }
  batchOf33 += "]";
  struct Bad {
    const char* name;
    std::string body;
    int status;
    int code;  // 0: no JSON-RPC error expected
    httplib::Headers headers = {};
    std::string contentType = "application/json";
  };
  // A message that is no valid request gets an HTTP error, with -32700 when it cannot be parsed
  // and -32600 when its shape is wrong. A valid request that cannot be carried out gets 200 with
  // the error inside: -32601 for an unknown method, -32602 for bad parameters. The largest
  // revision is 2^64 - 1, which does not fit a signed 64-bit number.
  const std::vector<Bad> cases{
      {"not JSON", "{\"jsonrpc\":", 400, -32700},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xC3\x28\"}", 400, -32700},
      {"nested too deeply", std::string(100000, '[') + std::string(100000, ']'), 400, -32700},
      {"a number", "42", 400, -32600},
      {"no version", R"({"id":1,"method":"ping"})", 400, -32600},
      {"version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, -32600},
      {"id a boolean", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, -32600},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400, -32600},
      {"id a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, -32600},
      {"method a number", R"({"jsonrpc":"2.0","id":1,"method":3})", 400, -32600},
      {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", 400, -32600},
      {"params a list", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", 200, -32602},
      {"neither request nor response", R"({"jsonrpc":"2.0","id":1})", 400, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"tasks/delete"})", 200, -32601},
      {"initialize without version", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200,
       -32602},
      {"call without a name", call(Json::object()), 200, -32602},
      {"unknown tool", call({{"name", "delete_everything"}}), 200, -32602},
      {"arguments a list", call({{"name", "add_task"}, {"arguments", Json::array()}}), 200, -32602},
      {"title missing", call({{"name", "add_task"}, {"arguments", Json::object()}}), 200, -32602},
      {"title a number", call({{"name", "add_task"}, {"arguments", {{"title", 5}}}}), 200, -32602},
      {"title empty", call({{"name", "add_task"}, {"arguments", {{"title", ""}}}}), 200, -32602},
      {"title blank", call({{"name", "add_task"}, {"arguments", {{"title", "   "}}}}), 200, -32602},
      {"title 257 units",
       call({{"name", "add_task"}, {"arguments", {{"title", std::string(257, 'x')}}}}), 200,
       -32602},
      {"unknown argument",
       call({{"name", "add_task"}, {"arguments", {{"title", "x"}, {"deleted", true}}}}), 200,
       -32602},
      {"due time not a time",
       call({{"name", "add_task"}, {"arguments", {{"title", "x"}, {"due_at", "next tuesday"}}}}),
       200, -32602},
      {"reminder without time", call({{"name", "add_reminder"}, {"arguments", {{"title", "x"}}}}),
       200, -32602},
      {"revision a text",
       call({{"name", "complete_task"}, {"arguments", {{"task_id", "t"}, {"revision", "1"}}}}), 200,
       -32602},
      {"revision too large",
       call({{"name", "complete_task"},
             {"arguments", {{"task_id", "t"}, {"revision", 18446744073709551615ULL}}}}),
       200, -32602},
      {"limit past 200", call({{"name", "list_open_tasks"}, {"arguments", {{"limit", 201}}}}), 200,
       -32602},
      {"a batch in 2025-06-18",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       400,
       -32600,
       {{"MCP-Protocol-Version", "2025-06-18"}}},
      {"an empty batch", "[]", 400, -32600},
      {"a batch of 33", batchOf33, 400, -32600},
      {"unknown protocol version",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       400,
       -32600,
       {{"MCP-Protocol-Version", "1999-01-01"}}},
      {"protocol version not UTF-8",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       400,
       -32600,
       {{"MCP-Protocol-Version", "2025-06-18\xFF"}}},
      {"not JSON by type",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       415,
       -32600,
       {},
       "text/plain"},
      {"too large", "{\"x\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", 413, -32600},
      {"foreign origin",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       403,
       0,
       {{"Origin", "https://evil.example"}}},
  };
  for (const Bad& each : cases) {
    SCOPED_TRACE(each.name);
    const Rpc answer = mcpPost(token, each.body, each.headers, each.contentType);
    EXPECT_EQ(answer.status, each.status) << answer.body;
    // Holds for each case, even where no JSON-RPC error is expected: a refusal still has a JSON
    // body that a client can read.
    ASSERT_FALSE(answer.json.is_discarded()) << answer.body;
    if (each.code != 0) {
      EXPECT_EQ(answer.json["jsonrpc"], "2.0");
      EXPECT_EQ(answer.json["error"]["code"], each.code) << answer.body;
      EXPECT_TRUE(answer.json["error"]["message"].is_string());
    }
  }

  // An error answers the request's id where it can be read, else null.
  EXPECT_EQ(mcpPost(token, call({{"name", "nope"}})).json["id"], 7);
  // The version member is missing, so the request is invalid, but its id is a proper string and
  // can be returned.
  EXPECT_EQ(mcpPost(token, R"({"id":"x","method":"ping"})").json["id"], "x");
  // A list is not a valid id, so it is not echoed; null takes its place.
  EXPECT_EQ(mcpPost(token, R"({"jsonrpc":"2.0","id":[1],"method":"ping"})").json["id"], nullptr);
  EXPECT_EQ(mcpPost(token, "{").json["id"], nullptr);

  // Without a header a client speaks 2025-03-26, where batches exist:
  // each request answered in one array, notifications and responses not.
  const Rpc batch = mcpPost(token,
                            R"([{"jsonrpc":"2.0","id":"a","method":"ping"},
          {"jsonrpc":"2.0","method":"notifications/initialized"},
          {"jsonrpc":"2.0","id":"b","result":{}},
          {"jsonrpc":"2.0","id":"c","method":"initialize","params":{"protocolVersion":"2025-03-26"}},
          {"jsonrpc":"2.0","id":"d","method":"tools/list"}])");
  ASSERT_EQ(batch.status, 200) << batch.body;
  // Five messages went in. The notification and the response to "b" draw no answer, which leaves
  // a, c and d, in the order they were sent.
  ASSERT_EQ(batch.json.size(), 3u) << batch.body;
  EXPECT_EQ(batch.json[0]["id"], "a");
  EXPECT_EQ(batch.json[1]["id"], "c");
  EXPECT_EQ(batch.json[1]["error"]["code"], -32600) << "initialize stands alone";
  EXPECT_EQ(batch.json[2]["id"], "d");
  const Rpc notifications =
      mcpPost(token, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  // With no request in the batch there is nothing to put in an array, so the answer is the same
  // 202 that a single notification gets.
  EXPECT_EQ(notifications.status, 202);

  // Nothing reached the account.
  EXPECT_TRUE(feed(device).empty());
  // Nor does anything get past a missing or unknown token.
  EXPECT_EQ(mcpPost("", R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
  // The body is broken JSON, yet the answer is 401 and not 400: the token is looked at before the
  // body is parsed.
  EXPECT_EQ(mcpPost("not-a-token", "{").status, 401);
}

TEST_P(ConnectTest, RevokedOrIdleConnectionsAreRefusedAtOnce) {
  const std::string device = registerAccount("a@example.org");
  const std::string first = connect("a@example.org", "ChatGPT");
  const std::string second = connect("a@example.org", "Zel");
  ASSERT_EQ(rpc(first, "ping").status, 200);

  Json listed = connections(device);
  ASSERT_EQ(listed.size(), 2u);
  // Chosen by name, so the test does not rely on the order in which connections are listed.
  const std::string firstId =
      listed[0]["client_name"] == "ChatGPT" ? listed[0]["id"] : listed[1]["id"];
  const auto revoked =
      client().Post("/v1/integrations/" + firstId + "/revoke",
                    {{"Authorization", "Bearer " + device}}, "", "application/json");
  ASSERT_EQ(revoked->status, 200);
  EXPECT_EQ(rpc(first, "ping").status, 401);
  // Revoking one connection leaves the account's other one working. This task is also the one
  // change that the feed is expected to hold below.
  EXPECT_EQ(tool(second, "add_task", {{"title", "x"}}).first, false);
  const Rpc refused =
      mcpPost(first, Json{{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", "add_task"}, {"arguments", {{"title", "y"}}}}}}
                         .dump());
  EXPECT_EQ(refused.status, 401);
  // A refused token is answered with a plain message member and not in the shape of a JSON-RPC
  // error.
  EXPECT_TRUE(refused.json["message"].is_string());
  // Only the second assistant's task is there; the one sent with the revoked token was not
  // written.
  EXPECT_EQ(feed(device).size(), 1u);

  // Idle time counts from the last use, not from the connection's start.
  using namespace std::chrono_literals;
  // Two steps of 23 hours put the second ping 46 hours after the connection was made, far past the
  // limit of 24. It passes only because the ping in between renewed the idle time. The last step
  // then leaves a gap of 24 hours and one second.
  wallTime_ = wallTime_.load() + 23h;
  EXPECT_EQ(rpc(second, "ping").status, 200);
  wallTime_ = wallTime_.load() + 23h;
  EXPECT_EQ(rpc(second, "ping").status, 200);
  wallTime_ = wallTime_.load() + 24h + 1s;
  EXPECT_EQ(rpc(second, "ping").status, 401);
  EXPECT_EQ(mcpPost(second, "{").status, 401);
}

// Over TLS the cookie is Secure and host-only, and only an https origin is
// the server's own.
TEST(ConnectPageOverTls, UsesAHostOnlySecureCookieAndTakesOnlyHttpsOrigins) {
  // Talks to the service directly, without a socket or a certificate: being served over TLS is an
  // option that the service is told about, and it alone changes the cookie and the origins
  // accepted.
  const Database database(Backend::Sqlite);
  const auto storage = database.open();
  ServiceOptions options;
  options.servedOverTls = true;
  SyncService service(*storage, options);
  Request registration;
  registration.method = "POST";
  registration.path = "/v1/auth/register";
  registration.body = Json{{"email", "a@example.org"}, {"password", kPassword}}.dump();
  ASSERT_EQ(service.handle(registration).status, 200);

  const auto open = [&] {
    Request get;
    get.method = "GET";
    get.path = "/connect";
    get.headers = {{"host", "sync.example.org"}};
    const Reply page = service.handle(get);
    std::string cookie;
    for (const auto& [name, value] : page.headers) {
      if (name == "Set-Cookie") {
        cookie = value;
      }
    }
    return std::pair{cookie, between(page.text, "name=\"csrf\" value=\"", "\"")};
  };
  const auto [cookie, csrf] = open();
  // Browsers take a cookie with the __Host- prefix only if it is Secure, has the path "/" and
  // names no Domain. The three checks that follow are those conditions; missing one would make a
  // browser drop the cookie and each post fail.
  EXPECT_TRUE(cookie.starts_with("__Host-korvel-connect=" + csrf + ";")) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Path=/;"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;

  const auto confirm = [&](const std::string& origin, const std::string& sentCookie,
                           const std::string& token) {
    Request post;
    post.method = "POST";
    post.path = "/connect";
    post.headers = {{"host", "sync.example.org"},
                    {"origin", origin},
                    {"cookie", sentCookie.substr(0, sentCookie.find(';'))},
                    {"content-type", "application/x-www-form-urlencoded"}};
    post.body = formBody({{"csrf", token},
                          {"email", "a@example.org"},
                          {"password", kPassword},
                          {"client_name", "x"}});
    return service.handle(post);
  };
  EXPECT_EQ(confirm("http://sync.example.org", cookie, csrf).status, 403);
  // The plain name a neighbouring host could set is not the cookie here.
  EXPECT_EQ(confirm("https://sync.example.org", "korvel-connect=" + csrf, csrf).status, 403);
  // The same cookie and token that were refused above now pass, so it was the plain http origin
  // and the cookie's other name that failed.
  const Reply connected = confirm("https://sync.example.org", cookie, csrf);
  EXPECT_EQ(connected.status, 200);
  EXPECT_NE(connected.text.find("https://sync.example.org/mcp"), std::string::npos);
}

// The program itself, as a browser and an assistant meet it.
class ServerProgramTest : public ::testing::Test {
 protected:
  // Starts the server program with a new database file and lets it choose its port, which the
  // client then takes from the process. The account is registered without a time zone.
  ServerProgramTest()
      : server_({"--listen", "127.0.0.1:0", "--database", (dir_.path() / "db.sqlite").string()},
                (dir_.path() / "log").string()),
        client_("127.0.0.1", server_.port()) {
    const auto registered = client_.Post(
        "/v1/auth/register", Json{{"email", "a@example.org"}, {"password", kPassword}}.dump(),
        "application/json");
    EXPECT_TRUE(registered && registered->status == 200);
    device_ = Json::parse(registered->body)["access_token"];
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Gets the page as a browser does; its cookie and hidden token.
  FormSession openForm() {
    const auto page = client_.Get("/connect");
    EXPECT_TRUE(page && page->status == 200);
    const std::string setCookie = page->get_header_value("Set-Cookie");
    return FormSession{setCookie.substr(0, setCookie.find(';')),
                       between(page->body, "name=\"csrf\" value=\"", "\"")};
  }
  // The origin is a parameter so that one session can be posted as a foreign page and then as the
  // server's own.
  httplib::Result confirm(const FormSession& session, const std::string& sentOrigin) {
    return client_.Post("/connect", {{"Cookie", session.cookie}, {"Origin", sentOrigin}},
                        formBody({{"csrf", session.csrf},
                                  {"email", "a@example.org"},
                                  {"password", kPassword},
                                  {"client_name", "ChatGPT"}}),
                        "application/x-www-form-urlencoded");
  }
  std::string connect() {
    const auto page = confirm(openForm(), origin());
    EXPECT_TRUE(page && page->status == 200);
    return page ? between(page->body, "<code class=\"token\" dir=\"ltr\">", "</code>") : "";
  }

  // The order matters: the program's files lie in dir_, so the folder has to exist before server_
  // starts and goes only after it has been destroyed. client_ needs the port that server_ reports.
  TempDir dir_;
  ServerProcess server_;
  httplib::Client client_;
  std::string device_;
};

TEST_F(ServerProgramTest, AFormPostedByARealHttpClientConnectsAndAForgedOneDoesNot) {
  const FormSession session = openForm();
  ASSERT_FALSE(session.csrf.empty());
  // Cookie and hidden token are both right here, so the foreign origin alone has to be enough for
  // the refusal.
  const auto forged = confirm(session, "https://evil.example");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  const auto withoutCookie = client_.Post("/connect", {{"Origin", origin()}},
                                          formBody({{"csrf", session.csrf},
                                                    {"email", "a@example.org"},
                                                    {"password", kPassword},
                                                    {"client_name", "ChatGPT"}}),
                                          "application/x-www-form-urlencoded");
  EXPECT_EQ(withoutCookie->status, 403);
  const auto headers = httplib::Headers{{"Authorization", "Bearer " + device_}};
  EXPECT_TRUE(Json::parse(client_.Get("/v1/integrations", headers)->body)["connections"].empty());

  // The session of the two refused posts, now sent whole. It still connects, and the list then
  // holds exactly this one connection.
  const auto page = confirm(session, origin());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const std::string token = between(page->body, "<code class=\"token\" dir=\"ltr\">", "</code>");
  EXPECT_NE(page->body.find(origin() + "/mcp"), std::string::npos);
  const Json listed = Json::parse(client_.Get("/v1/integrations", headers)->body)["connections"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "active");
  const auto ping = client_.Post("/mcp", {{"Authorization", "Bearer " + token}},
                                 R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
  EXPECT_EQ(ping->status, 200);
}

// Runs `command` through the shell; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {-1, {}};
  }
  std::string out;
  char chunk[4096];
  // Reads until the command closes its output, so the command cannot block on a full pipe while
  // pclose waits for it. Only standard output arrives; callers add 2>&1 when they want the errors
  // as well.
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
    out += chunk;
  }
  const int status = ::pclose(pipe);
  // -1 stands for a command that a signal ended or that could not be started, so it cannot be
  // mistaken for an exit status, which is never negative.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An MCP client no one here wrote: the protocol's TypeScript SDK, run by
// Node.js from tests/mcp-client, adds a task over streamable HTTP.
TEST_F(ServerProgramTest, TheProtocolsOwnSdkClientAddsATaskEveryDeviceSyncs) {
  if (run("command -v node >/dev/null 2>&1").first != 0) {
    GTEST_SKIP() << "node is not installed: this test runs the MCP TypeScript SDK under Node.js "
                    "18 or later (scripts/install-deps.sh test installs Debian's nodejs and npm)";
  }
  const std::string dir = KORVEL_MCP_CLIENT_DIR;
  // Installs the client's packages only when they are not there yet, so later runs do not repeat
  // it.
  if (!std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk")) {
    const auto [status, out] =
        run("cd '" + dir + "' && npm ci --prefer-offline --no-audit --no-fund 2>&1");
    ASSERT_EQ(status, 0) << "npm ci in " << dir << " failed:\n" << out;
  }
  const std::string token = connect();
  const std::string title = "اشتر الخبز من المخبز";
  ::setenv("KORVEL_MCP_URL", (origin() + "/mcp").c_str(), 1);
  ::setenv("KORVEL_MCP_TOKEN", token.c_str(), 1);
  ::setenv("KORVEL_TASK_TITLE", title.c_str(), 1);
  // Address, token and title go through the environment, so the Arabic title needs no quoting in
  // the shell. They stay set, and the same line can be run again after the revocation.
  const std::string script = "cd '" + dir + "' && node add-task.mjs";
  const auto [status, out] = run(script + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  // Its one line of JSON; Node may warn on other lines.
  const auto line = out.find("{\"protocolVersion\"");
  // Takes the text from the opening brace to the end of its line. Without such a line an empty
  // string is parsed, which gives a discarded value, and the next check fails with the client's
  // whole output.
  const Json report =
      Json::parse(line == std::string::npos ? "" : out.substr(line, out.find('\n', line) - line),
                  nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out;
  EXPECT_EQ(report["protocolVersion"], "2025-06-18");
  EXPECT_EQ(report["server"]["name"], "korvel-server");
  EXPECT_NE(std::find(report["tools"].begin(), report["tools"].end(), "add_task"),
            report["tools"].end());
  const Json task = report["added"]["task"];
  EXPECT_EQ(task["title"], title);
  ASSERT_EQ(report["listed"]["tasks"].size(), 1u);
  EXPECT_EQ(report["listed"]["tasks"][0]["id"], task["id"]);

  // The device's feed has it, as the assistant's command wrote it.
  const auto headers = httplib::Headers{{"Authorization", "Bearer " + device_}};
  const Json feedPage = Json::parse(client_.Get("/v1/sync?cursor=0", headers)->body);
  ASSERT_EQ(feedPage["changes"].size(), 1u);
  EXPECT_EQ(feedPage["changes"][0]["entity_id"], task["id"]);
  EXPECT_EQ(feedPage["changes"][0]["payload"]["title"], title);
  EXPECT_EQ(feedPage["changes"][0]["revision"], 1);

  // Revoked from the app, the same client is turned away.
  const std::string id =
      Json::parse(client_.Get("/v1/integrations", headers)->body)["connections"][0]["id"];
  ASSERT_EQ(
      client_.Post("/v1/integrations/" + id + "/revoke", headers, "", "application/json")->status,
      200);
  // Runs the unchanged script with the old token still in the environment, so the revocation is
  // the only difference from the run that worked.
  const auto [refusedStatus, refusedOut] = run(script + " 2>&1");
  EXPECT_NE(refusedStatus, 0);
  EXPECT_NE(refusedOut.find("401"), std::string::npos) << refusedOut;
  EXPECT_EQ(Json::parse(client_.Get("/v1/sync?cursor=0", headers)->body)["changes"].size(), 1u);
}

// Commands of the assistant racing its revocation: once the app has its
// answer, none applies any more.
TEST_P(ConnectTest, NoAssistantCommandAppliesAfterTheRevocationIsAnswered) {
  const std::string device = registerAccount("a@example.org");
  const std::string token = connect("a@example.org");
  const std::string id = connections(device)[0]["id"];
  // Counts commands that were answered as applied. It is atomic because four threads add to it
  // while this one waits on it.
  std::atomic<int> applied = 0;
  std::vector<std::thread> assistants;
  for (int t = 0; t < 4; ++t) {
    // The thread's number is captured by value, since the loop changes `t` while the threads run.
    // It goes into the titles, so each of them is distinct, such as "2/17".
    assistants.emplace_back([&, t] {
      // An upper bound, so the threads end even if a revocation failed to stop them; normally each
      // one leaves at its first 401.
      for (int i = 0; i < 400; ++i) {
        const Json call{
            {"jsonrpc", "2.0"},
            {"id", i},
            {"method", "tools/call"},
            {"params",
             {{"name", "add_task"},
              {"arguments", {{"title", std::to_string(t) + "/" + std::to_string(i)}}}}}};
        const auto answer = client().Post("/mcp", {{"Authorization", "Bearer " + token}},
                                          call.dump(), "application/json");
        ASSERT_TRUE(answer);
        if (answer->status == 401) {
          return;
        }
        ASSERT_EQ(answer->status, 200) << answer->body;
        ASSERT_FALSE(Json::parse(answer->body)["result"]["isError"].get<bool>()) << answer->body;
        ++applied;
      }
    });
  }
  // Waits until commands are really flowing, so the revocation falls among requests under way and
  // not before the first or after the last of them.
  while (applied < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto revoked =
      client().Post("/v1/integrations/" + id + "/revoke", {{"Authorization", "Bearer " + device}},
                    "", "application/json");
  // Read after the revocation was answered but before the threads are joined, so requests may
  // still be on their way. This count must already be final.
  const std::size_t atRevocation = feed(device).size();
  for (std::thread& assistant : assistants) {
    assistant.join();
  }
  ASSERT_EQ(revoked->status, 200);
  EXPECT_EQ(feed(device).size(), atRevocation);
  // Checks both directions: a command confirmed to the assistant is in the feed, and none is there
  // that was not confirmed. With 57 confirmed, both readings of the feed must give 57.
  EXPECT_EQ(static_cast<std::size_t>(applied.load()), atRevocation);
}

// Each TEST_P above runs once for each of these backends, which must behave alike. The tests of
// the form reader, of the page over TLS and of the program itself are not repeated.
const auto kConnectBackends = ::testing::Values(Backend::Sqlite, Backend::PostgreSql);
INSTANTIATE_TEST_SUITE_P(Backends, ConnectTest, kConnectBackends, backendName);

}  // namespace
}  // namespace korvel::server
