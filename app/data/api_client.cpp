#include "data/api_client.h"

#include <QPointer>

#include "models.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <coroutine>
#include <set>
#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif
#include <utility>
#include <vector>

namespace korvel::app {

namespace {

const QString kUnreadableAnswer = QStringLiteral("استجابة الخادم غير صالحة. لم تؤكد المزامنة.");
const QString kInvalidAcknowledgement =
    QStringLiteral("لم يصل تأكيد صالح للعملية. بقيت محفوظة لإعادة المزامنة.");
const QString kInvalidAddress = QStringLiteral("أدخل عنوان الخادم الصحيح.");
const QString kInsecureAddress = QStringLiteral("يلزم رابط HTTPS آمن، أو خادم محلي للتطوير.");
const QString kAddressWithPath = QStringLiteral("أدخل أصل رابط الخادم دون مسار إضافي.");

using ReplyPtr = std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)>;

// Answers nest a few levels (a page, its changes, a record, its steps). One
// nested far deeper is not an answer of ours, and copying or writing it walks
// it recursively, deep enough to overflow the stack.
constexpr int kMaxAnswerDepth = 64;
struct TooDeep {};

// The body as JSON, or a discarded value when it is not JSON (invalid UTF-8
// and lone surrogates included) or nests deeper than kMaxAnswerDepth.
Json parseAnswer(const QByteArray& body) {
  try {
    return Json::parse(
        body.cbegin(), body.cend(),
        [](int depth, Json::parse_event_t, Json&) {
          if (depth > kMaxAnswerDepth) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return Json(Json::value_t::discarded);
  }
}

void deleteReplyLater(QNetworkReply* reply) {
  if (reply != nullptr) {
    reply->deleteLater();
  }
}

bool headersReceived(QNetworkReply* reply) {
  return reply->isFinished() ||
         reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Suspends a coroutine until the reply has begun (status and headers are in)
// or has finished, or until the time limit passes. Every connection is cut
// before the coroutine resumes, so nothing calls back into a finished wait.
class ReplyWait {
 public:
  enum class Stage { Begun, Finished };

  ReplyWait(QNetworkReply* reply, Stage stage, std::chrono::milliseconds limit)
      : reply_(reply), stage_(stage), limit_(limit) {}

  bool await_ready() const { return reached(); }

  void await_suspend(std::coroutine_handle<> awaiting) {
    timer_ = new QTimer();
    timer_->setSingleShot(true);
    auto wake = [this, awaiting](bool timedOut) {
      if (woken_) {
        return;
      }
      woken_ = true;
      timedOut_ = timedOut;
      for (const auto& connection : connections_) {
        QObject::disconnect(connection);
      }
      timer_->stop();
      timer_->deleteLater();
      timer_ = nullptr;
      awaiting.resume();
    };
    connections_.push_back(
        QObject::connect(reply_, &QNetworkReply::finished, [wake] { wake(false); }));
    if (stage_ == Stage::Begun) {
      connections_.push_back(
          QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this, wake] {
            if (reached()) {
              wake(false);
            }
          }));
    }
    connections_.push_back(QObject::connect(timer_, &QTimer::timeout, [wake] { wake(true); }));
    timer_->start(limit_);
  }

  // True when the stage was reached, false when the time limit ran out.
  bool await_resume() const { return !timedOut_; }

 private:
  bool reached() const {
    return stage_ == Stage::Begun ? headersReceived(reply_) : reply_->isFinished();
  }

  QNetworkReply* reply_;
  Stage stage_;
  std::chrono::milliseconds limit_;
  QTimer* timer_ = nullptr;
  std::vector<QMetaObject::Connection> connections_;
  bool woken_ = false;
  bool timedOut_ = false;
};

bool isLocalDevelopmentHost(const QString& host) {
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
         host == QLatin1String("::1") || host == QLatin1String("10.0.2.2");
}

// ---- The direct path: the client's own HTTP/1.1 connections ----

// An answer's status line and headers, and its body, have these limits; a
// larger one is refused as a protocol failure before it is read whole.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 64LL * 1024 * 1024;
// A chunk size line ("1a2b;name=value") longer than this is no chunk size.
constexpr qsizetype kMaxChunkLine = 1024;
constexpr std::size_t kMaxIdleConnections = 4;
// How long one proxy lookup for the server's address is trusted.
constexpr std::chrono::seconds kProxyLookupLifetime{30};

void deleteSocketLater(QTcpSocket* socket) {
  if (socket == nullptr) {
    return;
  }
  socket->disconnect();  // nothing wakes for this socket any more
  if (socket->state() != QAbstractSocket::UnconnectedState) {
    socket->abort();
  }
  socket->deleteLater();
}

// Sends `message` on `socket` now rather than at the event loop's next turn;
// a socket still connecting sends it once connected.
//
// On an open plain connection whose write buffer is empty, the bytes go out
// with one system call of our own. Qt's buffered write would turn the socket's
// write notifier on and off again around its flush, and with the GLib event
// dispatcher each of those two changes wakes the event loop for nothing: two
// more system calls and an empty turn of the loop per request. Whatever the
// kernel does not take at once, and every error, is left to Qt's write, which
// sends the rest later or reports the error as it always does.
void sendNow(QTcpSocket& socket, bool tls, const QByteArray& message) {
  qsizetype sent = 0;
#ifdef Q_OS_UNIX
  if (!tls && socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() == 0) {
    const ssize_t written =
        ::send(static_cast<int>(socket.socketDescriptor()), message.constData(),
               static_cast<std::size_t>(message.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    sent = std::max<qsizetype>(written, 0);
  }
#else
  (void)tls;
#endif
  if (sent == message.size()) return;
  socket.write(message.constData() + sent, message.size() - sent);
  if (socket.state() == QAbstractSocket::ConnectedState) socket.flush();
}

// Wakes the one coroutine that waits on a connection's socket, when the
// socket has news (bytes to read, a change of state, an error) or the wait's
// time limit passes. Connected once per connection, so that a wait only
// starts and stops a timer.
struct SocketWaker {
  SocketWaker() = default;
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;
  ~SocketWaker() {
    // The timer goes with its socket, later; a wait may end inside its
    // signal.
    if (timer != nullptr) {
      timer->stop();
      timer->disconnect();
    }
  }

  // Connects the socket's signals and makes the timer; once per socket.
  void watch(QTcpSocket* socket) {
    timer = new QTimer(socket);
    timer->setSingleShot(true);
    QObject::connect(socket, &QIODevice::readyRead, socket, [this] { wake(false); });
    QObject::connect(socket, &QAbstractSocket::stateChanged, socket, [this] { wake(false); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [this] { wake(false); });
    QObject::connect(timer, &QTimer::timeout, timer, [this] { wake(true); });
  }

  void wake(bool byTimer) {
    if (!waiting) return;  // news while nobody waits: the next read sees it
    timer->stop();
    timedOut = byTimer;
    std::exchange(waiting, nullptr).resume();  // last: the resumed code may end this connection
  }

  QTimer* timer = nullptr;
  std::coroutine_handle<> waiting;
  bool timedOut = false;
};

// Suspends a coroutine until its connection's socket has news or `deadline`
// passes; resumes with false when it passed.
class SocketWait {
 public:
  SocketWait(SocketWaker& waker, QDeadlineTimer deadline) : waker_(waker), deadline_(deadline) {}

  bool await_ready() const { return false; }

  void await_suspend(std::coroutine_handle<> awaiting) {
    waker_.timedOut = false;
    waker_.waiting = awaiting;
    waker_.timer->start(std::chrono::milliseconds{std::max<qint64>(deadline_.remainingTime(), 0)});
  }

  bool await_resume() const { return !waker_.timedOut; }

 private:
  SocketWaker& waker_;
  QDeadlineTimer deadline_;
};

QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
      return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::HostNotFoundError:
      return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
      return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::RemoteHostClosedError:
      return QNetworkReply::RemoteHostClosedError;
    default:
      return QNetworkReply::UnknownNetworkError;
  }
}

TransportError protocolFailure(const char* what) {
  return TransportError(
      QStringLiteral("the server's answer is not valid HTTP/1.1 (%1)").arg(QLatin1String(what)),
      QNetworkReply::ProtocolFailure, false);
}

TransportError cancelled() {
  return TransportError(QStringLiteral("the client was closed"),
                        QNetworkReply::OperationCanceledError, false);
}

bool isToken(const QByteArray& value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// What the head of an answer says about its body and its connection.
struct Head {
  int status = 0;
  bool keepAlive = false;
  bool chunked = false;
  std::optional<qint64> length;
};

// Reads a status line and headers (CR LF separated, without the blank line).
Head parseHead(const QByteArray& text) {
  const QList<QByteArray> lines = text.split('\n');
  QByteArray statusLine = lines.first();
  if (statusLine.endsWith('\r')) {
    statusLine.chop(1);
  }
  // "HTTP/1.x NNN reason"
  if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    throw protocolFailure("status line");
  }
  bool numeric = false;
  Head head;
  head.status = statusLine.mid(9, 3).toInt(&numeric);
  if (!numeric || head.status < 100 || head.status > 599) {
    throw protocolFailure("status");
  }
  const bool http11 = statusLine[7] == '1';
  bool close = false;
  bool keepAlive = false;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
      throw protocolFailure("header line");
    }
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
      bool valid = false;
      const qint64 length = value.toLongLong(&valid);
      if (!valid || length < 0 || (head.length && *head.length != length)) {
        throw protocolFailure("Content-Length");
      }
      head.length = length;
    } else if (name == "transfer-encoding") {
      // Only "chunked" is asked for (no Accept-Encoding or TE is sent).
      if (value.toLower() != "chunked") {
        throw protocolFailure("Transfer-Encoding");
      }
      head.chunked = true;
    } else if (name == "connection") {
      for (const QByteArray& option : value.toLower().split(',')) {
        close = close || option.trimmed() == "close";
        keepAlive = keepAlive || option.trimmed() == "keep-alive";
      }
    }
  }
  if (head.chunked) {
    head.length.reset();  // chunked framing wins over a length
  }
  head.keepAlive = http11 ? !close : keepAlive && !close;
  return head;
}

}  // namespace

