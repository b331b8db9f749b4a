#pragma once

// The sync server's behaviour, independent of the HTTP library: accounts and
// bearer tokens, commands with per-entity revisions, the change feed,
// devices and their receipts, the AI entitlement and outside-assistant
// connections. Every refusal carries a message in Arabic, shown to the user
// unchanged by the app.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "korvel/server/one_at_a_time.h"
#include "korvel/server/sign_in_limiter.h"
#include "korvel/server/storage.h"

namespace korvel::server {

struct FormPart {
  std::string name;
  std::string fileName;
  std::string content;
};

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> query;
  std::string authorization;  // the "Authorization" header, "" when absent
  std::string remoteAddress;  // the client's address, "" when unknown
  // Every header, names in lower case; a repeated header keeps its first
  // value. "Authorization" is also in `authorization`.
  std::map<std::string, std::string> headers;
  std::string body;
  // The header `lowerCaseName`, "" when absent.
  std::string header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
  }
  bool isForm = false;  // a multipart form, whose parts are in `form`
  std::vector<FormPart> form;
};

struct Reply {
  int status = 200;
  Json body = Json::object();
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The body already written as JSON text, sent instead of `body` when not
  // empty (a feed page, which splices stored records in as they are).
  std::string text = {};
  // The body's media type; `text` holds the body when it is not JSON (a
  // page of the connect flow).
  std::string contentType = "application/json; charset=utf-8";

  // The body as it goes out; a null `body` and empty `text` send no body
  // at all (a notification's 202).
  std::string serialized() const {
    if (!text.empty()) {
      return text;
    }
    return body.is_null() ? std::string() : body.dump();
  }
};

// Cloud voice as the operator grants it: off while no interpretation
// program is given. Each account may spend its allowance, and each draft
// costs the same.
struct VoiceSettings {
  std::string interpreter;  // program path; empty: voice off
  // Without a program: typed text is read by the server itself
  // (interpretTypedText), free of charge; recordings are still refused.
  bool builtinText = false;
  std::int64_t allowanceMicrousd = 1'000'000;
  std::int64_t requestCostMicrousd = 10'000;
  std::chrono::milliseconds timeLimit{60'000};
  // Variables of the server's environment the program also gets, beside
  // PATH, LANG and its private TMPDIR.
  std::vector<std::string> passedEnvironment;
};

struct ServiceOptions {
  VoiceSettings voice;
  // Largest JSON body taken; forms may carry a recording of up to 5 MiB.
  std::size_t maxJsonBytes = 1 << 20;
  std::size_t maxRecordingBytes = 5 * 1024 * 1024;
  // Sign-in failures per e-mail address and per client address, and
  // registrations per e-mail and client address, before back-off starts.
  SignInLimits perEmail;
  SignInLimits perAddress{.freeAttempts = 20};
  SignInLimiter::Clock clock = &std::chrono::steady_clock::now;
  // A bearer token unused for this long is no longer accepted; each use
  // restarts its clock. A use is written down only when the last one
  // written is a day old (an eighth of the limit when that is shorter), so
  // a token may stop working up to that much before the limit is over.
  std::chrono::seconds tokenIdleLimit = std::chrono::hours(24 * 180);
  // The calendar time tokens' uses are recorded in: stored, and compared
  // by every server process sharing the database.
  std::function<std::chrono::system_clock::time_point()> wallClock =
      &std::chrono::system_clock::now;
  // Whether browsers reach the server over HTTPS (its own TLS or a proxy's):
  // the connect page's cookie is then marked Secure and only an https
  // origin counts as the server's own.
  bool servedOverTls = false;
  // Password hashes computed at once; each takes 64 MiB.
  std::ptrdiff_t parallelPasswordHashes = 2;
};

class SyncService {
 public:
  SyncService(Storage& storage, ServiceOptions options = {});

  // Answers one request. Never throws: faults become a 500 answer.
  Reply handle(const Request& request);

  // Records an outside-assistant connection of an account, as the connect
  // flow does when the user grants access; returns its id.
  std::string addIntegration(const std::string& userId, const std::string& clientName);

  // Ends the voice interpretations in progress (their requests are
  // answered 502, their reservations given back) and refuses new ones with
  // 503: the server is going away, and nothing it started may outlive it.
  void shutDown() { shuttingDown_ = true; }

