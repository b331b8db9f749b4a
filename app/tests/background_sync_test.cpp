// Background work: one run with its own store, and the systemd units that
// schedule it on Linux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app_store.h"
#include "background_sync.h"
#include "platform/background_scheduler.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/fake_secure_store.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using testing::await;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedServer;

// Used whole in three places that must agree: the active_profile value and the suffix of both the
// "account:" and "session:" keys.
constexpr const char* kProfile = "cHJvZmlsZQ|u1";

class BackgroundRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The tests and the run open the database separately but share this folder, so it is set
    // before the first open.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  }

  // Seeds the stored state through a connection of its own, closed before the run.
  void seed(bool signedIn, const std::string& serverUrl) {
    auto database = await(LocalDatabase::open());
    await(database->setMeta("activation_epoch", "7"));
    // A guest seed only skips these writes. It does not clear a profile that an earlier seed left
    // in the same folder.
    if (signedIn) {
      await(database->setMeta("active_profile", kProfile));
      await(database->setMeta("server_url", serverUrl));
      await(database->setMeta(std::string("account:") + kProfile, R"({"id":"u1"})"));
      secureStore.entries[QString("session:") + kProfile] = "token-1";
    }
    await(database->close());
  }

  bool run(const std::string& task = kBackgroundSyncTask, bool openFails = false) {
    BackgroundServices services{bridge, secureStore};
    // Without co_await or co_return this lambda is a plain function, so the count and the throw
    // happen at the call, not when the returned task is awaited. It captures this by pointer, and
    // services stays alive because run() waits for the result.
    services.openDatabase = [this, openFails]() -> QCoro::Task<std::unique_ptr<LocalDatabase>> {
      ++opened;
      if (openFails) throw std::runtime_error("no data folder");
      return LocalDatabase::open();
    };
    return await(runBackgroundTask(task, services));
  }

  QTemporaryDir dir;
  ScriptedServer server;
  // Declared before host and bridge, which are built from its two ends. The bridge also takes
  // context, so that comes earlier too.
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  int opened = 0;
};

