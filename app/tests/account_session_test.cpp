// The store's account and session moves against the reference server on
// loopback (in this process, so that a test can add an outside-assistant
// connection) and the real Secret Service of a private D-Bus session
// (scripts/with-keyring.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "app_store.h"
#include "korvel/server/http_server.h"
#include "korvel/server/sqlite_storage.h"
#include "korvel/server/sync_service.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/expect_api_exception.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::await;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The reference server on a loopback port, serving from its own thread.
class LoopbackServer {
 public:
  // Members are built in declaration order, so the directory exists before the storage opens its
  // file there, and the service and HTTP layer get references to objects already made.
  LoopbackServer()
      : storage_(dir_.filePath(QStringLiteral("server.sqlite")).toStdString()),
        service_(storage_, server::ServiceOptions{}),
        http_(service_, std::nullopt) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The number
    // returned is the real one and goes into the address.
    const int port = http_.bind("127.0.0.1", 0);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // The thread starts after the bind, when the port is known. It captures this object, which is
    // why copying is deleted below.
    thread_ = std::thread([this] { http_.run(); });
    http_.waitUntilReady();
  }
  // The thread uses the HTTP server, so it has to end before the members go. Destroying a thread
  // that is still joinable would also terminate the process.
  ~LoopbackServer() {
    http_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  server::SyncService& service() { return service_; }
  // Tokens the server holds, of every account.
  int tokenCount() const {
    // Opens a second, read-only connection to the server's file. The count stays at -1 when the
    // open or the query fails, so a failure can never pass for a real number of tokens.
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(dir_.filePath(QStringLiteral("server.sqlite")).toUtf8().constData(), &db,
                        SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The query yields one row, so the callback runs once and writes through the pointer to
      // count. Returning 0 tells SQLite to carry on.
      sqlite3_exec(
          db, "SELECT count(*) FROM tokens",
          [](void* out, int, char** row, char**) {
            *static_cast<int*>(out) = std::atoi(row[0]);
            return 0;
          },
          &count, nullptr);
    }
    // SQLite usually hands out a handle even when opening fails, so the close is outside the
    // success branch. Closing a null handle does nothing.
    sqlite3_close(db);
    return count;
  }

 private:
  // Keep this order: the storage needs the directory, the service the storage and the HTTP server
  // the service. Destruction runs the other way, so the directory is removed after the storage has
  // closed its file.
  QTemporaryDir dir_;
  server::SqliteStorage storage_;
  server::SyncService service_;
  server::HttpServer http_;
  std::thread thread_;
  std::string url_;
};

// The real keyring, with writes or removals made to fail on demand as a
// locked keyring would.
class FlakySecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    co_return co_await keyring_.read(std::move(key));
  }
  // The flag is tested before the keyring is touched, so a refused write leaves any earlier value
  // in place. As this is a coroutine, the exception reaches the caller when it awaits the task.
  QCoro::Task<void> write(QString key, QString value) override {
    if (failWrites) throw SecureStoreError("keyring locked");
    co_await keyring_.write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(QString key) override {
    if (failRemovals) throw SecureStoreError("keyring locked");
    co_await keyring_.remove(std::move(key));
  }

  // Both flags are looked at when a call begins, so a test can switch a failure on and off between
  // two moves of the same store.
  bool failWrites = false;
  bool failRemovals = false;

 private:
  KeychainStore keyring_{QStringLiteral("KorvelAccountTest")};
};

// Every line the program writes through Qt's logging, to look for secrets.
std::mutex logMutex;
// Guarded by logMutex, since Qt may call the handler from any thread that logs.
QString logText;
// A free function with global state, because Qt takes a plain function pointer as its message
// handler and passes no context to it.
void keepLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  const std::lock_guard lock(logMutex);
  logText += message + QLatin1Char('\n');
}

// Twenty characters, inside the 12 to 256 that a password change accepts.
const std::string kPassword = "long enough password";

// Wires a real store to a real database, keyring and server, with a scripted host and fake timers.
// Tests call start() first and then connect(); guest data put in with seedGuest() goes in before
// start().
class AccountSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Has to happen before the database opens, so that the application's files land in the
    // temporary directory. The token test relies on this when it searches that directory.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      qputenv(name, dir.filePath(QString::fromLatin1(name)).toUtf8());
    }
    database = await(LocalDatabase::open());
    // Default answers that let a profile switch succeed. Tests replace them by answering the same
    // method again, and put them back the same way.
    host.answerWith("activateProfile", Value());
    host.answerWith("getReminderSnapshot", List{});
  }

  void TearDown() override {
    // The store holds a reference to the database, so it goes first.
    testing::disposeStore(store);
    await(database->close());
  }

  AppStore& start() {
    // The clock lambda reads the fixture's now at each call, so the store's time stands still
    // unless a test changes that field.
    store = std::make_unique<AppStore>(
        *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
    await(store->initialize());
    return *store;
  }

  void connect(const std::string& email, bool create = false, bool importGuest = false,
               std::string url = {}) {
    // A failure inside the store comes out of await as an exception, which the refusal tests
    // catch. Without an address the reference server is used; tests with a scripted server pass
    // its base address.
    await(store->connect(create, email, importGuest, "سارة", kPassword,
                         url.empty() ? server.url() : url));
  }

  // The last profile the host was told to activate, with its epoch.
  std::pair<std::string, std::int64_t> hostProfile() const {
    // Before the first activation the result is an empty name and -1, which matches no expected
    // pair. The recorded calls include those the host refused.
    const auto calls = host.callsOf("activateProfile");
    if (calls.empty()) return {"", -1};
    const Map& args = *calls.back().arguments.as<Map>();
    return {*args.at("profileId").as<std::string>(), *args.at("activationEpoch").integer()};
  }

  std::optional<QString> token(const std::string& profile) {
    // Sessions are stored under "session:" followed by the profile id, so every account profile
    // has its own entry. An empty optional means no session is kept.
    return await(secureStore.read(QString::fromStdString("session:" + profile)));
  }

  void seedGuest(const std::string& type, const Json& payload) {
    // Writes straight to the database and past the store, so a test can fix revisions, deletion
    // marks and unknown fields exactly.
    await(database->mutate("guest", type, payload));
  }

  QTemporaryDir dir;
  LoopbackServer server;
  std::unique_ptr<LocalDatabase> database;
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  FlakySecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  // Cut to whole milliseconds so that a time compares equal after passing through the host as
  // epoch milliseconds and coming back as text.
  Instant now = std::chrono::floor<std::chrono::milliseconds>(nowUtc());
  // Declared last, so that it is destroyed before the services and the bridge it was given.
  std::unique_ptr<AppStore> store;
};

