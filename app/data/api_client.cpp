#include "data/api_client.h"

#include <QPointer>

#include "models.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <coroutine>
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
      network_(std::make_unique<QNetworkAccessManager>()) {
  network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiClient::~ApiClient() { close(); }

void ApiClient::close() {
  closed_ = true;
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
    throw TransportError(QStringLiteral("the client was closed"),
                         QNetworkReply::OperationCanceledError, false);
  }
  const QUrl url(baseUrl_ + path, QUrl::StrictMode);
  if (!url.isValid()) {
    throw TransportError(QStringLiteral("invalid request address: ") + url.errorString(),
                         QNetworkReply::ProtocolInvalidOperationError, false);
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Content-Type", "application/json");
  if (accessToken_) {
    request.setRawHeader("Authorization", "Bearer " + accessToken_->toUtf8());
  }
  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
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
  if (closed_) {
    throw TransportError(QStringLiteral("the client was closed"),
                         QNetworkReply::OperationCanceledError, false);
  }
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
  auto* file = new QFile(filePath, form.get());
  if (!file->open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot open the recording " + filePath.toStdString() + ": " +
                             file->errorString().toStdString());
  }
  QHttpPart filePart;
  filePart.setRawHeader("Content-Disposition", "form-data; name=\"audio_file\"; filename=\"" +
                                                   dispositionText(QFileInfo(filePath).fileName()) +
                                                   '"');
  filePart.setRawHeader("Content-Type", "application/octet-stream");
  // The form reads the file in pieces while sending; it is never held whole.
  filePart.setBodyDevice(file);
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
