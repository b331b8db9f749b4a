// The store driving the real host: the platform dispatcher over this
// machine's native store and alarm scheduler, answering on the channel the
// application uses, as the main instance wires them. Every test runs in its own
// XDG and home folders, and a systemctl that never answers comes first on
// PATH, so alarms go to the spool and no system timer is created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_store.h"
#include "korvel/host/host_system.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_schedulers.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/serial_worker.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/server_process.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::await;
using namespace std::chrono_literals;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Private folders for one test, set before anything reads them.
class PrivateEnvironment {
 public:
  PrivateEnvironment() {
    const fs::path root = dir_.path().toStdString();
    for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
      fs::create_directories(root / name);
      saved_.emplace_back(name, std::getenv(name));
      ::setenv(name, (root / name).c_str(), 1);
    }
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "systemctl") << "#!/bin/sh\nexit 1\n";
    fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_.emplace_back("PATH", path);
    ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
    saved_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~PrivateEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

 private:
  struct Saved {
    Saved(std::string n, const char* v) : name(std::move(n)) {
      if (v) value = v;
    }
    std::string name;
    std::optional<std::string> value;
  };
  QTemporaryDir dir_;
  std::vector<Saved> saved_;
};

// What the host holds for one reminder.
struct NativeAlarm {
  std::string status;
  std::int64_t revision = 0;
  std::int64_t serverRevision = 0;
  std::int64_t atEpochMs = 0;
  bool operator==(const NativeAlarm&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NativeAlarm& alarm) {
  return out << alarm.status << " r" << alarm.revision << " s" << alarm.serverRevision << " @"
             << alarm.atEpochMs;
}

class HostRemindersTest : public ::testing::Test {
 protected:
  HostRemindersTest() {
    testing::ensureApplication();
    channel::MethodChannel(messenger.hostSide(), host::PlatformDispatcher::kChannelName)
        .setMethodCallHandler(
            [this](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
              dispatcher.handle(std::move(call), std::move(replier));
            },
            worker);
    database = await(LocalDatabase::open());
  }
  ~HostRemindersTest() override {
    testing::disposeStore(store);
    await(database->close());
    worker->stop();
  }

  AppStore& start() {
    store =
        std::make_unique<AppStore>(*database, StoreServices{bridge, secureStore, nowUtc, timers});
    await(store->initialize());
    return *store;
  }

  // The host's records of the active profile, by upper-case id.
  std::map<std::string, NativeAlarm> hostAlarms() {
    std::map<std::string, NativeAlarm> alarms;
    for (const Json& entry : await(bridge.reminderSnapshot())) {
      if (entry.value("profileId", "") != store->activeProfile()) continue;
      alarms[upper(entry.value("id", ""))] = {entry.value("nativeStatus", ""),
                                              entry.value("revision", std::int64_t{0}),
                                              entry.value("serverRevision", std::int64_t{0}),
                                              entry.value("atEpochMs", std::int64_t{0})};
    }
    return alarms;
  }
  // Only the scheduled ones.
  std::map<std::string, NativeAlarm> scheduled() {
    auto alarms = hostAlarms();
    std::erase_if(alarms, [](const auto& entry) { return entry.second.status != "scheduled"; });
    return alarms;
  }
  // The alarms the main instance would fire: id to time.
  static std::map<std::string, std::int64_t> spool() {
    std::map<std::string, std::int64_t> entries;
    for (const auto& entry :
         host::platform::readSpool(host::platform::nativeLocations().alarmSpool)) {
      entries[entry.reminderId] = entry.atEpochMs;
    }
    return entries;
  }

