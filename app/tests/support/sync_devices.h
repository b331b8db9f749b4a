#pragma once

// Devices of one account for end-to-end sync tests: each a store on its own
// database with its own scripted host, talking to a real korvel-server (or
// to a proxy in front of it) on loopback.

#include <gtest/gtest.h>

#include <QObject>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_store.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"

namespace korvel::app::testing {

struct Account {
  std::string profile;
  std::string token;
  std::string userJson;
};

// Registers a new account through the server's HTTP API, as sign-up would.
inline Account registerAccount(const QString& base, const std::string& email) {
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

// Signs in to an account registered with registerAccount: a second session
// of it, with a token of its own.
inline Account signIn(const QString& base, const std::string& email) {
  ApiClient anonymous(base);
  Json body = Json::object();
  body["email"] = email;
  body["password"] = "كلمة مرور طويلة";
  const Json answer = await(anonymous.post(QStringLiteral("/v1/auth/login"), body));
  anonymous.close();
  const std::string encoded = base.toUtf8().toBase64(QByteArray::Base64UrlEncoding).toStdString();
  return {encoded + "|" + answer["user"]["id"].get<std::string>(), answer["access_token"],
          answer["user"].dump()};
}

// One installation: its own data folder, database, host and store, signed in
// to `account` on `server`. Timers never fire by themselves; the test runs
// every cycle.
class Device {
 public:
  Device(const QString& server, const Account& account, ApiTimeouts timeouts = {}) {
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
    database_ = await(LocalDatabase::open());
    await(database_->setMeta("active_profile", account.profile));
    await(database_->setMeta("server_url", server.toStdString()));
    await(database_->setMeta("account:" + account.profile, account.userJson));
    secureStore_.entries[QString::fromStdString("session:" + account.profile)] =
        QString::fromStdString(account.token);
    host.answerWith("activateProfile", channel::Value());
    StoreServices services{bridge_, secureStore_, nowUtc, timers_};
    services.apiTimeouts = timeouts;
    store = std::make_unique<AppStore>(*database_, services);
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
    disposeStore(store);
    await(database_->close());
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void sync() {
    await(store->sync());
    EXPECT_FALSE(store->lastError().has_value()) << *store->lastError();
  }
  LocalDatabase& database() { return *database_; }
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
  // The widget list, sent with every reload, is not kept: thousands of
  // cycles would hold it thousands of times.
  ScriptedHost host{messenger_.hostSide(), {"updateWidget"}};
  std::unique_ptr<AppStore> store;

 private:
  QObject context_;
  PlatformBridge bridge_{messenger_.applicationSide(), context_};
  FakeSecureStore secureStore_;
  std::shared_ptr<FakeTimers> timers_ = std::make_shared<FakeTimers>();
};

// The server's current copy of every entity: the last change of each in its
// whole feed, read with a plain client.
inline std::map<std::string, Json> serverCopies(const QString& base, const Account& account) {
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

}  // namespace korvel::app::testing