// The client's idle connections and the sockets of running requests; shared
// with those requests, so that a client closed or destroyed meanwhile only
// ends them.
struct ApiClient::Pool {
  struct Connection {
    // Declared before the socket: the socket goes first, its signals cut.
    SocketWaker waker;
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> socket{nullptr, &deleteSocketLater};
    QByteArray buffer;  // bytes read and not yet taken
    bool reused = false;
  };
  enum class Read { Data, Closed, TimedOut };

  bool closed = false;
  std::vector<std::unique_ptr<Connection>> idle;
  std::set<QTcpSocket*> busy;
  std::optional<bool> direct;
  std::chrono::steady_clock::time_point directChecked;

  // An idle connection still open, or a new one to `host`.
  std::unique_ptr<Connection> take(const QString& host, quint16 port, bool tls) {
    while (!idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      idle.pop_back();
      // A connection the server closed meanwhile, or one with bytes nobody
      // asked for, is dropped.
      if (connection->socket->state() == QAbstractSocket::ConnectedState &&
          connection->socket->bytesAvailable() == 0 && connection->buffer.isEmpty()) {
        return connection;
      }
    }
    auto connection = std::make_unique<Connection>();
    QTcpSocket* socket = tls ? new QSslSocket() : new QTcpSocket();
    connection->socket.reset(socket);
    socket->setProxy(QNetworkProxy::NoProxy);  // looked up by the client already
    QObject::connect(socket, &QAbstractSocket::connected, socket,
                     [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connection->waker.watch(socket);
    if (tls) {
      static_cast<QSslSocket*>(socket)->connectToHostEncrypted(host, port);
    } else {
      socket->connectToHost(host, port);
    }
    return connection;
  }

  // Appends what the socket has to the buffer, waiting for it until
  // `deadline`.
  static QCoro::Task<Read> readMore(Connection& connection, QDeadlineTimer deadline);
  static QCoro::Task<Json> exchange(std::shared_ptr<Pool> pool, QString host, quint16 port,
                                    bool tls, QByteArray message,
                                    std::chrono::milliseconds beginLimit,
                                    std::chrono::milliseconds bodyLimit);
};

QCoro::Task<ApiClient::Pool::Read> ApiClient::Pool::readMore(Connection& connection,
                                                             QDeadlineTimer deadline) {
  QTcpSocket* const socket = connection.socket.get();
  for (;;) {
    if (socket->bytesAvailable() > 0) {
      connection.buffer += socket->readAll();
      co_return Read::Data;
    }
    if (socket->state() == QAbstractSocket::UnconnectedState) {
      co_return Read::Closed;
    }
    if (!co_await SocketWait(connection.waker, deadline)) {
      co_return Read::TimedOut;
    }
  }
}

QCoro::Task<Json> ApiClient::Pool::exchange(std::shared_ptr<Pool> pool, QString host, quint16 port,
                                            bool tls, QByteArray message,
                                            std::chrono::milliseconds beginLimit,
                                            std::chrono::milliseconds bodyLimit) {
  const auto timeout = [](const char* what) {
    return TransportError(
        QStringLiteral("the server did not answer in time (%1)").arg(QLatin1String(what)),
        QNetworkReply::TimeoutError, true);
  };
  for (int attempt = 0;; ++attempt) {
    if (pool->closed) {
      throw cancelled();
    }
    std::unique_ptr<Connection> connection = pool->take(host, port, tls);
    QTcpSocket* const socket = connection->socket.get();
    const bool reused = connection->reused;
    pool->busy.insert(socket);
    struct Busy {
      Pool& pool;
      QTcpSocket* socket;
      ~Busy() { pool.busy.erase(socket); }
    } const busy{*pool, socket};
    const auto lost = [&] {
      if (pool->closed) {
        return cancelled();
      }
      const QAbstractSocket::SocketError error = socket->error();
      return error == QAbstractSocket::UnknownSocketError
                 ? TransportError(QStringLiteral("the server closed the connection"),
                                  QNetworkReply::RemoteHostClosedError, false)
                 : TransportError(socket->errorString(), networkError(error), false);
    };

    sendNow(*socket, tls, message);
    QDeadlineTimer deadline(beginLimit);
    Head head;
    bool retry = false;
    for (;;) {
      const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
      if (end > kMaxHeadBytes || (end < 0 && connection->buffer.size() > kMaxHeadBytes)) {
        throw protocolFailure("the status line and headers are too long");
      }
      if (end >= 0) {
        head = parseHead(connection->buffer.left(end));
        connection->buffer.remove(0, end + 4);
        if (head.status >= 200) {
          break;
        }
        if (head.status == 101) {
          throw protocolFailure("a switch of protocols nobody asked for");
        }
        continue;  // an interim answer ("100 Continue"); the real one follows
      }
      const Read read = co_await readMore(*connection, deadline);
      if (pool->closed) {
        throw cancelled();
      }
      if (read == Read::TimedOut) {
        throw timeout("waiting for the answer to begin");
      }
      if (read == Read::Closed) {
        // A kept-alive connection the server closed just as the request
        // went out: the request is sent once more on a new connection.
        retry = reused && attempt == 0 && connection->buffer.isEmpty() &&
                socket->error() != QAbstractSocket::SocketTimeoutError;
        if (!retry) {
          throw lost();
        }
        break;
      }
    }
    if (retry) {
      continue;
    }

    deadline = QDeadlineTimer(bodyLimit);
    // More bytes of a body that has its own end: the connection's end or the
    // deadline before it cut the body short.
    const auto moreOfBody = [&]() -> QCoro::Task<void> {
      const Read read = co_await readMore(*connection, deadline);
      if (pool->closed) throw cancelled();
      if (read == Read::TimedOut) throw timeout("reading the answer");
      if (read == Read::Closed) throw lost();
    };
    const bool noBody = head.status == 204 || head.status == 304;
    bool reusable = head.keepAlive && (head.chunked || head.length);
    QByteArray body;
    if (noBody) {
      // Bytes the server may still send would be taken for the next answer.
      reusable = reusable && !head.chunked && head.length.value_or(0) == 0;
    } else if (head.length) {
      if (*head.length > kMaxBodyBytes) {
        throw protocolFailure("the body is too large");
      }
      while (connection->buffer.size() < *head.length) {
        co_await moreOfBody();
      }
      body = connection->buffer.left(*head.length);
      connection->buffer.remove(0, *head.length);
    } else if (head.chunked) {
      for (bool last = false; !last;) {
        // The size line, then the chunk and its CR LF; after the last
        // (empty) chunk, trailer lines up to a blank one.
        qsizetype lineEnd = connection->buffer.indexOf("\r\n");
        while (lineEnd < 0) {
          if (connection->buffer.size() > kMaxChunkLine) throw protocolFailure("chunk size");
          co_await moreOfBody();
          lineEnd = connection->buffer.indexOf("\r\n");
        }
        QByteArray sizeText = connection->buffer.left(lineEnd);
        if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0) {
          sizeText.truncate(extension);
        }
        sizeText = sizeText.trimmed();
        bool valid = false;
        const qint64 size = sizeText.toLongLong(&valid, 16);
        if (!valid || size < 0 || sizeText.size() > 15 || body.size() + size > kMaxBodyBytes) {
          throw protocolFailure("chunk size");
        }
        last = size == 0;
        qsizetype need = lineEnd + 2 + size + 2;  // the chunk and its CR LF
        for (;;) {
          if (last) {
            // Trailer lines up to an empty one.
            if (connection->buffer.mid(lineEnd + 2, 2) == "\r\n") {
              need = lineEnd + 4;
              break;
            }
            const qsizetype trailersEnd = connection->buffer.indexOf("\r\n\r\n", lineEnd + 2);
            if (trailersEnd >= 0) {
              need = trailersEnd + 4;
              break;
            }
            if (connection->buffer.size() > lineEnd + kMaxHeadBytes) {
              throw protocolFailure("trailers");
            }
          } else if (connection->buffer.size() >= need) {
            if (connection->buffer.mid(need - 2, 2) != "\r\n") throw protocolFailure("chunk end");
            break;
          }
          co_await moreOfBody();
        }
        if (!last) body += connection->buffer.mid(lineEnd + 2, size);
        connection->buffer.remove(0, need);
      }
    } else {
      // Neither a length nor chunks: the body ends with the connection.
      for (;;) {
        const Read read = co_await readMore(*connection, deadline);
        if (pool->closed) throw cancelled();
        if (read == Read::TimedOut) throw timeout("reading the answer");
        if (read == Read::Closed) break;
        if (connection->buffer.size() > kMaxBodyBytes)
          throw protocolFailure("the body is too large");
      }
      body = std::exchange(connection->buffer, QByteArray());
      reusable = false;
    }

    pool->busy.erase(socket);
    if (reusable && connection->buffer.isEmpty() && !pool->closed &&
        socket->state() == QAbstractSocket::ConnectedState &&
        pool->idle.size() < kMaxIdleConnections) {
      connection->reused = true;
      pool->idle.push_back(std::move(connection));
    }
    co_return ApiClient::decode(head.status, body);
  }
}

namespace {

// Quotes a name for a Content-Disposition header the way browsers do.
QByteArray dispositionText(const QString& text) {
  QByteArray bytes = text.toUtf8();
  bytes.replace('"', "%22");
  bytes.replace('\r', "%0D");
  bytes.replace('\n', "%0A");
  return bytes;
}

}  // namespace

ApiException::ApiException(QString message, int status, Json current)
    : std::runtime_error(message.toStdString()),
      message_(std::move(message)),
      status_(status),
      current_(current.is_object() ? std::move(current) : Json::object()) {}

TransportError::TransportError(const QString& message, QNetworkReply::NetworkError error,
                               bool timedOut)
    : std::runtime_error(message.toStdString()), error_(error), timedOut_(timedOut) {}

ApiClient::ApiClient(QString baseUrl, std::optional<QString> accessToken, ApiTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)),
      accessToken_(std::move(accessToken)),
      timeouts_(timeouts),
      network_(std::make_unique<QNetworkAccessManager>()),
      pool_(std::make_shared<Pool>()) {
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiClient::~ApiClient() { close(); }

void ApiClient::close() {
  closed_ = true;
  pool_->closed = true;
  // Each running request resumes and ends with OperationCanceledError; they
  // leave the set meanwhile.
  const std::set<QTcpSocket*> busy = pool_->busy;
  for (QTcpSocket* socket : busy) {
    socket->abort();
  }
  pool_->idle.clear();
  // Each running request resumes with OperationCanceledError and ends.
  const auto replies = network_->findChildren<QNetworkReply*>();
  for (QNetworkReply* reply : replies) {
    if (!reply->isFinished()) {
      reply->abort();
    }
  }
  network_->clearConnectionCache();
}

QCoro::Task<Json> ApiClient::get(QString path) {
  co_return co_await request(QStringLiteral("GET"), std::move(path));
}

QCoro::Task<Json> ApiClient::post(QString path, std::optional<Json> body) {
  co_return co_await request(QStringLiteral("POST"), std::move(path), std::move(body));
}

QCoro::Task<Json> ApiClient::request(QString method, QString path, std::optional<Json> body) {
  if (closed_) {
    throw cancelled();
  }
  const QUrl url(baseUrl_ + path, QUrl::StrictMode);
  if (!url.isValid()) {
    throw TransportError(QStringLiteral("invalid request address: ") + url.errorString(),
                         QNetworkReply::ProtocolInvalidOperationError, false);
  }
  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
  const QByteArray token = accessToken_ ? accessToken_->toUtf8() : QByteArray();
  if (!isToken(token) || !isToken(method.toLatin1())) {
    throw TransportError(QStringLiteral("a request header holds a line break"),
                         QNetworkReply::ProtocolInvalidOperationError, false);
  }
  if (_direct(url)) {
    const bool tls = url.scheme() == QLatin1String("https");
    const int defaultPort = tls ? 443 : 80;
    const QString host = url.host(QUrl::FullyEncoded);
    QByteArray message = method.toLatin1() + ' ';
    message += url.path(QUrl::FullyEncoded).isEmpty() ? QByteArray("/")
                                                      : url.path(QUrl::FullyEncoded).toLatin1();
    if (url.hasQuery()) {
      message += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    message += " HTTP/1.1\r\nHost: ";
    message += host.contains(QLatin1Char(':')) ? '[' + host.toLatin1() + ']' : host.toLatin1();
    if (url.port() != -1 && url.port() != defaultPort) {
      message += ':' + QByteArray::number(url.port());
    }
    message += "\r\nAccept: application/json\r\nContent-Type: application/json\r\n";
    if (accessToken_) {
      message += "Authorization: Bearer " + token + "\r\n";
    }
    message += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    co_return co_await Pool::exchange(pool_, host, static_cast<quint16>(url.port(defaultPort)), tls,
                                      std::move(message), timeouts_.begin, timeouts_.body);
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Content-Type", "application/json");
  if (accessToken_) {
    request.setRawHeader("Authorization", "Bearer " + token);
  }
  ReplyPtr reply(network_->sendCustomRequest(request, method.toLatin1(), payload),
                 &deleteReplyLater);
  co_return co_await send(std::move(reply), timeouts_.begin, timeouts_.body);
}

QCoro::Task<Json> ApiClient::sendCommand(QString commandId, QString entityId, Json envelope) {
  const Json answer = co_await post(QStringLiteral("/v1/commands"), std::move(envelope));
  const auto textIs = [&answer](const char* key, const QString& expected) {
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() &&
           QString::fromStdString(found->get<std::string>()) == expected;
  };
  const auto revision = answer.find("revision");
  const bool accepted = textIs("command_id", commandId) && textIs("entity_id", entityId) &&
                        revision != answer.end() && asInt(*revision) > 0 &&
                        (textIs("status", QStringLiteral("applied")) ||
                         textIs("status", QStringLiteral("duplicate")));
  if (!accepted) {
    throw ApiException(kInvalidAcknowledgement, 0);
  }
  co_return answer;
}

QCoro::Task<Json> ApiClient::uploadVoice(QString filePath, Json fields) {
  auto file = std::make_unique<QFile>(filePath);
  if (!closed_ && !file->open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot open the recording " + filePath.toStdString() + ": " +
                             file->errorString().toStdString());
  }
  co_return co_await uploadVoice(std::move(file), QFileInfo(filePath).fileName(),
                                 std::move(fields));
}

QCoro::Task<Json> ApiClient::uploadVoice(std::unique_ptr<QIODevice> file, QString fileName,
                                         Json fields) {
  if (closed_) {
    throw cancelled();
  }
  if (!file) throw std::runtime_error("no recording to send");
  auto form = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      QHttpPart part;
      part.setRawHeader("Content-Disposition",
                        "form-data; name=\"" + dispositionText(QString::fromStdString(key)) + '"');
      part.setBody(
          QByteArray::fromStdString(value.is_string() ? value.get<std::string>() : value.dump()));
      form->append(part);
    }
  }
  QHttpPart filePart;
  filePart.setRawHeader("Content-Disposition", "form-data; name=\"audio_file\"; filename=\"" +
                                                   dispositionText(fileName) + '"');
  filePart.setRawHeader("Content-Type", "application/octet-stream");
  // The form reads the file in pieces while sending; it is never held whole.
  file->setParent(form.get());
  filePart.setBodyDevice(file.release());
  form->append(filePart);

  QNetworkRequest request(QUrl(baseUrl_ + QStringLiteral("/v1/ai/voice-drafts"), QUrl::StrictMode));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  if (accessToken_) {
    request.setRawHeader("Authorization", "Bearer " + accessToken_->toUtf8());
  }
  ReplyPtr reply(network_->post(request, form.get()), &deleteReplyLater);
  form.release()->setParent(reply.get());
  co_return co_await send(std::move(reply), timeouts_.uploadBegin, timeouts_.uploadBody);
}