TEST_F(AccountSessionTest, ProfileIdIsTheEncodedAddressAndTheUserId) {
  // The address is Base64 with its padding kept, then a bar and the user id as it stands.
  EXPECT_EQ(AppStore::accountProfileId("https://example.org", "u1"),
            "aHR0cHM6Ly9leGFtcGxlLm9yZw==|u1");
  // URL-safe alphabet: "?>" encodes to "Pz4=" in the standard one.
  EXPECT_EQ(AppStore::accountProfileId("?>", "x"), "Pz4=|x");
  // The bytes 3F 3F 3E split into the six-bit values 15, 51, 60 and 62, giving P, z, 8 and a
  // minus; the standard alphabet would end in a plus. The backslash keeps the two question marks
  // and the bracket from being read as a trigraph.
  EXPECT_EQ(AppStore::accountProfileId("?\?>", "x"), "Pz8-|x");
}

// Follows one account through import, sign-out and return, then adds a second account to show that
// profiles and guest data stay apart.
TEST_F(AccountSessionTest, RegisterWithGuestDataThenSignOutAndBackIn) {
  AppStore& s = start();
  const TaskItem task = await(s.addTask("مهمة بخطوات"));
  await(s.saveStep(task, "أولى", std::nullopt));
  await(s.saveStep(task, "ثانية", std::nullopt));
  await(s.setCompleted(task, true));
  const QDateTime later = QDateTime::currentDateTime().addSecs(3600);
  const ReminderItem ringing = await(s.addReminder("سيرن", later));
  const ReminderItem rang = await(s.addReminder("رنّ", later));
  // The host reports one of the two guest reminders as already fired. The import must therefore
  // switch that one off and leave the other on, although both are due in an hour.
  host.answerWith("getReminderSnapshot",
                  List{Map{{"id", rang.id}, {"profileId", "guest"}, {"nativeStatus", "fired"}}});

  connect("sara@example.org", /*create=*/true, /*importGuest=*/true);
  // The user id comes from the server at registration, so the expected profile can be worked out
  // only after connecting.
  const std::string profile = AppStore::accountProfileId(server.url(), s.user()->id);
  EXPECT_EQ(s.activeProfile(), profile);
  EXPECT_EQ(s.user()->email, "sara@example.org");
  EXPECT_EQ(s.user()->displayName, "سارة");
  EXPECT_FALSE(s.switchingProfile());
  ASSERT_NE(s.client(), nullptr);
  EXPECT_FALSE(s.lastError().has_value()) << *s.lastError();
  // The first sync cycle sent every imported command and took the server's
  // copies back.
  EXPECT_EQ(s.pendingCount(), 0);
  ASSERT_EQ(s.tasks().size(), 1u);
  EXPECT_TRUE(s.tasks()[0].completed);
  EXPECT_EQ(s.tasks()[0].subtasks.size(), 2u);
  // Imported rows start at revision 0, so a higher number shows that the server's copy has
  // replaced the local one.
  EXPECT_GT(s.tasks()[0].revision, 0);
  ASSERT_EQ(s.reminders().size(), 2u);
  for (const ReminderItem& reminder : s.reminders()) {
    EXPECT_EQ(reminder.enabled, reminder.id == ringing.id) << reminder.title;
  }
  EXPECT_TRUE(await(database->entities("guest", "task")).empty());
  EXPECT_EQ(await(database->getMeta("guest_import_destination")), profile);
  EXPECT_EQ(await(database->getMeta("active_profile")), profile);
  EXPECT_EQ(await(database->getMeta("server_url")), server.url());
  EXPECT_EQ(hostProfile(), std::pair(profile, s.activationEpoch()));
  // The ids tell the host which guest reminders now belong to the account. The fired one is among
  // them although it is switched off.
  const Map& moved = *host.callsOf("activateProfile").back().arguments.as<Map>();
  const List& transfer = *moved.at("transferReminderIds").as<List>();
  EXPECT_EQ(transfer.size(), 2u);
  EXPECT_TRUE(token(profile).has_value());

  // Out: guest mode, session gone, the account's rows kept.
  const std::int64_t epoch = s.activationEpoch();
  await(s.signOut());
  EXPECT_EQ(s.activeProfile(), "guest");
  EXPECT_FALSE(s.user().has_value());
  EXPECT_EQ(s.client(), nullptr);
  EXPECT_FALSE(s.needsSignIn());
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_EQ(s.activationEpoch(), epoch + 1);
  EXPECT_EQ(hostProfile(), std::pair(std::string("guest"), epoch + 1));
  EXPECT_EQ(await(database->getMeta("active_profile")), "guest");
  EXPECT_FALSE(token(profile).has_value());
  // Signing out removes the session but not the data, so the same user finds the task again at the
  // next sign-in.
  EXPECT_EQ(await(database->entities(profile, "task")).size(), 1u);

  // Back in as the same user: the same profile and its data.
  connect("sara@example.org");
  // The profile id depends on nothing but address and user, which is why signing in again leads to
  // the same rows.
  EXPECT_EQ(s.activeProfile(), profile);
  ASSERT_EQ(s.tasks().size(), 1u);
  EXPECT_EQ(s.tasks()[0].id, task.id);
  EXPECT_EQ(s.reminders().size(), 2u);

  // Another user on the same server: a profile of its own; asking for the
  // guest import from an account profile imports nothing.
  await(s.signOut());
  // This task has to survive the next two sign-ins: the first does not ask for the import, and the
  // second asks while an account profile is active.
  await(s.addTask("بقيت في وضع الضيف"));
  connect("omar@example.org", /*create=*/true);
  EXPECT_NE(s.activeProfile(), profile);
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_EQ(await(database->entities("guest", "task")).size(), 1u);
  connect("sara@example.org", false, /*importGuest=*/true);
  EXPECT_EQ(s.activeProfile(), profile);
  EXPECT_EQ(s.tasks().size(), 1u);
  EXPECT_EQ(await(database->entities("guest", "task")).size(), 1u);
}

