// The server client against a running korvel-server on loopback.
#include <gtest/gtest.h>

#include <tuple>

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUuid>

#include "data/api_client.h"
#include "support/await_task.h"
#include "support/expect_api_exception.h"
#include "support/server_process.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::expectApiException;
using testing::ServerProcess;

// Builds the body of one command. `target` is left out of the object altogether when the caller
// passes none, as the create commands do. An edit passes the entity's id and the revision it was
// based on, which the server compares with its own.
Json envelope(const QString& commandId, const char* operation, const Json& args,
              std::optional<std::pair<QString, std::int64_t>> target = std::nullopt) {
  Json body{{"schema_version", 1},
            {"command_id", commandId.toStdString()},
            {"operation", operation},
            {"args", args}};
  if (target) {
    body["target"] = {{"entity_id", target->first.toStdString()},
                      {"base_revision", target->second}};
  }
  body["execution_mode"] = "execute";
  return body;
}

// Each call gives a fresh id, so two commands count as the same one only where a test reuses the
// variable, as the replay below does.
QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// One account's story told in order: every step builds on the server state left by those before
// it. The revisions, the four changes in the feed and the cursor checked near the end all follow
// from the exact commands sent above them, so an added or removed command shifts those numbers.
TEST(ApiClientEndToEnd, SyncsWithTheReferenceServer) {
  testing::ensureApplication();
  ServerProcess server;
  // The slash added here has to be dropped again, which makes the result equal to the server's own
  // address.
  const QString base = ApiClient::validateBaseUrl(server.url() + QStringLiteral("/"));
  EXPECT_EQ(base, server.url());

  // Registration with a client that has no token, closed after the request.
  Json registered;
  {
    ApiClient anonymous(base);
    registered = await(
        anonymous.post(QStringLiteral("/v1/auth/register"), Json{{"email", "sara@example.org"},
                                                                 {"password", "كلمة مرور طويلة"},
                                                                 {"display_name", "سارة"},
                                                                 {"time_zone", "Asia/Aden"}}));
    anonymous.close();
  }
  // This has to stop the test on failure, because reading the token with get<std::string>()
  // further down throws on any other type.
  ASSERT_TRUE(registered["access_token"].is_string());
  EXPECT_EQ(registered["user"]["display_name"], "سارة");
  {
    ApiClient anonymous(base);
    const ApiException wrong = expectApiException([&] {
      await(anonymous.post(QStringLiteral("/v1/auth/login"),
                           Json{{"email", "sara@example.org"}, {"password", "كلمة خاطئة تمامًا"}}));
    });
    // A wrong password and an expired session both answer 401. The text is what tells them apart,
    // so it is compared here and again at the end.
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.message(), QStringLiteral("البريد الإلكتروني أو كلمة المرور غير صحيحة."));
  }

  // Carries the token from registration. It serves all calls up to the password change, after
  // which the same object shows that the old token is refused.
  ApiClient client(base, QString::fromStdString(registered["access_token"].get<std::string>()));
  // Both desktop programs register their computers.
  for (const auto& [id, name, platform] : {std::tuple{"dev-linux", "كمبيوتر Linux", "linux"},
                                           std::tuple{"dev-1", "كمبيوتر Windows", "windows"}}) {
    await(client.post(
        QStringLiteral("/v1/devices/register"),
        Json{{"id", id}, {"name", name}, {"platform", platform}, {"capabilities", Json::array()}}));
  }

  // A task command, its replay, and a stale edit.
  const QString taskId = newId();
  const QString create = newId();
  // Kept in a variable because the replay has to send the same id and the same content a second
  // time.
  const Json createBody = envelope(create, "create_task",
                                   {{"id", taskId.toStdString()},
                                    {"title", "اشتر الخبز"},
                                    {"notes", ""},
                                    {"due_at", nullptr},
                                    {"time_zone", "Asia/Aden"}});
  const Json ack = await(client.sendCommand(create, taskId, createBody));
  EXPECT_EQ(ack["status"], "applied");
  EXPECT_EQ(ack["revision"], 1);
  EXPECT_EQ(ack["task"]["title"], "اشتر الخبز");
  // The same command id again: the answer is "duplicate" with the task as it was, and no second
  // task or revision comes of it. That is what lets a client resend after a lost answer.
  const Json replay = await(client.sendCommand(create, taskId, createBody));
  EXPECT_EQ(replay["status"], "duplicate");
  EXPECT_EQ(replay["task"], ack["task"]);

  // Based on revision 1, the one just acknowledged, so it applies and moves the task to revision
  // 2.
  const QString rename = newId();
  await(client.sendCommand(
      rename, taskId,
      envelope(rename, "update_task", {{"title", "اشتر الحليب"}}, std::pair{taskId, 1})));
  // A new command id, so this is no replay. It still names base revision 1 while the task stands
  // at 2, hence the 409. The exception hands over the server's copy, which holds the title and
  // revision of the rename.
  const QString stale = newId();
  const ApiException conflict = expectApiException([&] {
    await(client.sendCommand(
        stale, taskId, envelope(stale, "update_task", {{"title", "قديم"}}, std::pair{taskId, 1})));
  });
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.current()["title"], "اشتر الحليب");
  EXPECT_EQ(conflict.current()["revision"], 2);

  // A reminder, its receipt, and the feed that carries both.
  const QString reminderId = newId();
  // The command and the reminder have separate ids. sendCommand gets the reminder's id as the
  // entity whose acknowledgement it expects, not the id of the linked task.
  const QString remind = newId();
  await(client.sendCommand(remind, reminderId,
                           envelope(remind, "create_reminder",
                                    {{"id", reminderId.toStdString()},
                                     {"title", "موعد"},
                                     {"task_id", taskId.toStdString()},
                                     {"fire_at", "2030-01-01T08:00:00.000Z"},
                                     {"time_zone", "Asia/Aden"},
                                     {"device_id", nullptr}})));
  // The receipt names revision 1, the reminder's revision since its creation, and is accepted. Its
  // state turns up below as the reminder's delivery_state.
  await(client.post(QStringLiteral("/v1/device-receipts"),
                    Json{{"reminder_id", reminderId.toStdString()},
                         {"device_id", "dev-1"},
                         {"revision", 1},
                         {"state", "scheduled_local"},
                         {"timestamp", "2029-12-31T08:00:00.000Z"}}));
  // Revision 7 does not exist, as the reminder is still at 1. The feed read next still says
  // "scheduled_local", so the refused "fired" changed nothing.
  const ApiException staleReceipt = expectApiException([&] {
    await(client.post(QStringLiteral("/v1/device-receipts"),
                      Json{{"reminder_id", reminderId.toStdString()},
                           {"device_id", "dev-1"},
                           {"revision", 7},
                           {"state", "fired"},
                           {"timestamp", "2030-01-01T08:00:00.000Z"}}));
  });
  EXPECT_EQ(staleReceipt.status(), 409);

  // Reading from cursor 0 gives the whole history: task created, task renamed, reminder created,
  // receipt stored, which makes 4. The replay, the stale edit and the stale receipt add no entry.
  // The size is asserted first because index 3 of a constant array must exist.
  const Json page = await(client.get(QStringLiteral("/v1/sync?cursor=0")));
  ASSERT_EQ(page["changes"].size(), 4u);
  const Json& last = page["changes"][3];
  EXPECT_EQ(last["entity_type"], "reminder");
  // A receipt adds a change to the feed but does not raise the reminder's revision.
  EXPECT_EQ(last["revision"], 1);
  EXPECT_EQ(last["payload"]["delivery_state"], "scheduled_local");
  EXPECT_EQ(page["has_more"], false);
  // The page ends at its last change, so a later request with next_cursor starts right after it.
  EXPECT_EQ(page["next_cursor"], last["cursor"]);

  const Json entitlement = await(client.get(QStringLiteral("/v1/me/ai-entitlement")));
  EXPECT_EQ(entitlement["voice_enabled"], false);
  EXPECT_TRUE(await(client.get(QStringLiteral("/v1/integrations")))["connections"].empty());

  // The multipart upload reaches the server's form parser; voice is off.
  QTemporaryDir dir;
  // 64 KiB of one repeated byte, not real audio: the call is expected to be refused for the
  // account's missing entitlement. The file is closed before the upload so that all bytes are on
  // disk.
  const QString recording = dir.filePath(QStringLiteral("rec.wav"));
  QFile file(recording);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(64 * 1024, '\x01'));
  file.close();
  const ApiException voice = expectApiException([&] {
    await(client.uploadVoice(recording, Json{{"request_id", newId().toStdString()},
                                             {"time_zone", "Asia/Aden"},
                                             {"captured_at", "2030-01-01T08:00:00.000Z"},
                                             {"consent", true}}));
  });
  EXPECT_EQ(voice.status(), 403);
  EXPECT_EQ(voice.message(), QStringLiteral("الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة."));

  // A password change hands back a new token; the old one is refused.
  const Json changed = await(client.post(
      QStringLiteral("/v1/auth/change-password"),
      Json{{"current_password", "كلمة مرور طويلة"}, {"new_password", "كلمة مرور أطول منها"}}));
  // From here on two clients exist side by side, one with the new token and one with the old.
  ApiClient renewed(base, QString::fromStdString(changed["access_token"].get<std::string>()));
  // The new token sees the same account, and the cursor from the earlier page yields nothing:
  // neither the refused upload nor the password change entered the feed.
  EXPECT_EQ(
      await(renewed.get(
          QStringLiteral("/v1/sync?cursor=%1").arg(page["next_cursor"].get<qint64>())))["changes"]
          .size(),
      0u);
  const ApiException expired =
      expectApiException([&] { await(client.get(QStringLiteral("/v1/integrations"))); });
  EXPECT_EQ(expired.status(), 401);
  EXPECT_EQ(expired.message(), QStringLiteral("انتهت جلسة الدخول. سجّل الدخول من جديد."));
}