TEST_F(BackgroundRunTest, ReportsDoneOrTryAgainAndNeverRaisesTheEpoch) {
  struct Case {
    const char* why;
    bool signedIn;
    std::string answer;  // every request's answer; empty: nothing listens
    bool done;
    bool requests;
  };
  // The cases share one data folder, so the guest row has to stay first: after a signed-in row,
  // active_profile would still be stored.
  const Case cases[] = {
      {"guest", false, ScriptedServer::json(200, "{}"), true, false},
      {"clean cycle", true, ScriptedServer::json(200, "{}"), true, true},
      {"revoked token", true, ScriptedServer::json(401, R"({"message":"x"})"), true, true},
      {"server error", true, ScriptedServer::json(503, R"({"message":"x"})"), false, true},
      {"no server", true, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The server's request list grows across the cases, so each case compares against its own
    // starting size.
    const std::size_t before = server.requests().size();
    server.answer(c.answer);
    seed(c.signedIn, c.answer.empty() ? "http://127.0.0.1:9" : server.baseUrl());
    EXPECT_EQ(run(), c.done);
    EXPECT_EQ(server.requests().size() > before, c.requests);
    // Read back through a new connection, so the check sees what the run left in the store.
    auto database = await(LocalDatabase::open());
    EXPECT_EQ(await(database->getMeta("activation_epoch")), "7");
    await(database->close());
  }
  EXPECT_TRUE(host.callsOf("activateProfile").empty());
}

TEST_F(BackgroundRunTest, OtherWorkIsDoneWithoutOpeningTheDataAndAFailedOpenIsRetried) {
  EXPECT_TRUE(run("other.task"));
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(run(kBackgroundSyncTask, true));
  // The earlier run added nothing, so 1 means a single attempt: the failure comes back as false
  // and is not tried again within the run.
  EXPECT_EQ(opened, 1);
}

TEST(BackgroundUnitsTest, TheServiceRunsTheHostEveryFifteenMinutes) {
  const SystemdUnits units = backgroundSyncUnits("/opt/Korvel 1/korvel");
  // The quotes keep a path with a space as one program name for systemd.
  EXPECT_EQ(units.service,
            "[Unit]\nDescription=Korvel background sync\n\n[Service]\nType=oneshot\n"
            "ExecStart=\"/opt/Korvel 1/korvel\" --korvel-background-sync\n");
  // 0/15 means minutes 0, 15, 30 and 45 of every hour. Persistent=true makes up for a start missed
  // while the timer was inactive.
  EXPECT_EQ(units.timer,
            "[Unit]\nDescription=Korvel background sync every 15 minutes\n\n[Timer]\n"
            "OnCalendar=*:0/15\nPersistent=true\nUnit=korvel-sync.service\n\n[Install]\n"
            "WantedBy=timers.target\n");
  // Characters systemd reads specially stay literal; a program name systemd
  // refuses runs through the shell; a line break cannot be carried.
  EXPECT_THAT(backgroundSyncUnits(R"(/a%d/korvel)").service,
              ::testing::HasSubstr(R"(ExecStart="/a%%d/korvel" --korvel-background-sync)"));
  // systemd turns $$ into $ and %% into %, so the shell gets the script exec "$0" "$@". The path
  // arrives as $0 and the flag as $@, so the shell never parses the path as script text.
  EXPECT_THAT(
      backgroundSyncUnits(R"(/a"b\c%d$e/korvel)").service,
      ::testing::HasSubstr(
          R"(ExecStart=/bin/sh -c "exec \"$$0\" \"$$@\"" "/a\"b\\c%%d$$e/korvel" --korvel-background-sync)"));
  // Text after the line break would become a directive of its own in the unit.
  EXPECT_THROW((void)backgroundSyncUnits("/a\nExecStartPre=/bin/evil"), std::invalid_argument);
}

// A stand-in for systemctl that logs its arguments and answers as told.
TEST(BackgroundUnitsTest, ConfigureWritesAndEnablesOrDisablesAndRemoves) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  const QString log = dir.filePath("log");
  const QString fake = dir.filePath("systemctl");
  QFile script(fake);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Each call logs one line. The first argument is --user, so the subcommand is $2, and only
  // show-environment takes its exit code from FAKE_MANAGER_EXIT.
  script.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n"
                              "[ \"$2\" = show-environment ] && exit ${FAKE_MANAGER_EXIT:-0}\n"
                              "exit 0\n")
                   .arg(log)
                   .toUtf8());
  // Closing flushes the text, and Linux refuses to execute a file still open for writing.
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Reading also deletes the log, so each check sees only the calls since the previous one. A
  // missing log gives an empty list.
  const auto calls = [&] {
    QFile file(log);
    std::vector<std::string> lines;
    if (file.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) lines.push_back(line.toStdString());
      }
      file.close();
      file.remove();
    }
    return lines;
  };
  const QString folder = dir.filePath("config/systemd/user");

  await(configureBackgroundSync(true, "/opt/korvel/korvel", fake));
  // The reload precedes enable so that the manager knows the newly written units.
  EXPECT_THAT(calls(), ElementsAre("--user show-environment", "--user daemon-reload",
                                   "--user enable --now korvel-sync.timer"));
  QFile service(folder + "/korvel-sync.service");
  ASSERT_TRUE(service.open(QIODevice::ReadOnly));
  EXPECT_EQ(service.readAll().toStdString(), backgroundSyncUnits("/opt/korvel/korvel").service);
  EXPECT_TRUE(QFile::exists(folder + "/korvel-sync.timer"));

  await(configureBackgroundSync(false, "/opt/korvel/korvel", fake));
  EXPECT_THAT(calls(),
              ElementsAre("--user show-environment", "--user disable --now korvel-sync.timer",
                          "--user daemon-reload"));
  EXPECT_FALSE(QFile::exists(folder + "/korvel-sync.service"));
  EXPECT_FALSE(QFile::exists(folder + "/korvel-sync.timer"));

  // Nothing left to withdraw: systemctl is not even asked.
  await(configureBackgroundSync(false, "/opt/korvel/korvel", fake));
  EXPECT_THAT(calls(), IsEmpty());

  // Without a user manager nothing is written or started.
  qputenv("FAKE_MANAGER_EXIT", "1");
  await(configureBackgroundSync(true, "/opt/korvel/korvel", fake));
  // The probe's exit code 1 ends the work before any reload or enable.
  EXPECT_THAT(calls(), ElementsAre("--user show-environment"));
  EXPECT_FALSE(QFile::exists(folder + "/korvel-sync.timer"));
  qunsetenv("FAKE_MANAGER_EXIT");
}

}  // namespace
}  // namespace korvel::app