TEST_F(AccountSessionTest, RefusedSignInChangesNothing) {
  AppStore& s = start();
  const std::int64_t epoch = s.activationEpoch();
  // A null message means that the wording is left open and the test merely asks for some text that
  // is not blank.
  struct Case {
    const char* why;
    std::string url;
    std::string email;
    const char* message;
  };
  // The first two addresses are malformed or not allowed, the third reaches the server and is
  // refused there, and the last finds no listener. The outcome for the store must be the same in
  // all four.
  for (const auto& c :
       {Case{"address with a path", server.url() + "/api", "a@example.org", nullptr},
        Case{"plain HTTP elsewhere", "http://example.org", "a@example.org", nullptr},
        Case{"unknown user", server.url(), "nobody@example.org",
             "البريد الإلكتروني أو كلمة المرور غير صحيحة."},
        Case{"nobody listening", "http://127.0.0.1:1", "a@example.org",
             "تعذر الوصول إلى الخادم. تحقق من العنوان والاتصال ثم أعد المحاولة."}}) {
    SCOPED_TRACE(c.why);
    try {
      connect(c.email, false, false, c.url);
      ADD_FAILURE() << "connect succeeded";
    } catch (const std::exception& error) {
      if (c.message) {
        EXPECT_STREQ(error.what(), c.message);
      }
      // The search returns npos both for an empty string and for one made of spaces, so this
      // demands a visible message.
      EXPECT_NE(std::string(error.what()).find_first_not_of(" "), std::string::npos);
    }
    EXPECT_EQ(s.activeProfile(), "guest");
    EXPECT_EQ(s.activationEpoch(), epoch);
    EXPECT_EQ(s.client(), nullptr);
  }
  // No refused sign-in gets as far as telling the host, so reminders already scheduled for the
  // guest are not disturbed.
  EXPECT_EQ(host.callsOf("activateProfile").size(), 1u);  // the start's own
}

