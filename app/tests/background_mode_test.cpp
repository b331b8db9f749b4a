// The host's windowless starts for real: `korvel --korvel-background-sync`
// and the hidden start on login, each the host program with the application
// module, a real keyring (run under with-keyring.sh) and a korvel-server on
// loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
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
// The native store as the host keeps it, and a private display.
#include "korvel/host/field_readers.h"
#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
// Last: Xlib's macros break headers included after it.
#include "support/desktop_session.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::ServerProcess;
using namespace std::chrono_literals;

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

  // Registers an account on `url`; its answer (token and user).
  static Json registerAccount(const QString& url, const std::string& email) {
    ApiClient anonymous(url);
    Json body = Json::object();
    body["email"] = email;
    body["password"] = "كلمة مرور طويلة";
    body["display_name"] = "خلفية";
    body["time_zone"] = "Asia/Aden";
    Json account = await(anonymous.post(QStringLiteral("/v1/auth/register"), body));
    anonymous.close();
    return account;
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
  const Json account = registerAccount(url, "bg@example.org");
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

// The start on login (`korvel --korvel-startup`, first instance) with a tray
// to open it from: nothing is shown, yet the store starts as in a normal
// start — the database opened, the profile activated on the host and, for an
// account, the outbox synced.
class HiddenStartTest : public BackgroundModeTest {
 protected:
  void SetUp() override {
    BackgroundModeTest::SetUp();
    ASSERT_EQ(desktop.error(), "");
    desktop.provideTray();
    environment = {"DISPLAY=" + desktop.name(), "QT_QPA_PLATFORM=xcb"};
    for (const auto& [name, folder] :
         {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_STATE_HOME", "state"},
          std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "run"},
          std::pair{"HOME", "home"}}) {
      const QString path = dir.filePath(QString::fromLatin1(folder));
      ASSERT_TRUE(QDir().mkpath(path));
      qputenv(name, path.toUtf8());
      environment.push_back(std::string(name) + "=" + path.toStdString());
    }
    QFile::setPermissions(dir.filePath("run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The host's store in the folders just set.
    auto made = host::platform::makeNativeBackends();
    mutex = std::move(made.mutex);
    native = std::make_unique<host::NativeStore>(std::move(made.storage), std::move(made.sealer));
    ASSERT_EQ(hostProfile(), "");
  }

  // The profile the host holds as active ("" before any activation).
  std::string hostProfile() {
    try {
      const host::NativeLock lock(*mutex);
      return host::readText(native->readRecord("State"), "profileId");
    } catch (const std::exception&) {
      return std::string();
    }
  }

  // Starts `korvel --korvel-startup` and waits up to a minute for `done`,
  // noting whether its window was ever on the screen meanwhile.
  bool startHiddenUntil(const std::function<bool()>& done) {
    host = std::make_unique<korvel::testing::Process>(
        std::vector<std::string>{KORVEL_HOST_BINARY, "--korvel-startup"}, environment);
    return watch(done, 60s);
  }
  bool watch(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return korvel::testing::waitUntil(
        [&] {
          everShown = everShown || desktop.viewable(host->pid());
          return done();
        },
        limit);
  }

  korvel::testing::VirtualDisplay desktop;
  std::vector<std::string> environment;
  std::unique_ptr<host::NativeMutex> mutex;
  std::unique_ptr<host::NativeStore> native;
  std::unique_ptr<korvel::testing::Process> host;
  bool everShown = false;
};

TEST_F(HiddenStartTest, AGuestStartOpensTheDataAndActivatesTheProfileWithoutAWindow) {
  EXPECT_TRUE(startHiddenUntil([&] { return hostProfile() == "guest"; }))
      << "the profile was not activated";
  EXPECT_TRUE(QFile::exists(dir.filePath("data/korvel/korvel.sqlite")));
  watch([] { return false; }, 2s);
  EXPECT_FALSE(everShown) << "the hidden start mapped its window";
  EXPECT_TRUE(host->running());
}

TEST_F(HiddenStartTest, AnAccountStartActivatesTheProfileAndSyncsWithoutAWindow) {
  ServerProcess server;
  const Json account = registerAccount(server.url(), "hidden@example.org");
  const std::string token = account["access_token"];
  seedAccount(server.url(), account["user"], token, "33333333-3333-4333-8333-333333333333");

  EXPECT_TRUE(startHiddenUntil([&] { return hostProfile() == profile; }))
      << "the profile was not activated";
  EXPECT_TRUE(watch([&] { return queued() == 0; }, 60s)) << "the outbox was not sent";
  ApiClient client(server.url(), QString::fromStdString(token));
  const Json feed = await(client.get(QStringLiteral("/v1/sync?cursor=0")));
  client.close();
  ASSERT_EQ(feed["changes"].size(), 1u);
  EXPECT_EQ(feed["changes"][0]["payload"]["title"], "من الخلفية");
  watch([] { return false; }, 2s);
  EXPECT_FALSE(everShown) << "the hidden start mapped its window";
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace korvel::app
