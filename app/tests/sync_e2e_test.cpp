// Two devices of one account, each a store on its own database with its own
// scripted host, syncing through a real korvel-server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app_store.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"
#include "support/server_process.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::await;
using ::testing::IsEmpty;
using testing::ServerProcess;

struct Account {
  std::string profile;
  std::string token;
  std::string userJson;
};

// Registers a new account through the server's HTTP API, as sign-up would.
Account registerAccount(const QString& base, const std::string& email) {
  ApiClient anonymous(base);
  Json body = Json::object();
  body["email"] = email;
  body["password"] = "كلمة مرور طويلة";
  body["display_name"] = "سارة";
  body["time_zone"] = "Asia/Aden";
  const Json answer = await(anonymous.post(QStringLiteral("/v1/auth/register"), body));
  anonymous.close();
  const std::string id = answer["user"]["id"];
  const std::string encoded = base.toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString();
  return {encoded + "|" + id, answer["access_token"], answer["user"].dump()};
}

// One installation: its own data folder, database, host and store. Timers
// never fire by themselves; the test runs every cycle.
class Device {
 public:
  Device(const QString& server, const Account& account) {
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
    database_ = await(LocalDatabase::open());
    await(database_->setMeta("active_profile", account.profile));
    await(database_->setMeta("server_url", server.toStdString()));
    await(database_->setMeta("account:" + account.profile, account.userJson));
    secureStore_.entries[QString::fromStdString("session:" + account.profile)] =
        QString::fromStdString(account.token);
    host.answerWith("activateProfile", Value());
    store = std::make_unique<AppStore>(*database_,
                                       StoreServices{bridge_, secureStore_, nowUtc, timers_});
    // The store's own first cycle runs without being awaited; let it end.
    bool wasSyncing = false;
    bool ended = false;
    QObject::connect(store.get(), &AppStore::changed, store.get(), [&, this] {
      if (wasSyncing && !store->syncing()) ended = true;
      wasSyncing = store->syncing();
    });
    await(store->initialize());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000)) << "the first cycle did not end";
    QObject::disconnect(store.get(), &AppStore::changed, store.get(), nullptr);
  }
  ~Device() {
    testing::disposeStore(store);
    await(database_->close());
  }

  void sync() {
    await(store->sync());
    EXPECT_FALSE(store->lastError().has_value()) << *store->lastError();
  }
  Json entity(const std::string& type, const std::string& id) {
    return await(database_->entity(store->activeProfile(), type, id)).value_or(Json());
  }
  std::vector<PendingCommand> outbox() { return await(database_->pending(store->activeProfile())); }
  [[nodiscard]] const TaskItem* task(const std::string& id) const {
    for (const TaskItem& t : store->tasks()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<LocalDatabase> database_;
  channel::InProcessMessenger messenger_;

 public:
  testing::ScriptedHost host{messenger_.hostSide()};
  std::unique_ptr<AppStore> store;

 private:
  QObject context_;
  PlatformBridge bridge_{messenger_.applicationSide(), context_};
  testing::FakeSecureStore secureStore_;
  std::shared_ptr<testing::FakeTimers> timers_ = std::make_shared<testing::FakeTimers>();
};

// The server's current copy of every entity: the last change of each in its
// whole feed, read with a plain client.
std::map<std::string, Json> serverCopies(const QString& base, const Account& account) {
  ApiClient client(base, QString::fromStdString(account.token));
  std::map<std::string, Json> copies;
  std::int64_t cursor = 0;
  for (bool more = true; more;) {
    const Json page =
        await(client.get(QStringLiteral("/v1/sync?cursor=") + QString::number(cursor)));
    for (const Json& change : page["changes"]) {
      Json copy = change["payload"];
      copy["revision"] = change["revision"];
      copy["deleted"] = change.value("deleted", false);
      copies[change["entity_id"].get<std::string>()] = copy;
    }
    cursor = page["next_cursor"];
    more = page["has_more"] == true;
  }
  client.close();
  return copies;
}

class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApplication(); }

  // Both devices and the server hold the same title, revision and deletion
  // for the task.
  void expectAgreement(Device& a, Device& b, const std::string& id) {
    const Json onServer = serverCopies(server.url(), account).at(id);
    for (Device* device : {&a, &b}) {
      const Json local = device->entity("task", id);
      EXPECT_EQ(local["title"], onServer["title"]);
      EXPECT_EQ(local["revision"], onServer["revision"]);
      EXPECT_EQ(local.value("deleted", false), onServer["deleted"]);
      EXPECT_THAT(device->outbox(), IsEmpty());
    }
  }

  ServerProcess server;
  Account account = registerAccount(server.url(), "sara@example.org");
};