TEST_F(AccountSessionTest, PasswordChangeKeepsThisDeviceSignedIn) {
  AppStore& s = start();
  connect("sara@example.org", true);
  const std::string profile = s.activeProfile();
  // Taken by value before the change, since the keyring entry is overwritten later and the old
  // token is needed to show that the server refuses it.
  const QString oldToken = *token(profile);

  struct Refusal {
    std::string current;
    std::string next;
    const char* message;
  };
  // The shortest password accepted. Using it with a wrong current password makes sure that the
  // refusal comes from the server and not from the length check.
  const std::string twelve(12, 'a');
  // These are refused by the store itself, hence StoreError. The Arabic password takes 22 bytes in
  // UTF-8, nine letters of two bytes and one character of four, so a length counted in bytes would
  // wrongly let it through.
  for (const auto& c :
       {Refusal{kPassword, std::string(11, 'a'), "اختر كلمة مرور من 12 إلى 256 حرفًا."},
        Refusal{kPassword, std::string(257, 'a'), "اختر كلمة مرور من 12 إلى 256 حرفًا."},
        // 11 code units: nine Arabic letters and one outside the basic plane.
        Refusal{kPassword, "كلمةمرورق\U0001F511", "اختر كلمة مرور من 12 إلى 256 حرفًا."},
        Refusal{kPassword, kPassword, "اختر كلمة مرور مختلفة عن الحالية."}}) {
    SCOPED_TRACE(c.next);
    try {
      await(s.changePassword(c.current, c.next));
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // A wrong current password: the server's refusal, still signed in.
  try {
    await(s.changePassword("not the password", twelve));
    ADD_FAILURE() << "accepted";
  } catch (const ApiException& error) {
    // A 403 means a wrong password, unlike the 401 that marks a dead session, so the device must
    // not ask for a new sign-in.
    EXPECT_EQ(error.status(), 403);
  }
  EXPECT_FALSE(s.needsSignIn());
  ASSERT_NE(s.client(), nullptr);

  // 12 and then 256 code units are taken.
  await(s.changePassword(kPassword, twelve));
  const std::string longest(256, 'b');
  await(s.changePassword(twelve, longest));
  // The keyring and the live client must both hold the new token: the client for requests now, the
  // keyring for the next start.
  const QString newToken = *token(profile);
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(s.client()->accessToken(), newToken);
  EXPECT_FALSE(s.needsSignIn());

  // The server refuses the old token; this device syncs with the new one.
  ApiClient stale(QString::fromStdString(server.url()), oldToken);
  const ApiException refused =
      testing::expectApiException([&] { await(stale.get(QStringLiteral("/v1/integrations"))); });
  EXPECT_EQ(refused.status(), 401);
  await(s.addTask("بعد تغيير كلمة المرور"));
  // The cycle the password change started may still run and would make this
  // call return at once; the next cycle sends the task.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.syncing(); }, 10000));
  await(s.sync());
  EXPECT_EQ(s.pendingCount(), 0);
  EXPECT_FALSE(s.lastError().has_value()) << *s.lastError();

  // Signed in again elsewhere with the newest password, which also works.
  ApiClient anonymous(QString::fromStdString(server.url()));
  // There is no expectation here because await throws when the login is refused, which fails the
  // test.
  await(anonymous.post(QStringLiteral("/v1/auth/login"),
                       Json{{"email", "sara@example.org"}, {"password", longest}}));
}

TEST_F(AccountSessionTest, ServerRefusingTheTokenAsksForANewSignIn) {
  AppStore& s = start();
  connect("sara@example.org", true);
  const std::string profile = s.activeProfile();

  // The password changes on another device, which ends this device's token.
  ApiClient other(QString::fromStdString(server.url()));
  // A second login gives the other device a token of its own, and the password is then changed
  // with that one.
  const Json login =
      await(other.post(QStringLiteral("/v1/auth/login"),
                       Json{{"email", "sara@example.org"}, {"password", kPassword}}));
  ApiClient otherDevice(QString::fromStdString(server.url()),
                        QString::fromStdString(login["access_token"].get<std::string>()));
  await(otherDevice.post(
      QStringLiteral("/v1/auth/change-password"),
      Json{{"current_password", kPassword}, {"new_password", "another long password"}}));

  // This edit is queued locally. The sync that follows meets the refusal, and the command has to
  // stay in the queue until the new sign-in.
  await(s.addTask("بانتظار الدخول"));
  await(s.sync());
  EXPECT_TRUE(s.needsSignIn());
  EXPECT_EQ(s.syncLabel(), QStringLiteral("أعد تسجيل الدخول للمزامنة"));
  try {
    // Refused by the store without a session to use, so the error is a StoreError and not an
    // answer from the server.
    await(s.changePassword("another long password", "yet another password"));
    ADD_FAILURE() << "accepted";
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "أعد تسجيل الدخول قبل تغيير كلمة المرور.");
  }

  // The same address and user give the same profile, so the queued task is still there and the
  // first cycle sends it. That is why nothing is pending afterwards.
  await(s.connect(false, "sara@example.org", false, "", "another long password", server.url()));
  EXPECT_EQ(s.activeProfile(), profile);
  EXPECT_FALSE(s.needsSignIn());
  EXPECT_EQ(s.pendingCount(), 0);
  EXPECT_FALSE(s.lastError().has_value()) << *s.lastError();
}

TEST_F(AccountSessionTest, RevokingAConnectionRereadsTheList) {
  AppStore& s = start();
  await(s.revokeIntegration("whatever"));  // guest: nothing happens
  connect("sara@example.org", true);
  // Added directly through the service in this process, as there is no such move in the store. The
  // store learns of it at the next sync.
  const std::string chat = server.service().addIntegration(s.user()->id, "ChatGPT");
  server.service().addIntegration(s.user()->id, "Zel");
  await(s.sync());
  ASSERT_EQ(s.connections().size(), 2u);

  await(s.revokeIntegration(chat));
  // A revoked connection stays in the list with another status, so the size does not change. The
  // loop checks that the revoked one is no longer active and the other still is.
  ASSERT_EQ(s.connections().size(), 2u);
  for (const Json& connection : s.connections()) {
    EXPECT_EQ(connection["status"] == "active", connection["id"] != chat) << connection.dump();
  }
  // An unknown id is the server's refusal.
  EXPECT_THROW(await(s.revokeIntegration("no/such id")), ApiException);
}

// Each step of a switch that can fail, failing: the host gets the previous
// profile back under a newer epoch, which is also stored, and nothing of
// the new profile is in use.
TEST_F(AccountSessionTest, AFailedSwitchGivesThePreviousProfileBack) {
  struct Case {
    const char* why;
    std::function<void()> breakIt;
  };
  // The reminder created below matters for the second case: the host is asked for its snapshot
  // only when the guest has reminders to move.
  const std::vector<Case> cases = {
      {"keyring refuses the token", [this] { secureStore.failWrites = true; }},
      {"host snapshot fails",
       [this] { host.failWith("getReminderSnapshot", "platform_error", "x"); }},
      {"host refuses the new profile",
       [this] {
         // Refuses any profile except the guest, so the new activation fails while the way back
         // succeeds.
         host.answer("activateProfile", [](const Value& arguments) {
           const Map& args = *arguments.as<Map>();
           if (*args.at("profileId").as<std::string>() == "guest") {
             return channel::MethodResult(channel::Success{Value()});
           }
           return channel::MethodResult(channel::MethodError{"platform_error", "لا", {}});
         });
       }},
  };
  AppStore& s = start();
  const ReminderItem reminder =
      await(s.addReminder("منبّه", QDateTime::currentDateTime().addSecs(3600)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.breakIt();
    const std::int64_t epoch = s.activationEpoch();
    // The epoch makes the address different in each round. An earlier round may have registered
    // its address on the server before it failed, and registering it again would fail for the
    // wrong reason.
    EXPECT_ANY_THROW(connect("sara" + std::to_string(epoch) + "@example.org", true, true));
    EXPECT_EQ(s.activeProfile(), "guest");
    // The failed attempt and the return both count: from epoch 5 the guest ends at 7. The host can
    // thus tell the restored activation from the one given up.
    EXPECT_EQ(s.activationEpoch(), epoch + 2);
    EXPECT_EQ(hostProfile(), std::pair(std::string("guest"), epoch + 2));
    EXPECT_EQ(await(database->getMeta("activation_epoch")), std::to_string(epoch + 2));
    EXPECT_EQ(await(database->getMeta("active_profile")), "guest");
    EXPECT_FALSE(s.switchingProfile());
    EXPECT_EQ(s.client(), nullptr);
    ASSERT_EQ(s.reminders().size(), 1u);
    EXPECT_EQ(s.reminders()[0].id, reminder.id);
    // Edits work again.
    await(s.cancelReminder(reminder));
    // Clears whichever failure was set, so that the next case starts with a working keyring and
    // host.
    secureStore.failWrites = false;
    host.answerWith("activateProfile", Value());
    host.answerWith("getReminderSnapshot", List{});
  }
}

TEST_F(AccountSessionTest, AFailedSignOutAsksForANewSignIn) {
  AppStore& s = start();
  connect("sara@example.org", true);
  const std::string profile = s.activeProfile();
  // The second round starts from where the first one ended: the account's profile is active but
  // has no client and asks for a sign-in. Signing out has to fail in the same way from there.
  for (const bool keyringFails : {true, false}) {
    SCOPED_TRACE(keyringFails ? "keyring fails" : "host refuses guest");
    if (keyringFails) {
      secureStore.failRemovals = true;
    } else {
      // The host now refuses the return to the account as well as the move to the guest. The store
      // must still end on the account's profile with the newer epoch stored.
      host.failWith("activateProfile", "platform_error", "لا");
    }
    const std::int64_t epoch = s.activationEpoch();
    EXPECT_ANY_THROW(await(s.signOut()));
    // The account stays active, but without its client, because the session is already given up.
    // Its data remains readable while syncing waits for a new sign-in.
    EXPECT_EQ(s.activeProfile(), profile);
    EXPECT_TRUE(s.needsSignIn());
    EXPECT_EQ(s.client(), nullptr);
    EXPECT_FALSE(s.switchingProfile());
    EXPECT_EQ(s.activationEpoch(), epoch + 2);
    EXPECT_EQ(await(database->getMeta("activation_epoch")), std::to_string(epoch + 2));
    EXPECT_EQ(await(database->getMeta("active_profile")), profile);
    secureStore.failRemovals = false;
    host.answerWith("activateProfile", Value());
    // The host was asked for the remembered profile back under the new epoch.
    EXPECT_EQ(hostProfile(), std::pair(profile, epoch + 2));
  }
  // Signing out still works from there.
  await(s.signOut());
  EXPECT_EQ(s.activeProfile(), "guest");
}

// The access token lives in the keyring only: not in the database, its
// write-ahead log, any other file of the application, nor the log.
TEST_F(AccountSessionTest, TheTokenNeverLeavesTheSecureStore) {
  // Installed before the store is made, so that messages from its start are caught too.
  qInstallMessageHandler(keepLog);
  AppStore& s = start();
  await(s.addTask("قبل الدخول"));
  connect("sara@example.org", true, true);
  const std::string profile = s.activeProfile();
  const QByteArray secret = token(profile)->toUtf8();
  // Guards the searches below: an empty value would be found in every file, and a very short one
  // could turn up by chance.
  ASSERT_GE(secret.size(), 16);
  await(s.addTask("بعد الدخول"));
  await(s.sync());
  EXPECT_EQ(s.pendingCount(), 0);

  // Reads each file below the application's directories byte for byte, hidden ones included. The
  // reference server keeps its own database in another temporary directory, so its token table is
  // not part of the search.
  auto filesHolding = [&] {
    QStringList found;
    QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int count = 0;
    while (files.hasNext()) {
      QFile file(files.next());
      ++count;
      if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret)) {
        found << file.fileName();
      }
    }
    // Without this a wrong directory would give an empty result and pass.
    EXPECT_GE(count, 2) << "the database and its log were not there to search";
    return found;
  };
  EXPECT_THAT(filesHolding(), ::testing::IsEmpty());
  // The search is repeated after the sign-out and after the database was closed and reopened,
  // because closing can move content from the write-ahead log into the main file.
  await(s.signOut());
  EXPECT_THAT(filesHolding(), ::testing::IsEmpty());
  testing::disposeStore(store);
  await(database->close());
  // Opened again for the last search, and because TearDown closes the database once more.
  database = await(LocalDatabase::open());
  EXPECT_THAT(filesHolding(), ::testing::IsEmpty());
  // Puts Qt's default handler back before the text is examined. The lock covers a thread that may
  // still be inside the old handler.
  qInstallMessageHandler(nullptr);
  const std::lock_guard lock(logMutex);
  EXPECT_FALSE(logText.toUtf8().contains(secret));
}