  PrivateEnvironment environment;
  channel::InProcessMessenger messenger;
  host::PlatformDispatcher dispatcher{host::platform::makeNativeBackends(),
                                      std::make_unique<host::NoShell>()};
  std::shared_ptr<host::SerialWorker> worker = std::make_shared<host::SerialWorker>();
  std::unique_ptr<LocalDatabase> database;
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  std::unique_ptr<AppStore> store;
};

QDateTime inHours(int hours) { return QDateTime::currentDateTime().addSecs(hours * 3600); }
std::int64_t msOf(const ReminderItem& reminder) { return epochMs(reminder.fireAt); }

TEST_F(HostRemindersTest, TheHostHoldsExactlyTheDesiredStatesAfterEveryRefresh) {
  AppStore& s = start();
  const ReminderItem a = await(s.addReminder("دواء", inHours(24)));
  const ReminderItem b = await(s.addReminder("اجتماع", inHours(48)));
  const ReminderItem c = await(s.addReminder("موعد", inHours(72)));

  // Reminders arriving without a local call: one already past, one disabled
  // and one deleted elsewhere; none of them may ring here.
  const auto seed = [&](const char* id, int hours, const char* extra) {
    const std::string fire = formatTime(nowUtc() + std::chrono::hours(hours));
    await(
        database->mutate("guest", "reminder",
                         Json::parse(std::string(R"({"id":")") + id +
                                     R"(","title":"س","fire_at":")" + fire + "\"" + extra + "}")));
  };
  seed("0b3e1f4a-1111-4c4c-8d8d-000000000001", -1, "");
  seed("0b3e1f4a-2222-4c4c-8d8d-000000000002", 5, R"(,"enabled":false)");
  seed("0b3e1f4a-3333-4c4c-8d8d-000000000003", 6, R"(,"deleted":true)");
  await(s.refresh());

  EXPECT_EQ(scheduled(),
            (std::map<std::string, NativeAlarm>{{upper(a.id), {"scheduled", 1, 0, msOf(a)}},
                                                {upper(b.id), {"scheduled", 1, 0, msOf(b)}},
                                                {upper(c.id), {"scheduled", 1, 0, msOf(c)}}}));
  EXPECT_EQ(spool(), (std::map<std::string, std::int64_t>{
                         {upper(a.id), msOf(a)}, {upper(b.id), msOf(b)}, {upper(c.id), msOf(c)}}));
  for (const ReminderItem* r : {&a, &b, &c}) EXPECT_EQ(s.alarmStates().at(r->id), "scheduled");
  for (const auto& [id, state] : s.alarmStates()) {
    if (id.starts_with("0b3e1f4a")) {
      EXPECT_NE(state, "scheduled") << id;
    }
  }

  // A new time, a disabled reminder and one deleted by a sync.
  const QDateTime later = inHours(30);
  await(s.editReminder(a, "دواء المساء", later));
  await(s.cancelReminder(b));
  ReminderItem gone = c;
  gone.deleted = true;
  gone.localRevision += 1;
  await(database->mutate("guest", "reminder", gone.toJson()));
  await(s.refresh());

  const std::int64_t laterMs = later.toMSecsSinceEpoch();
  EXPECT_EQ(scheduled(),
            (std::map<std::string, NativeAlarm>{{upper(a.id), {"scheduled", 2, 0, laterMs}}}));
  EXPECT_EQ(spool(), (std::map<std::string, std::int64_t>{{upper(a.id), laterMs}}));
  const auto held = hostAlarms();
  EXPECT_EQ(held.at(upper(b.id)).status, "cancelled");
  EXPECT_EQ(held.at(upper(b.id)).revision, 2);
  EXPECT_EQ(held.at(upper(c.id)).status, "cancelled");
  EXPECT_EQ(held.at(upper(c.id)).revision, 2);
  EXPECT_EQ(s.alarmStates().at(a.id), "scheduled");
  EXPECT_EQ(s.alarmStates().at(b.id), "cancelled");
  EXPECT_EQ(s.alarmStates().at(c.id), "cancelled");

  // A restart (a new activation epoch) keeps the same desired states.
  testing::disposeStore(store);
  AppStore& restarted = start();
  EXPECT_EQ(restarted.activationEpoch(), 2);
  EXPECT_EQ(scheduled(),
            (std::map<std::string, NativeAlarm>{{upper(a.id), {"scheduled", 2, 0, laterMs}}}));
  EXPECT_EQ(spool(), (std::map<std::string, std::int64_t>{{upper(a.id), laterMs}}));
}

// The server's current copy of one entity, read from its whole feed.
Json serverCopy(ApiClient& client, const std::string& id) {
  Json copy;
  std::int64_t cursor = 0;
  for (bool more = true; more;) {
    const Json page =
        await(client.get(QStringLiteral("/v1/sync?cursor=") + QString::number(cursor)));
    for (const Json& change : page["changes"]) {
      if (change["entity_id"] == id) copy = change["payload"];
    }
    cursor = page["next_cursor"];
    more = page["has_more"] == true;
  }
  return copy;
}

TEST_F(HostRemindersTest, ReceiptsTheHostRecordsReachTheServerThroughTheSyncCycle) {
  testing::ServerProcess server;
  ApiClient anonymous(server.url());
  const Json registered = await(
      anonymous.post(QStringLiteral("/v1/auth/register"), Json{{"email", "sara@example.org"},
                                                               {"password", "كلمة مرور طويلة"},
                                                               {"display_name", "سارة"},
                                                               {"time_zone", "Asia/Aden"}}));
  anonymous.close();
  const std::string profile =
      server.url().toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString() + "|" +
      registered["user"]["id"].get<std::string>();
  const std::string token = registered["access_token"];
  await(database->setMeta("active_profile", profile));
  await(database->setMeta("server_url", server.url().toStdString()));
  await(database->setMeta("account:" + profile, registered["user"].dump()));
  secureStore.entries[QString::fromStdString("session:" + profile)] = QString::fromStdString(token);

  // The store's own first cycle runs without being awaited; let it end.
  store = std::make_unique<AppStore>(*database, StoreServices{bridge, secureStore, nowUtc, timers});
  bool wasSyncing = false;
  bool ended = false;
  QObject::connect(store.get(), &AppStore::changed, store.get(), [&] {
    if (wasSyncing && !store->syncing()) ended = true;
    wasSyncing = store->syncing();
  });
  await(store->initialize());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000)) << "the first cycle did not end";
  QObject::disconnect(store.get(), &AppStore::changed, store.get(), nullptr);

  const ReminderItem reminder = await(store->addReminder("دواء", inHours(24)));
  // Scheduled before the server knew it: a receipt about revision 0.
  ASSERT_EQ(await(bridge.reminderReceipts()).size(), 1u);

  // The cycle gives the reminder its server revision, the host reports its
  // state under it, and that receipt goes up in the same cycle; the one about
  // revision 0 is outdated and is let go.
  await(store->sync());
  ASSERT_FALSE(store->lastError().has_value()) << *store->lastError();
  EXPECT_EQ(hostAlarms().at(upper(reminder.id)).serverRevision, 1);
  ApiClient client(server.url(), QString::fromStdString(token));
  const Json copy = serverCopy(client, reminder.id);
  EXPECT_EQ(copy["delivery_state"], "scheduled_local") << copy.dump();
  EXPECT_EQ(await(bridge.reminderReceipts()), Json::array());
  client.close();
}

}  // namespace
}  // namespace korvel::app
