#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "json.h"

class QNetworkAccessManager;
class QUrl;

namespace korvel::app {

// Server address built in (the CMake cache variable KORVEL_DEFAULT_SERVER_URL).
// Empty by default: there is no hosted service, so users type the address of
// the server they run themselves (the account dialog shows the address field
// exactly when the store's address is empty).
#ifndef KORVEL_DEFAULT_SERVER_URL
#define KORVEL_DEFAULT_SERVER_URL ""
#endif
inline constexpr const char* kDefaultServerUrl = KORVEL_DEFAULT_SERVER_URL;

// A refusal by the server, or an answer this side cannot accept. `message()`
// is written for the user and is also what(); `status()` is the HTTP status,
// 0 when the fault was found on this side; `current()` is the server's copy
// of the entity when the refusal carried one, else an empty object.
class ApiException : public std::runtime_error {
 public:
  ApiException(QString message, int status, Json current = Json::object());

  [[nodiscard]] const QString& message() const { return message_; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const Json& current() const { return current_; }

 private:
  QString message_;
  int status_;
  Json current_;
};

// The server could not be reached or did not answer in time: no HTTP status
// was received. Callers report these with their own connection message.
class TransportError : public std::runtime_error {
 public:
  TransportError(const QString& message, QNetworkReply::NetworkError error, bool timedOut);

  [[nodiscard]] QNetworkReply::NetworkError error() const { return error_; }
  [[nodiscard]] bool timedOut() const { return timedOut_; }

 private:
  QNetworkReply::NetworkError error_;
  bool timedOut_;
};

// How long one request may wait: first for the answer to begin (status and
// headers, which includes sending the request body), then for the rest of
// the body. Voice uploads carry a recording and get longer limits.
struct ApiTimeouts {
  std::chrono::milliseconds begin{20000};
  std::chrono::milliseconds body{20000};
  std::chrono::milliseconds uploadBegin{65000};
  std::chrono::milliseconds uploadBody{65000};
};

// The application's only way to the sync server. JSON requests with a
// bearer token, one multipart upload for recordings, and a strict mapping of
// every answer to a JSON object or an ApiException. Redirects are never
// followed. Holds no state beyond its address, token and connection pool;
// retrying and ordering belong to the callers.
//
// JSON requests go over the client's own kept-alive HTTP/1.1 connections
// (TLS for https) on the calling thread when no proxy is configured for the
// server's address; with a proxy, and for uploads, they go through Qt's
// network access manager. The direct path reads each answer in whole
// chunks: the manager's reads of a status line and headers one byte per
// system call, and its hops to its own thread, cost several times what the
// server takes to answer on a near network.
//
// Lives on the thread that creates it (the UI thread) and must be used from
// there; several requests may run at once. Requests still running when the
// client is closed or destroyed end with a TransportError.
class ApiClient {
 public:
  // `baseUrl` as validateBaseUrl returns it; no token for sign-in and
  // registration.
  explicit ApiClient(QString baseUrl, std::optional<QString> accessToken = std::nullopt,
                     ApiTimeouts timeouts = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  [[nodiscard]] const QString& baseUrl() const { return baseUrl_; }
  [[nodiscard]] const std::optional<QString>& accessToken() const { return accessToken_; }

  // Sends `method` to baseUrl + `path` (path as it stands, query included)
  // with the JSON headers and, when given, `body` as UTF-8 JSON text.
  // Returns the answer object (an empty object for 204 without a body).
  // Throws ApiException for a refusal or an unreadable success answer, and
  // TransportError when no answer arrived in time.
  QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body = std::nullopt);
  QCoro::Task<Json> get(QString path);
  QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt);

  // POSTs a command envelope to "/v1/commands" and accepts the answer only
  // when it echoes `commandId` and `entityId`, carries a revision above 0
  // and the status "applied" or "duplicate"; otherwise throws ApiException
  // with status 0 so the command stays queued. Returns the acknowledgement,
  // which may carry the server's copy under "task" or "reminder".
  QCoro::Task<Json> sendCommand(QString commandId, QString entityId, Json envelope);

  // POSTs a multipart form to "/v1/ai/voice-drafts": one text part per
  // entry of `fields` in order (non-text values in their JSON text form),
  // then the file as "audio_file", streamed from disk. Uses the upload time
  // limits. Throws std::runtime_error when the file cannot be opened.
  QCoro::Task<Json> uploadVoice(QString filePath, Json fields);
  // The same with the file's content read from `file` (open for reading, at
  // its start) and sent under the name `fileName`.
  QCoro::Task<Json> uploadVoice(std::unique_ptr<QIODevice> file, QString fileName, Json fields);

  // Aborts running requests and drops pooled connections. The client must
  // not be used afterwards; later requests fail with a TransportError.
  void close();

  // Checks a server address as the user typed it and returns it normalised
  // (lower-case scheme and host, no default port, no trailing "/"): HTTPS,
  // or plain HTTP on a local development host. Throws ApiException with
  // status 0 and a message for the user.
  static QString validateBaseUrl(const QString& text);

  // Maps an HTTP status and body to the answer object or an ApiException.
  static Json decode(int status, const QByteArray& body);

 private:
  struct Pool;

  static QCoro::Task<Json> send(std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply,
                                std::chrono::milliseconds beginLimit,
                                std::chrono::milliseconds bodyLimit);
  // True when requests to `url` go over the client's own connections.
  bool _direct(const QUrl& url);

  QString baseUrl_;
  std::optional<QString> accessToken_;
  ApiTimeouts timeouts_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::shared_ptr<Pool> pool_;
  bool closed_ = false;
};

}  // namespace korvel::app