// Exact records of the guest import, read from the outbox before any
// command leaves: the sign-in answers, everything else is unavailable.
class GuestImportTest : public AccountSessionTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it opens the database and gives the host its default
    // answers.
    AccountSessionTest::SetUp();
    answer("/v1/auth/login", 200, R"({
          "user": {"id": "u7", "email": "a@example.org", "display_name": "",
                   "time_zone": "Asia/Riyadh"},
          "access_token": "scripted-token"})");
    // Looks the target up exactly as sent, query included, so a sync request has to be registered
    // as "/v1/sync?cursor=0". Anything not registered gets a 503 with the message "later", which
    // keeps commands in the outbox. Both maps are read under the lock because tests change them
    // while the server is running.
    scripted.respond([this](const testing::RecordedRequest& request) {
      const std::lock_guard lock(answersMutex);
      const auto found = answers.find(request.target);
      const auto delay = delays.find(request.target);
      return std::vector<testing::AnswerStep>{
          {delay != delays.end() ? delay->second : 0ms,
           found != answers.end() ? found->second
                                  : testing::ScriptedServer::json(503, R"({"message":"later"})")}};
    });
  }

  // What the server answers to `target` from now on.
  void answer(const std::string& target, int status, const std::string& body) {
    const std::lock_guard lock(answersMutex);
    // Replaces any earlier answer for the target, so a test can change the server's behaviour
    // between two requests.
    answers[target] = testing::ScriptedServer::json(status, body);
  }

  std::vector<std::string> operations(const std::string& profile) {
    std::vector<std::string> names;
    // Gives the outbox in its sending order as "operation entity". A step's command carries the id
    // of its task, so two steps appear as two equal lines.
    for (const PendingCommand& command : await(database->pending(profile))) {
      names.push_back(command.body["operation"].get<std::string>() + " " + command.entityId);
    }
    return names;
  }

  std::mutex answersMutex;
  std::map<std::string, std::string> answers;
  // How long the server waits before it answers a target.
  std::map<std::string, std::chrono::milliseconds> delays;
  // Declared after the maps and the mutex, so that it is destroyed before them and its handler
  // never reads a map that is gone.
  testing::ScriptedServer scripted;
};