QCoro::Task<Json> ApiClient::send(ReplyPtr reply, std::chrono::milliseconds beginLimit,
                                  std::chrono::milliseconds bodyLimit) {
  // Runs without touching the client after the first wait, so a client
  // closed meanwhile only cancels the reply.
  //
  // The reply is a child of the client's network manager, and the caller
  // resumes (and may destroy the client, deleting the reply with it) before
  // this frame is freed: the frame lets go of the reply only while it still
  // exists.
  struct Release {
    QPointer<QNetworkReply> reply;
    ~Release() {
      if (reply) reply->deleteLater();
    }
  };
  QNetworkReply* const raw = reply.release();
  const Release release{raw};
  const auto timeout = [raw](const char* what) {
    raw->abort();
    return TransportError(
        QStringLiteral("the server did not answer in time (%1)").arg(QLatin1String(what)),
        QNetworkReply::TimeoutError, true);
  };
  if (!co_await ReplyWait(raw, ReplyWait::Stage::Begun, beginLimit)) {
    throw timeout("waiting for the answer to begin");
  }
  if (!co_await ReplyWait(raw, ReplyWait::Stage::Finished, bodyLimit)) {
    throw timeout("reading the answer");
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    throw TransportError(raw->errorString(), raw->error(), false);
  }
  // A body cut short is a transport fault even though the status arrived.
  if (raw->error() == QNetworkReply::RemoteHostClosedError ||
      raw->error() == QNetworkReply::OperationCanceledError ||
      raw->error() == QNetworkReply::TimeoutError) {
    throw TransportError(raw->errorString(), raw->error(), false);
  }
  co_return decode(status.toInt(), raw->readAll());
}

