// `korvel --korvel-background-sync` started for real: the host program with
// the application module, a real keyring (run under with-keyring.sh) and a
// korvel-server on loopback.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "app_store.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/scripted_host.h"
#include "support/server_process.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::ServerProcess;

class BackgroundModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
  }

  // Runs the host in background mode on this test's data; its exit code.
  int runHost() {
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("XDG_STATE_HOME", dir.filePath("state"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QStringLiteral(KORVEL_HOST_BINARY), {QStringLiteral("--korvel-background-sync")});
    if (!host.waitForFinished(60000)) {
      host.kill();
      host.waitForFinished();
      ADD_FAILURE() << "the background run did not end";
      return -1;
    }
    return host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
  }

  // Stores an account profile for `server` with `token` in the keyring and
  // one queued task command.
  void seedAccount(const QString& server, const Json& user, const std::string& token,
                   const std::string& taskId) {
    profile = server.toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString() + "|" +
              user["id"].get<std::string>();
    auto database = await(LocalDatabase::open());
    await(database->setMeta("active_profile", profile));
    await(database->setMeta("server_url", server.toStdString()));
    await(database->setMeta("account:" + profile, user.dump()));
    Json payload = Json::object();
    payload["id"] = taskId;
    payload["title"] = "من الخلفية";
    Json args = Json::object();
    args["id"] = taskId;
    args["title"] = "من الخلفية";
    args["notes"] = "";
    args["due_at"] = nullptr;
    args["time_zone"] = "Asia/Aden";
    Json envelope = Json::object();
    envelope["schema_version"] = 1;
    envelope["command_id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    envelope["operation"] = "create_task";
    envelope["args"] = args;
    envelope["execution_mode"] = "execute";
    await(database->mutate(profile, "task", payload, envelope));
    await(database->close());
    await(
        keyring.write(QString::fromStdString("session:" + profile), QString::fromStdString(token)));
  }

  std::size_t queued() {
    auto database = await(LocalDatabase::open());
    const auto pending = await(database->pending(profile));
    await(database->close());
    return pending.size();
  }

  QTemporaryDir dir;
  KeychainStore keyring{QStringLiteral("Korvel")};
  std::string profile = "guest";
};

TEST_F(BackgroundModeTest, AGuestRunEndsDoneWithoutTraffic) {
  testing::ScriptedServer server;
  server.answer(testing::ScriptedServer::json(200, "{}"));
  auto database = await(LocalDatabase::open());
  await(database->setMeta("server_url", server.baseUrl()));
  await(database->close());
  EXPECT_EQ(runHost(), 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BackgroundModeTest, ASignedInRunSendsTheOutboxRetriesOfflineAndStopsOnARevokedToken) {
  auto server = std::make_unique<ServerProcess>();
  const QString url = server->url();
  ApiClient anonymous(url);
  Json body = Json::object();
  body["email"] = "bg@example.org";
  body["password"] = "كلمة مرور طويلة";
  body["display_name"] = "خلفية";
  body["time_zone"] = "Asia/Aden";
  const Json account = await(anonymous.post(QStringLiteral("/v1/auth/register"), body));
  anonymous.close();
  const std::string token = account["access_token"];
  seedAccount(url, account["user"], token, "11111111-1111-4111-8111-111111111111");

  EXPECT_EQ(runHost(), 0);
  EXPECT_EQ(queued(), 0u) << "the outbox was sent";
  ApiClient client(url, QString::fromStdString(token));
  const Json feed = await(client.get(QStringLiteral("/v1/sync?cursor=0")));
  ASSERT_EQ(feed["changes"].size(), 1u);
  EXPECT_EQ(feed["changes"][0]["payload"]["title"], "من الخلفية");

  // A password change elsewhere revokes the stored token.
  Json change = Json::object();
  change["current_password"] = "كلمة مرور طويلة";
  change["new_password"] = "كلمة مرور أخرى طويلة";
  await(client.post(QStringLiteral("/v1/auth/change-password"), change));
  client.close();
  seedAccount(url, account["user"], token, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(runHost(), 0) << "a new sign-in is needed; retrying would not help";
  EXPECT_EQ(queued(), 1u);

  // The next foreground start asks for a new sign-in.
  {
    channel::InProcessMessenger messenger;
    testing::ScriptedHost host(messenger.hostSide());
    QObject context;
    PlatformBridge bridge(messenger.applicationSide(), context);
    auto database = await(LocalDatabase::open());
    AppStore store(*database, StoreServices{bridge, keyring});
    await(store.initialize());
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.needsSignIn(); }, 10000));
    EXPECT_EQ(store.syncLabel(), QString("أعد تسجيل الدخول للمزامنة"));
    store.dispose();
    QTest::qWait(50);
    await(database->close());
  }

  // With the server down the run asks to be retried.
  server.reset();
  EXPECT_EQ(runHost(), 75);
  EXPECT_EQ(queued(), 1u);
}

}  // namespace
}  // namespace korvel::app