TEST_F(GuestImportTest, TasksThenRemindersEachWithItsCommandsInOrder) {
  const std::string soon = formatTime(now + 1h);
  const std::string snoozed = formatTime(now + 2h);
  // The steps are listed with the second position first, so the test can tell ordering by position
  // from ordering by place in the list. The revision of 7 and the unknown field are there to see
  // what the import does with each.
  seedGuest("task", Json::parse(R"({"id":"t-done","title":"مكتملة","notes":"ن","status":"completed",
    "due_at":null,"due_date":"2026-12-20","revision":7,"extra":"kept","subtasks":[
      {"id":"s2","title":"ثانية","completed":false,"position":1},
      {"id":"s1","title":"أولى","completed":true,"position":0}]})"));
  seedGuest("task", Json::parse(R"({"id":"t-open","title":"مفتوحة","status":"open"})"));
  seedGuest("task", Json::parse(R"({"id":"t-gone","title":"محذوفة","deleted":true})"));
  // Builds a guest reminder at local revision 3; the import must store it at 4.
  auto reminder = [&](const char* id, const std::string& fireAt, bool enabled) {
    Json payload = Json::parse(R"({"title":"م","_local_revision":3})");
    payload["id"] = id;
    payload["fire_at"] = fireAt;
    payload["enabled"] = enabled;
    seedGuest("reminder", payload);
  };
  reminder("r1-fired", soon, true);
  // Its time is a minute before the store's clock and the host says nothing about it. It must
  // arrive switched off with its time unchanged.
  reminder("r2-past", formatTime(now - 1min), true);
  reminder("r3-snoozed", soon, true);
  reminder("r4-off", soon, false);
  reminder("r5-plain", soon, true);
  // The same instant as the snoozed text above, in the epoch milliseconds that the host reports.
  const auto snoozedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>((now + 2h).time_since_epoch()).count();
  // The record for r5-plain belongs to another profile, so it must be ignored: that reminder stays
  // on although its status reads as fired.
  host.answerWith("getReminderSnapshot",
                  List{Map{{"id", "r1-fired"}, {"profileId", "guest"}, {"nativeStatus", "fired"}},
                       Map{{"id", "r5-plain"}, {"profileId", "other"}, {"nativeStatus", "fired"}},
                       Map{{"id", "r3-snoozed"},
                           {"profileId", "guest"},
                           {"nativeStatus", "snoozed"},
                           {"atEpochMs", std::int64_t{snoozedMs}}}});

  AppStore& s = start();
  connect("a@example.org", false, true, scripted.baseUrl());
  const std::string profile = AppStore::accountProfileId(scripted.baseUrl(), "u7");
  ASSERT_EQ(s.activeProfile(), profile);
  // A task is created first, then gets its steps, and is completed last. The deleted task has no
  // command at all, and the open one needs only its creation.
  EXPECT_THAT(operations(profile),
              ElementsAre("create_task t-done", "upsert_subtask t-done", "upsert_subtask t-done",
                          "complete_task t-done", "create_task t-open", "create_reminder r1-fired",
                          "create_reminder r2-past", "create_reminder r3-snoozed",
                          "create_reminder r4-off", "create_reminder r5-plain"));
  const auto pending = await(database->pending(profile));
  const Json& create = pending[0].body;
  // Local fields such as the revision and the unknown one are not sent. The time zone is the one
  // the server gave for the user at sign-in.
  EXPECT_EQ(create["args"], Json::parse(R"({"id":"t-done","title":"مكتملة","notes":"ن",
    "due_at":null,"due_date":"2026-12-20","time_zone":"Asia/Riyadh"})"));
  // Nothing exists on the server yet, so a creation has no entity or base revision to refer to.
  EXPECT_FALSE(create.contains("target"));
  EXPECT_EQ(pending[1].body["args"]["subtask_id"], "s1");
  EXPECT_EQ(pending[2].body["args"]["subtask_id"], "s2");
  // The base is 0 and not the guest's 7, because the server has never seen this task. The second
  // step is still open, which is why the completion below carries the confirmation.
  EXPECT_EQ(pending[3].body["target"], Json::parse(R"({"entity_id":"t-done","base_revision":0})"));
  EXPECT_EQ(pending[3].body["args"], Json::parse(R"({"confirm_open_subtasks":true})"));

  struct Expected {
    const char* id;
    bool enabled;
    std::string fireAt;
  };
  // Two rules show here: a fired or past reminder is switched off with its time kept, and a
  // snoozed one stays on but moves from one hour ahead to the host's two hours.
  for (const auto& e :
       {Expected{"r1-fired", false, soon}, Expected{"r2-past", false, formatTime(now - 1min)},
        Expected{"r3-snoozed", true, snoozed}, Expected{"r4-off", false, soon},
        Expected{"r5-plain", true, soon}}) {
    SCOPED_TRACE(e.id);
    const Json stored = *await(database->entity(profile, "reminder", e.id));
    EXPECT_EQ(stored["enabled"], e.enabled);
    EXPECT_EQ(stored["fire_at"], e.fireAt);
    EXPECT_EQ(stored["revision"], 0);
    EXPECT_EQ(stored["_local_revision"], 4);
    // The stored row and the command must agree, or the server's copy would later undo what the
    // device shows. The list checked above proves that there is one command for each reminder.
    for (const PendingCommand& command : pending) {
      if (command.entityId == e.id) {
        EXPECT_EQ(command.body["args"]["enabled"], e.enabled);
        EXPECT_EQ(command.body["args"]["fire_at"], e.fireAt);
        EXPECT_EQ(command.body["args"]["time_zone"], "Asia/Riyadh");
      }
    }
  }
  const Json task = *await(database->entity(profile, "task", "t-done"));
  EXPECT_EQ(task["revision"], 0);
  // A field this program does not know stays in the local row, though it was not part of the
  // command.
  EXPECT_EQ(task["extra"], "kept");
  EXPECT_FALSE(await(database->entity(profile, "task", "t-gone")).has_value());
  EXPECT_TRUE(await(database->entities("guest", "task")).empty());
  EXPECT_TRUE(await(database->entities("guest", "reminder")).empty());

  const Map& activation = *host.callsOf("activateProfile").back().arguments.as<Map>();
  // Reminders that are switched off are handed over too, so that the host leaves nothing behind
  // under the guest.
  EXPECT_EQ(activation.at("transferReminderIds"),
            Value(List{"r1-fired", "r2-past", "r3-snoozed", "r4-off", "r5-plain"}));
  // The first cycle was refused: the commands wait for the next one.
  EXPECT_EQ(s.lastError(), "later");
  // A failed first sync does not undo the sign-in: the token is kept and the error merely
  // reported.
  EXPECT_EQ(token(profile), QStringLiteral("scripted-token"));
}

TEST_F(GuestImportTest, WithoutGuestRemindersTheHostSnapshotIsNotAsked) {
  seedGuest("task", Json::parse(R"({"id":"t1","title":"x"})"));
  // A deleted reminder does not count as guest data, so it neither causes the snapshot request nor
  // gets a command.
  seedGuest("reminder",
            Json::parse(
                R"({"id":"r1","title":"x","fire_at":"2030-01-01T00:00:00.000Z","deleted":true})"));
  AppStore& s = start();
  connect("a@example.org", false, true, scripted.baseUrl());
  EXPECT_TRUE(host.callsOf("getReminderSnapshot").empty());
  const Map& activation = *host.callsOf("activateProfile").back().arguments.as<Map>();
  EXPECT_EQ(activation.at("transferReminderIds"), Value(List{}));
  EXPECT_THAT(operations(s.activeProfile()), ElementsAre("create_task t1"));
}

TEST_F(GuestImportTest, WithoutTheChoiceGuestDataStays) {
  seedGuest("task", Json::parse(R"({"id":"t1","title":"x"})"));
  seedGuest("reminder",
            Json::parse(R"({"id":"r1","title":"x","fire_at":"2030-01-01T00:00:00.000Z"})"));
  AppStore& s = start();
  connect("a@example.org", false, false, scripted.baseUrl());
  EXPECT_TRUE(host.callsOf("getReminderSnapshot").empty());
  EXPECT_TRUE(s.tasks().empty());
  // Declining leaves the guest rows in place, queues nothing for the account and records no import
  // destination.
  EXPECT_TRUE(operations(s.activeProfile()).empty());
  EXPECT_EQ(await(database->entities("guest", "task")).size(), 1u);
  EXPECT_FALSE(await(database->getMeta("guest_import_destination")).has_value());
}