// Creates a certificate, makes it known to Qt, starts the server with it and then makes one call
// without and one with a token. The directory is declared before the server, so the PEM files
// outlive the process that was given them.
TEST(ApiClientEndToEnd, SpeaksHttpsToAServerWithATrustedCertificate) {
  testing::ensureApplication();
  QTemporaryDir dir;
  const QString cert = dir.filePath(QStringLiteral("cert.pem"));
  const QString key = dir.filePath(QStringLiteral("key.pem"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                 QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                 QStringLiteral("-out"), cert});
  ASSERT_TRUE(openssl.waitForFinished(30000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

  // The test's own certificate authority: this server's certificate.
  QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
  // The default configuration applies to the whole process and is replaced before the client is
  // created.
  trusted.addCaCertificates(cert);
  QSslConfiguration::setDefaultConfiguration(trusted);

  ServerProcess server({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key});
  ASSERT_TRUE(server.url().startsWith(QStringLiteral("https://127.0.0.1:")))
      << server.url().toStdString();
  const QString base = ApiClient::validateBaseUrl(server.url());
  ApiClient anonymous(base);
  const Json registered =
      await(anonymous.post(QStringLiteral("/v1/auth/register"),
                           Json{{"email", "tls@example.org"}, {"password", "كلمة مرور طويلة"}}));
  ApiClient client(base, QString::fromStdString(registered["access_token"].get<std::string>()));
  EXPECT_EQ(await(client.get(QStringLiteral("/v1/me/ai-entitlement")))["voice_enabled"], false);
}

}  // namespace
}  // namespace korvel::app