bool ApiClient::_direct(const QUrl& url) {
  const auto now = std::chrono::steady_clock::now();
  if (!pool_->direct || now - pool_->directChecked > kProxyLookupLifetime) {
    // The lookup the network access manager makes for each request.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    pool_->direct = proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
    pool_->directChecked = now;
  }
  return *pool_->direct;
}

Json ApiClient::decode(int status, const QByteArray& body) {
  const bool success = status >= 200 && status <= 299;
  if (status == 204 && body.isEmpty()) {
    return Json::object();
  }
  Json parsed = parseAnswer(body);
  if (parsed.is_discarded() || !parsed.is_object()) {
    if (success) {
      throw ApiException(kUnreadableAnswer, status);
    }
    parsed = Json::object();
  }
  if (success) {
    return parsed;
  }
  QString message;
  if (const auto found = parsed.find("message"); found != parsed.end() && !found->is_null()) {
    message = found->is_string() ? QString::fromStdString(found->get<std::string>())
                                 : QString::fromStdString(found->dump());
  } else {
    message = QStringLiteral("تعذر الاتصال بالخادم (%1).").arg(status);
  }
  const auto current = parsed.find("current");
  throw ApiException(message, status, current != parsed.end() ? asJson(*current) : Json::object());
}

QString ApiClient::validateBaseUrl(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
      url.hasFragment() || url.isRelative()) {
    throw ApiException(kInvalidAddress, 0);
  }
  const QString scheme = url.scheme().toLower();
  const QString host = url.host(QUrl::FullyEncoded).toLower();
  if (scheme != QLatin1String("https") &&
      !(scheme == QLatin1String("http") && isLocalDevelopmentHost(host))) {
    throw ApiException(kInsecureAddress, 0);
  }
  const QString path = url.path(QUrl::FullyEncoded);
  if (!path.isEmpty() && path != QLatin1String("/")) {
    throw ApiException(kAddressWithPath, 0);
  }
  QString result = scheme + QStringLiteral("://");
  result += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  const int port = url.port();
  const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
  if (port != -1 && port != defaultPort) {
    result += QLatin1Char(':') + QString::number(port);
  }
  return result;
}

}  // namespace korvel::app