// A task added while the guest data moves is either refused or moved with
// it, never written to the guest profile that the move then empties.
TEST_F(GuestImportTest, NothingCreatedDuringTheMoveIsLost) {
  seedGuest("reminder",
            Json::parse(R"({"id":"r1","title":"x","fire_at":"2030-01-01T00:00:00.000Z"})"));
  AppStore& s = start();
  // Stays empty until the late edit has ended one way or the other, which tells "still running"
  // from "refused".
  std::optional<bool> added;
  // Started without being awaited, so it runs beside the import. The lambda and the variables it
  // refers to live until the test ends, and the assertion below makes sure that the edit has
  // finished by then.
  auto addLate = [&]() -> QCoro::Task<void> {
    try {
      co_await s.addTask("أثناء النقل");
      added = true;
    } catch (const StoreError&) {
      added = false;
    }
  };
  // The store asks for the snapshot in the middle of the move, which makes this the moment to try
  // an edit. One guest reminder is seeded because the question is not asked without it.
  host.answer("getReminderSnapshot", [&](const Value&) {
    addLate();
    return channel::MethodResult(channel::Success{Value(List{})});
  });
  connect("a@example.org", false, true, scripted.baseUrl());
  ASSERT_TRUE(added.has_value());
  bool kept = false;
  for (const std::string& profile : {s.activeProfile(), std::string("guest")}) {
    for (const Json& task : await(database->entities(profile, "task"))) {
      kept = kept || task["title"] == "أثناء النقل";
    }
  }
  // Accepted means the task is found in one of the two profiles; refused means it is in neither.
  // Either is correct, but the answer given and the stored rows must agree.
  EXPECT_EQ(kept, *added);
}

TEST_F(GuestImportTest, AnUnconfirmedPasswordChangeAsksForANewSignIn) {
  AppStore& s = start();
  connect("a@example.org", false, false, scripted.baseUrl());
  struct Case {
    const char* why;
    int status;
    const char* body;
  };
  for (const auto& c : {Case{"no token in the answer", 200, "{}"},
                        Case{"empty token", 200, R"({"access_token":""})"},
                        Case{"server failure", 500, R"({"message":"عطل"})"}}) {
    SCOPED_TRACE(c.why);
    // Every case ends with a session that asks for a sign-in, so the next one has to sign in again
    // to start from a working state.
    connect("a@example.org", false, false, scripted.baseUrl());
    ASSERT_FALSE(s.needsSignIn());
    // In all three the device cannot know which password holds now: the server may have changed it
    // without a usable token coming back. That is why the message names both passwords.
    answer("/v1/auth/change-password", c.status, c.body);
    try {
      await(s.changePassword(kPassword, "a new long password"));
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& error) {
      EXPECT_STREQ(error.what(),
                   "تعذر تأكيد تغيير كلمة المرور أو حفظ جلسة الدخول. أعد تسجيل الدخول بالكلمة "
                   "الجديدة، وإن لم تُقبل فاستخدم السابقة.");
    }
    EXPECT_TRUE(s.needsSignIn());
    EXPECT_EQ(s.client(), nullptr);
    // The keyring still holds the token from the sign-in, because no new one arrived to replace
    // it.
    EXPECT_EQ(token(s.activeProfile()), QStringLiteral("scripted-token"));
  }
}

TEST_F(GuestImportTest, CloudVoiceNeedsAnEnabledConfiguredEntitlementWithBalance) {
  AppStore& s = start();
  // A guest has no entitlement, so the answer is no before any sign-in.
  EXPECT_FALSE(s.canUseCloudVoice());
  // The other requests of a cycle have to succeed, or the default 503 would get in the way of
  // reading the entitlement.
  answer("/v1/devices/register", 200, "{}");
  answer("/v1/sync?cursor=0", 200, R"({"changes":[],"next_cursor":0,"has_more":false})");
  answer("/v1/integrations", 200, R"({"connections":[]})");
  connect("a@example.org", false, false, scripted.baseUrl());
  struct Case {
    const char* entitlement;
    bool usable;
  };
  // The balance may be a number or a string of digits but has to be above zero. Text that is no
  // number and a missing balance both count as none, and the two flags must be real booleans: the
  // string "true" is not enough.
  for (const auto& c : {
           Case{R"({"voice_enabled":true,"configured":true,"remaining_microusd":1})", true},
           Case{R"({"voice_enabled":true,"configured":true,"remaining_microusd":"250"})", true},
           Case{R"({"voice_enabled":true,"configured":true,"remaining_microusd":0})", false},
           Case{R"({"voice_enabled":true,"configured":true,"remaining_microusd":"lots"})", false},
           Case{R"({"voice_enabled":true,"configured":true})", false},
           Case{R"({"voice_enabled":true,"configured":false,"remaining_microusd":9})", false},
           Case{R"({"voice_enabled":"true","configured":true,"remaining_microusd":9})", false},
       }) {
    SCOPED_TRACE(c.entitlement);
    answer("/v1/me/ai-entitlement", 200, c.entitlement);
    await(s.sync());
    // The entitlement is kept as the server sent it even when it is not usable, so the decision
    // lies in canUseCloudVoice alone.
    ASSERT_EQ(s.entitlement(), Json::parse(c.entitlement));
    EXPECT_EQ(s.canUseCloudVoice(), c.usable);
  }
  // A usable entitlement with a session that needs a new sign-in is not.
  answer("/v1/sync?cursor=0", 401, R"({"message":"أعد تسجيل الدخول."})");
  await(s.sync());
  ASSERT_TRUE(s.needsSignIn());
  EXPECT_FALSE(s.canUseCloudVoice());
}

// The server is asked to revoke a token this device gives up, with one
// request that nothing waits for.
class SignOutRequestTest : public GuestImportTest {
 protected:
  // The sign-out requests the server has read so far.
  std::vector<testing::RecordedRequest> signOuts() const {
    // The scripted server keeps its requests for the whole test, so callers compare with an
    // earlier count or expect the running total.
    std::vector<testing::RecordedRequest> found;
    for (const testing::RecordedRequest& request : scripted.requests()) {
      if (request.target == "/v1/auth/sign-out") found.push_back(request);
    }
    return found;
  }
  // Waits for the first sign-out request, then as long again for any repeat.
  std::vector<testing::RecordedRequest> signOutsSettled() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !signOuts().empty(); }, 10000));
    // Keeps the event loop going for half a second, so that a repeated request would have time to
    // show up in the count.
    QTest::qWait(500);
    return signOuts();
  }
};

