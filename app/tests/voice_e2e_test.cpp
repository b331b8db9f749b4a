// Cloud voice end to end: a store signed in to a real korvel-server on
// loopback that runs the example interpreter from server/examples with a
// small allowance.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app_store.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"
#include "support/server_process.h"
#include "voice_draft.h"

namespace korvel::app {
namespace {

using channel::Value;
using testing::await;
using testing::ServerProcess;

// The price of one interpretation in micro-dollars, as the server is told to charge it. The
// fixture grants 2 * kCost, so the balance goes 4'000, 2'000, 0 over the test.
constexpr std::int64_t kCost = 2'000;

class VoiceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Must come before LocalDatabase::open() below, so that data files resolved through XDG land
    // in the temporary directory.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    // Two drafts' worth.
    server = std::make_unique<ServerProcess>(QStringList{
        QStringLiteral("--voice-interpreter"), QStringLiteral(KORVEL_EXAMPLE_INTERPRETER),
        QStringLiteral("--voice-allowance-microusd"), QString::number(2 * kCost),
        QStringLiteral("--voice-cost-microusd"), QString::number(kCost)});

    // A new account, signed in as the account dialog would leave it.
    ApiClient anonymous(server->url());
    Json body = Json::object();
    body["email"] = "voice@example.org";
    body["password"] = "كلمة مرور طويلة";
    body["display_name"] = "سارة";
    body["time_zone"] = "Asia/Aden";
    const Json answer = await(anonymous.post(QStringLiteral("/v1/auth/register"), body));
    anonymous.close();
    // The same key names the active profile, the account record and the session, so all three must
    // use this one string. Base64 has no "|" in its alphabet, which keeps the two halves apart.
    const std::string profile =
        server->url().toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString() + "|" +
        answer["user"]["id"].get<std::string>();
    database = await(LocalDatabase::open());
    await(database->setMeta("active_profile", profile));
    await(database->setMeta("server_url", server->url().toStdString()));
    await(database->setMeta("account:" + profile, answer["user"].dump()));
    // The access token goes to the secure store and not to the database; both have to be filled
    // before initialize() to find a signed-in account.
    secureStore.entries[QString::fromStdString("session:" + profile)] =
        QString::fromStdString(answer["access_token"].get<std::string>());
    host.answerWith("activateProfile", Value());
    store =
        std::make_unique<AppStore>(*database, StoreServices{bridge, secureStore, nowUtc, timers});
    await(store->initialize());
    // The store's own first cycle reads the entitlement.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !store->entitlement().empty(); }, 10000));
    // The entitlement can arrive while the cycle is still running. Waiting for its end lets the
    // test start from an idle store.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !store->syncing(); }, 10000));
  }

  void TearDown() override {
    testing::disposeStore(store);
    // TearDown also runs after a failed assertion in SetUp, when the database may not have been
    // opened yet. The store goes first because it works on the database.
    if (database) await(database->close());
    server.reset();
  }

  // Syncs first, so the balance is the server's and not one remembered from before the last draft.
  // A missing field gives -1, which matches no expected balance.
  std::int64_t remaining() {
    await(store->sync());
    EXPECT_FALSE(store->lastError().has_value()) << *store->lastError();
    return asInt(field(store->entitlement(), "remaining_microusd"), -1);
  }

  QTemporaryDir dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<LocalDatabase> database;
  // Members are destroyed in reverse order: the store at the end goes before the bridge, secure
  // store and database it was given, and the messenger outlives both of its sides.
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  std::unique_ptr<AppStore> store;
};

TEST_F(VoiceEndToEndTest, TextAndARecordingBecomeDraftsAndEachCostsTheConfiguredAmount) {
  ASSERT_EQ(remaining(), 2 * kCost);
  // The example answers tomorrow at 09:00 UTC.
  const QDateTime tomorrow(QDateTime::currentDateTimeUtc().date().addDays(1), QTime(9, 0), Qt::UTC);
  const auto expectedTime =
      std::optional<Instant>(Instant(std::chrono::milliseconds(tomorrow.toMSecsSinceEpoch())));

  const VoiceDraft typed = readVoiceDraft(await(store->interpretVoice("راجع الفاتورة غدًا")));
  EXPECT_EQ(typed.title, "مهمة من النص");
  EXPECT_FALSE(typed.reminder);
  EXPECT_EQ(typed.dueAt, expectedTime);
  EXPECT_FALSE(typed.needsClarification);
  EXPECT_EQ(remaining(), kCost);

  const QString path = dir.filePath(QStringLiteral("clip.wav"));
  {
    // Leaving this block closes the file and flushes it, so the whole clip is on disk before it is
    // opened for reading below.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(32'044, '\x01')), 32'044);
  }
  // The recording is passed as a path together with an open descriptor; O_CLOEXEC keeps that
  // descriptor out of any program the process starts.
  const VoiceDraft recorded = readVoiceDraft(await(store->interpretRecording(
      std::make_shared<RecordingFile>(
          path, ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)),
      QDateTime::currentDateTime())));
  EXPECT_EQ(recorded.title, "تذكير من التسجيل");
  EXPECT_TRUE(recorded.reminder);
  EXPECT_EQ(recorded.reminderAt, expectedTime);
  EXPECT_EQ(remaining(), 0);

  // The allowance is spent: the store refuses before asking the server.
  try {
    await(store->interpretVoice("مرة أخرى"));
    // Reached only when no exception was thrown. A StoreError with other words fails the
    // comparison below.
    ADD_FAILURE() << "not refused";
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.");
  }
}

}  // namespace
}  // namespace korvel::app