TEST_F(TwoDevicesTest, ChangesDeletionsAndConcurrentEditsReachBothDevices) {
  Device a(server.url(), account);
  Device b(server.url(), account);

  // A change on one device reaches the other.
  const TaskItem created = await(a.store->addTask("اشتر الخبز"));
  a.sync();
  b.sync();
  ASSERT_NE(b.task(created.id), nullptr);
  EXPECT_EQ(b.task(created.id)->title, "اشتر الخبز");
  expectAgreement(a, b, created.id);

  // Both edit the same revision: the server keeps the first, the other
  // device records exactly one conflict.
  const auto editBoth = [&](const char* first, const char* second) {
    await(a.store->updateTask(*a.task(created.id), std::nullopt, std::nullopt, "", first));
    await(b.store->updateTask(*b.task(created.id), std::nullopt, std::nullopt, "", second));
    a.sync();
    b.sync();
    EXPECT_THAT(a.store->conflictList(), IsEmpty());
    EXPECT_EQ(b.store->conflictList().size(), 1u);
    return b.store->conflictList().at(0);
  };
  SyncConflict conflict = editBoth("من الجهاز الأول", "من الجهاز الثاني");
  EXPECT_EQ(conflict.remote["title"], "من الجهاز الأول");
  await(b.store->resolveConflict(conflict, true));
  b.sync();
  a.sync();
  EXPECT_EQ(b.task(created.id)->title, "من الجهاز الأول");
  expectAgreement(a, b, created.id);

  // Trying again puts the second device's change on top of the server's.
  conflict = editBoth("الأول مرة أخرى", "الثاني مرة أخرى");
  await(b.store->resolveConflict(conflict, false));
  b.sync();
  a.sync();
  EXPECT_THAT(b.store->conflictList(), IsEmpty());
  EXPECT_EQ(a.task(created.id)->title, "الثاني مرة أخرى");
  expectAgreement(a, b, created.id);

  // A deletion too.
  await(b.store->deleteTask(*b.task(created.id)));
  b.sync();
  a.sync();
  EXPECT_EQ(a.task(created.id), nullptr);
  expectAgreement(a, b, created.id);
}

TEST_F(TwoDevicesTest, ReceiptsOfOneDeviceReachTheServerAndTheOtherDevice) {
  Device a(server.url(), account);
  Device b(server.url(), account);
  const ReminderItem reminder =
      await(a.store->addReminder("دواء", QDateTime::currentDateTimeUtc().addDays(1).toLocalTime()));
  a.sync();  // the reminder gets its server revision
  ASSERT_EQ(a.entity("reminder", reminder.id)["revision"], 1);

  // The host recorded that the alarm fired.
  a.host.answerWith("getReminderReceipts",
                    List{Value(Map{{"receiptId", "rc1"},
                                   {"reminderId", Value(reminder.id)},
                                   {"serverRevision", std::int64_t{1}},
                                   {"state", "fired"},
                                   {"timestamp", "2026-12-15T08:00:00.000Z"}})});
  a.host.answerWith("acknowledgeReminderReceipts", Value());
  a.sync();
  ASSERT_EQ(a.host.callsOf("acknowledgeReminderReceipts").size(), 1u);
  EXPECT_EQ(a.host.callsOf("acknowledgeReminderReceipts")[0].arguments,
            Value(Map{{"ids", List{"rc1"}}}));
  EXPECT_EQ(serverCopies(server.url(), account).at(reminder.id)["delivery_state"], "fired");

  b.sync();
  EXPECT_EQ(b.entity("reminder", reminder.id)["delivery_state"], "fired");
  EXPECT_EQ(b.entity("reminder", reminder.id)["revision"], 1);
}

}  // namespace
}  // namespace korvel::app
