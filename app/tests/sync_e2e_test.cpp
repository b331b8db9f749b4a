// Two devices of one account, each a store on its own database with its own
// scripted host, syncing through a real korvel-server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_store.h"
#include "support/server_process.h"
#include "support/sync_devices.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::Account;
using testing::await;
using testing::Device;
using ::testing::IsEmpty;
using testing::serverCopies;
using testing::ServerProcess;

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
  Account account = testing::registerAccount(server.url(), "sara@example.org");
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

// The server takes the token back once a device signs out: the device that
// signed out leaves it unusable, while a session of the same account
// signed in elsewhere goes on.
TEST_F(TwoDevicesTest, SigningOutRevokesTheDevicesTokenOnTheServer) {
  const Account elsewhere = testing::signIn(server.url(), "sara@example.org");
  Device device(server.url(), account);
  await(device.store->signOut());
  EXPECT_EQ(device.store->activeProfile(), "guest");

  ApiClient old(server.url(), QString::fromStdString(account.token));
  int status = 200;
  for (int attempt = 0; attempt < 100 && status != 401; ++attempt) {
    try {
      await(old.get(QStringLiteral("/v1/integrations")));
      QTest::qWait(50);
    } catch (const ApiException& error) {
      status = error.status();
    }
  }
  EXPECT_EQ(status, 401);
  ApiClient other(server.url(), QString::fromStdString(elsewhere.token));
  EXPECT_TRUE(await(other.get(QStringLiteral("/v1/integrations")))["connections"].empty());
  old.close();
  other.close();
}

}  // namespace
}  // namespace korvel::app