TEST_F(SignOutRequestTest, SignOutSendsTheOldTokenOnceAndDoesNotWaitForTheAnswer) {
  struct Case {
    const char* why;
    int status;
    std::chrono::milliseconds delay;
  };
  AppStore& s = start();
  for (const Case& c : {Case{"server takes it", 200, 0ms}, Case{"server fails", 500, 0ms},
                        Case{"server stalls", 200, 60s}}) {
    SCOPED_TRACE(c.why);
    connect("a@example.org", false, false, scripted.baseUrl());
    // Requests from earlier rounds are still recorded; in the third round two are there already
    // and three are expected.
    const std::size_t before = signOuts().size();
    {
      // The block ends the lock before the sign-out begins. The server's handler takes the same
      // mutex, so holding it longer would keep the server from answering.
      const std::lock_guard lock(answersMutex);
      answers["/v1/auth/sign-out"] =
          testing::ScriptedServer::json(c.status, R"({"status":"signed_out"})");
      delays["/v1/auth/sign-out"] = c.delay;
    }
    // Done locally even while the server holds the request for a minute.
    await(s.signOut(), 5000);
    EXPECT_EQ(s.activeProfile(), "guest");
    EXPECT_EQ(s.client(), nullptr);
    EXPECT_FALSE(token(AppStore::accountProfileId(scripted.baseUrl(), "u7")).has_value());
    const auto sent = signOutsSettled();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "POST");
    // The token is already gone from the keyring at this point, so the request must have taken its
    // own copy before the removal.
    EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer scripted-token");
  }
}

TEST_F(SignOutRequestTest, SignOutCompletesWhenTheServerIsGone) {
  AppStore& s = start();
  // A server of its own, so that it can be destroyed in the middle of the test while the fixture's
  // server stays up for the last sign-in.
  auto gone = std::make_unique<testing::ScriptedServer>();
  gone->respond([](const testing::RecordedRequest& request) {
    return std::vector<testing::AnswerStep>{
        {0ms, request.target == "/v1/auth/login"
                  ? testing::ScriptedServer::json(200, R"({"user":{"id":"u8","email":"b@x.org",
                      "display_name":"","time_zone":"UTC"},"access_token":"t8"})")
                  : testing::ScriptedServer::json(503, R"({"message":"later"})")}};
  });
  // Kept as a copy because the expected profile id and the sign-in need it, and the server object
  // is destroyed below.
  const std::string url = gone->baseUrl();
  connect("b@x.org", false, false, url);
  ASSERT_EQ(s.activeProfile(), AppStore::accountProfileId(url, "u8"));
  // From here on nothing listens at that address, so the revoking request must fail without
  // holding up or undoing the local sign-out.
  gone.reset();
  await(s.signOut(), 5000);
  EXPECT_EQ(s.activeProfile(), "guest");
  EXPECT_FALSE(s.needsSignIn());
  // Signing in again elsewhere is not held up by the failed request.
  connect("a@example.org", false, false, scripted.baseUrl());
  EXPECT_EQ(s.activeProfile(), AppStore::accountProfileId(scripted.baseUrl(), "u7"));
}

TEST_F(SignOutRequestTest, ATokenThisDeviceGivesUpIsRevoked) {
  AppStore& s = start();
  // The keyring refuses the new token: the sign-in fails and the token goes.
  secureStore.failWrites = true;
  // The server has already issued a token when the keyring refuses it. The store has to report the
  // failure and also hand that token back.
  try {
    connect("a@example.org", false, false, scripted.baseUrl());
    ADD_FAILURE() << "connect succeeded";
  } catch (const StoreError& error) {
    EXPECT_STREQ(error.what(), "تعذر حفظ جلسة الدخول على هذا الجهاز.");
  }
  EXPECT_EQ(s.activeProfile(), "guest");
  auto sent = signOutsSettled();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer scripted-token");

  // A sign-out that fails here still gives the token up: the account asks
  // for a new sign-in.
  secureStore.failWrites = false;
  connect("a@example.org", false, false, scripted.baseUrl());
  // The local removal fails, so the account stays active. The token must be revoked all the same,
  // since the device no longer uses it.
  secureStore.failRemovals = true;
  EXPECT_ANY_THROW(await(s.signOut()));
  secureStore.failRemovals = false;
  EXPECT_TRUE(s.needsSignIn());
  // Waits for the second request by count, because the first one from above is still recorded and
  // would satisfy a wait for any request.
  ASSERT_TRUE(QTest::qWaitFor([&] { return signOuts().size() == 2; }, 10000));
  EXPECT_EQ(signOuts().back().headers.at("authorization"), "Bearer scripted-token");
}

// Against the reference server: the token the keyring refused no longer
// works, and a sign-out revokes only this device's token.
TEST_F(AccountSessionTest, TheServerNoLongerTakesATokenThisDeviceGaveUp) {
  AppStore& s = start();
  connect("sara@example.org", true);
  // Read before the sign-out, which removes it from the keyring.
  const QString signedOut = *token(s.activeProfile());
  ApiClient anonymous(QString::fromStdString(server.url()));
  const Json elsewhere =
      await(anonymous.post(QStringLiteral("/v1/auth/login"),
                           Json{{"email", "sara@example.org"}, {"password", kPassword}}));
  await(s.signOut());
  // Asks the service directly in this process, without the store or its client, so the result is
  // the server's own view of the token.
  const auto refused = [&](const QString& bearer) {
    server::Request request;
    request.method = "GET";
    request.path = "/v1/integrations";
    request.authorization = "Bearer " + bearer.toStdString();
    return server.service().handle(request).status == 401;
  };
  // The store does not wait for the revocation, so the token may still work for a moment after
  // signOut has returned.
  EXPECT_TRUE(QTest::qWaitFor([&] { return refused(signedOut); }, 10000));
  EXPECT_FALSE(refused(QString::fromStdString(elsewhere["access_token"].get<std::string>())));

  // The keyring refuses the token of a new sign-in: the account is left
  // with the other session's token alone.
  secureStore.failWrites = true;
  EXPECT_ANY_THROW(connect("sara@example.org"));
  secureStore.failWrites = false;
  EXPECT_TRUE(QTest::qWaitFor([&] { return server.tokenCount() == 1; }, 10000));
  EXPECT_FALSE(refused(QString::fromStdString(elsewhere["access_token"].get<std::string>())));
}

}  // namespace
}  // namespace korvel::app