  // The route `path` belongs to, for logs: its pattern, or "other".
  static std::string routeOf(const std::string& path);

  // Which threads a request is answered on: quick requests apart from
  // those that hash a password (which wait their turn for the hashing) and
  // those that wait on the voice interpreter.
  enum class Lane { Quick, Password, Voice };
  static Lane laneOf(const std::string& method, const std::string& path);

  // Messages shared with the HTTP layer for answers it makes itself.
  static const char* const kBodyTooLarge;
  static const char* const kUnknownRoute;
  static const char* const kUnreadableRequest;
  static const char* const kInternalError;
  static const char* const kHeadersTooLarge;
  static const char* const kUnreadableForm;
  static const char* const kUnavailable;
  static const char* const kTooManyConnections;

 private:
  Reply route(const Request& request);
  std::string authenticate(const Request& request);
  // Runs `check` (reading the request) before the request's token is
  // looked up: a refusal it throws is answered only once the token is known
  // to be good, so a request without a good token gets 401 whatever else is
  // wrong with it, as when the token is checked first.
  template <class Check>
  void checkedBeforeToken(const Request& request, Check check);

  // The account whose e-mail address and password these are, checked as a
  // sign-in: the attempt counts against the address and the client's
  // address before the password is checked (so attempts made at once get no
  // further than the limits), and a success takes it back. Throws the
  // refusal: 429 with Retry-After while a limit waits, 401 for a wrong
  // e-mail address or password.
  std::optional<UserRow> checkCredentials(const std::string& email, const std::string& password,
                                          const std::string& remoteAddress);

  Reply registerAccount(const Request& request);
  Reply login(const Request& request);
  Reply changePassword(const Request& request);
  Reply signOut(const Request& request);
  Reply registerDevice(const Request& request);
  Reply command(const Request& request);
  Reply feed(const Request& request);
  Reply receipt(const Request& request);
  Reply entitlement(const Request& request);
  Reply listIntegrations(const Request& request);
  Reply revokeIntegration(const Request& request, const std::string& id);
  Reply voiceDraft(const Request& request);
  Reply health(const Request& request);
  // The page that connects an assistant, and the assistant's endpoint
  // (connect_page.cpp, mcp_endpoint.cpp).
  Reply connectPage(const Request& request);
  Reply mcp(const Request& request);

  // Who sends a command: a device, by the hash of its sign-in token, which
  // the command's own reads check; or an assistant connection of the
  // account `userId`, by the hash of the connection's token.
  struct Issuer {
    std::string deviceTokenHash;
    std::string connectionTokenHash;
    std::string userId;
  };
  struct Command;
  static Command readCommand(const Json& envelope);
  // Applies a command the way every issuer's commands are applied: its
  // acknowledgement, or a refusal with the stored copy.
  Json apply(const Issuer& issuer, const Command& command);
  Json execute(const Issuer& issuer, const Json& envelope);
  std::optional<CommandState> openCommand(const Issuer& issuer, const Command& command,
                                          const TokenUse& use);
  // The connection holding a connection token while it is active and not
  // idle past the limit; records this use.
  std::optional<IntegrationToken> useConnectionToken(const std::string& hash);
  // One JSON-RPC message to the endpoint: its answer, none for a
  // notification or a response.
  std::optional<Json> mcpMessage(const Issuer& issuer, const Json& message, bool inBatch);
  Json mcpToolCall(const Issuer& issuer, const Json& params);

  // Refuses with 429 while any of `keys` has to wait; otherwise counts the
  // attempt against each.
  void countAttempt(const std::vector<std::pair<std::string, SignInLimits>>& keys);
  std::string hashPassword(const std::string& password);
  bool passwordMatches(const std::string& hash, const std::string& password);

  Json readBody(const Request& request) const;
  std::int64_t voiceRemaining(const std::string& userId);
  std::string issueToken(const std::string& userId);
  // How a token is judged now.
  TokenUse tokenUse() const;

  Storage& storage_;
  ServiceOptions options_;
  std::string dummyHash_;  // verified against for unknown e-mails
  SignInLimiter limiter_;
  std::unique_ptr<std::counting_semaphore<>> hashing_;
  // Accounts with a voice draft being interpreted.
  OneAtATime interpreting_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace korvel::server
