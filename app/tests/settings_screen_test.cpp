// The settings screen with its account, password and sign-out dialogs and
// the conflict review, driven offscreen by object name on a real store. The
// server is a scripted loopback one, so that every answer is exact.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <mutex>

#include "scripted_server.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/ui_harness.h"
#include "time_preferences.h"
#include "ui/settings_screen.h"

namespace korvel::app {
namespace {

using channel::Map;
using channel::Value;
using testing::await;

// Serves both as the user in the sign-in answers and as the account row that startSignedIn()
// stores, so its id must stay the "u1" used there for the profile id.
constexpr const char* kUser =
    R"({"id":"u1","email":"sara@example.org","display_name":"سارة","time_zone":"Asia/Aden"})";

// Joins a scripted server and the UI harness. The server looks up each request's target in
// `answers`, so a test changes the server's behaviour by changing that map, even between two
// clicks. The usual order is: set answers, start the store, open(), then click and wait.
class SettingsScreenTest : public ::testing::Test {
 protected:
  // Gives what a sign-in and a first sync ask for. The sign-in answers carry "token-2" while
  // startSignedIn() stores "token-1", so the two sessions can be told apart.
  void SetUp() override {
    answer("/v1/auth/login", 200,
           std::string(R"({"user":)") + kUser + R"(,"access_token":"token-2"})");
    answer("/v1/auth/register", 200,
           std::string(R"({"user":)") + kUser + R"(,"access_token":"token-2"})");
    answer("/v1/devices/register", 200, "{}");
    // The lookup compares the whole target with its query, so a sync from another cursor gets the
    // 404 unless a test adds an answer for it.
    answer("/v1/sync?cursor=0", 200, R"({"changes":[],"next_cursor":0,"has_more":false})");
    answer("/v1/me/ai-entitlement", 200, "{}");
    answer("/v1/integrations", 200, R"({"connections":[]})");
    // Runs on the server's thread while the test's thread may be in answer(), hence the lock. A
    // target without an entry gets a 404 with a short message.
    server.respond([this](const testing::RecordedRequest& request) {
      const std::lock_guard lock(mutex);
      const auto found = answers.find(request.target);
      return std::vector<testing::AnswerStep>{
          {{},
           found != answers.end() ? found->second
                                  : testing::ScriptedServer::json(404, R"({"message":"لا"})")}};
    });
  }

  // The store goes with the harness: let the operations the screen started
  // end first.
  void TearDown() override {
    // A test that never started a store passes at once through the null check.
    EXPECT_TRUE(ui.waitFor([&] { return !ui.store || ui.store->runningOperations() == 0; }));
  }

  // Replaces an earlier answer for the same target and counts from the next request on. The
  // response closes its connection.
  void answer(const std::string& target, int status, const std::string& body) {
    const std::lock_guard lock(mutex);
    answers[target] = testing::ScriptedServer::json(status, body);
  }

  // Starts signed in to the scripted server, or (no token) needing sign-in.
  // `seed` writes the profile's rows before the store (and its first sync
  // cycle) starts.
  void startSignedIn(bool withToken = true,
                     const std::function<void(LocalDatabase&, const std::string&)>& seed = {}) {
    // The id depends on the server's address, whose port differs from run to run, so it is
    // computed here rather than written out.
    const std::string profile = AppStore::accountProfileId(server.baseUrl(), "u1");
    // The token's key is "session:" plus the profile id. Leaving the entry out gives an account
    // that is known but has no session.
    if (withToken) ui.secureStore.entries[QString::fromStdString("session:" + profile)] = "token-1";
    ui.start([&](LocalDatabase& database) {
      await(database.setMeta("active_profile", profile));
      await(database.setMeta("server_url", server.baseUrl()));
      await(database.setMeta("account:" + profile, kUser));
      if (seed) seed(database, profile);
    });
  }

  // The wait lets the event loop run, so that the section can be built before a test looks for its
  // items.
  void open() {
    ui.show(1280, 800);
    ui.controller()->setSection(3);
    QTest::qWait(50);
  }

  // Sets the property instead of sending keys, so the new text replaces the old one. A failed
  // ASSERT leaves this helper but not the test that called it.
  void type(const char* field, const QString& value) {
    QQuickItem* item = ui.find(QString::fromLatin1(field));
    ASSERT_NE(item, nullptr) << field;
    item->setProperty("text", value);
  }
  void click(const char* name) {
    QQuickItem* item = ui.find(QString::fromLatin1(name));
    ASSERT_NE(item, nullptr) << name;
    // Items low in the settings list would be outside the window at this size without the scroll.
    reveal(item);
    ui.click(item);
  }
  // Scrolls the settings list so that an item of it is on screen.
  void reveal(QQuickItem* item) {
    QQuickItem* list = ui.find(QStringLiteral("settingsSection"));
    auto* content = list ? list->property("contentItem").value<QQuickItem*>() : nullptr;
    // Items of a dialog aren't inside the list's content, so they are left where they are.
    if (content == nullptr || !content->isAncestorOf(item)) return;
    // Measured in the content's own coordinates, so the result doesn't depend on how far the list
    // is scrolled now.
    const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
    // The furthest the list can scroll; the max with 0 keeps the bounds of clamp in order when the
    // content is shorter than the list. With content 1500, height 700 and an item at 900, the
    // limit is 800, so the wanted 860 becomes 800.
    const qreal most = std::max(0.0, list->property("contentHeight").toDouble() - list->height());
    list->setProperty("contentY", std::clamp(top - 40, 0.0, most));
    QTest::qWait(30);
  }
  // Gives null both for a popup that doesn't exist and for a hidden one. closed() is therefore
  // also true for a dialog that never opened, which is why the tests assert opened() first.
  QObject* popup(const char* name) {
    QObject* object = ui.findObject(QString::fromLatin1(name));
    return object && object->property("visible").toBool() ? object : nullptr;
  }
  bool opened(const char* name) {
    return ui.waitFor([&] { return popup(name) != nullptr; });
  }
  bool closed(const char* name) {
    return ui.waitFor([&] { return popup(name) == nullptr; });
  }
  // A copy of the paths requested so far, in the order the server read them; a later request needs
  // a new call.
  std::vector<std::string> targets() {
    std::vector<std::string> found;
    for (const auto& request : server.requests()) found.push_back(request.target);
    return found;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // harness goes while the server still runs, and the server joins its thread before the map and
  // mutex its responder uses are gone.
  std::mutex mutex;
  std::map<std::string, std::string> answers;
  testing::ScriptedServer server;
  testing::UiHarness ui;
};

TEST_F(SettingsScreenTest, GuestModeOffersOnlyTheConnection) {
  // Started without seeded rows, so there is no account and the guest profile is shown.
  ui.start();
  open();
  EXPECT_EQ(ui.textOf("accountName"), QStringLiteral("مساحتك الشخصية"));
  EXPECT_EQ(ui.textOf("accountSyncLine"), QStringLiteral("محفوظ على هذا الجهاز"));
  EXPECT_EQ(ui.textOf("connectAccount"), QStringLiteral("اربط حسابك للمزامنة"));
  EXPECT_TRUE(ui.shown("guestLine"));
  EXPECT_TRUE(ui.shown("assistantGuestLine"));
  for (const char* absent : {"emailRow", "changePassword", "signOut", "computerCard",
                             "conflictCard", "noConnections", "openConnectSteps"}) {
    EXPECT_FALSE(ui.shown(absent)) << absent;
  }
  EXPECT_EQ(ui.textOf("voiceState"), QStringLiteral("غير مفعّل أو لم يُجهز الخادم بعد"));
}

TEST_F(SettingsScreenTest, AccountDialogSignsInAndShowsRefusals) {
  ui.start();
  open();
  click("connectAccount");
  ASSERT_TRUE(opened("accountDialog"));
  EXPECT_EQ(ui.textOf("accountTitle"), QStringLiteral("ربط الحساب"));
  EXPECT_TRUE(ui.shown("accountUrl"));
  EXPECT_FALSE(ui.shown("accountDisplayName"));
  EXPECT_FALSE(ui.shown("importGuest"));  // nothing to carry
  EXPECT_EQ(ui.textOf("accountSubmit"), QStringLiteral("دخول"));

  // Refusals: the address rule's and the server's texts; typed texts stay.
  type("accountUrl", "ftp://example.org");
  type("accountEmail", "sara@example.org");
  type("accountPassword", "long enough password");
  click("accountSubmit");
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("accountError"); }));
  const QString addressRefusal = ui.textOf("accountError");
  // The wording of the address rule isn't fixed here, just that a text appears.
  EXPECT_FALSE(addressRefusal.isEmpty());
  // Just the login is refused; registering keeps its good answer from SetUp, which the second half
  // of the test relies on.
  answer("/v1/auth/login", 401, R"({"message":"البريد الإلكتروني أو كلمة المرور غير صحيحة."})");
  type("accountUrl", QString::fromStdString(server.baseUrl()));
  click("accountSubmit");
  ASSERT_TRUE(ui.waitFor(
      [&] { return ui.textOf("accountError") == "البريد الإلكتروني أو كلمة المرور غير صحيحة."; }));
  // A failed attempt must free the buttons again, or the user could neither retry nor leave.
  EXPECT_TRUE(ui.find("accountSubmit")->isEnabled());
  EXPECT_TRUE(ui.find("accountCancel")->isEnabled());
  EXPECT_EQ(ui.textOf("accountEmail"), QStringLiteral("sara@example.org"));
  EXPECT_EQ(ui.textOf("accountPassword"), QStringLiteral("long enough password"));

  // The mode switch keeps texts and the error until the next attempt.
  click("accountModeSwitch");
  EXPECT_EQ(ui.textOf("accountTitle"), QStringLiteral("حساب جديد"));
  EXPECT_EQ(ui.textOf("accountSubmit"), QStringLiteral("إنشاء وربط"));
  EXPECT_EQ(ui.textOf("accountModeSwitch"), QStringLiteral("لدي حساب بالفعل"));
  EXPECT_TRUE(ui.shown("accountDisplayName"));
  EXPECT_TRUE(ui.shown("accountError"));
  EXPECT_EQ(ui.textOf("accountEmail"), QStringLiteral("sara@example.org"));
  type("accountDisplayName", "سارة");
  click("accountSubmit");
  ASSERT_TRUE(closed("accountDialog"));
  EXPECT_TRUE(ui.store->signedIn());
  // The recorded paths show that after the mode switch the submit button registers instead of
  // logging in.
  const auto sent = targets();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "/v1/auth/register"), sent.end());

  // Signed in: the account rows replace the offer.
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("emailRow"); }));
  EXPECT_EQ(ui.textOf("accountName"), QStringLiteral("سارة"));
  // The count is zero, written in the default Arabic-Indic digits.
  EXPECT_EQ(ui.textOf("pendingLine"), QStringLiteral("٠ تغيير بانتظار المزامنة"));
  EXPECT_TRUE(ui.shown("changePassword"));
  EXPECT_TRUE(ui.shown("signOut"));
  EXPECT_FALSE(ui.shown("connectAccount"));
  // Follows from the empty connection list that SetUp scripts.
  EXPECT_TRUE(ui.shown("noConnections"));
}

TEST_F(SettingsScreenTest, ConfiguredServerHidesTheAddressAndGuestDataMayMove) {
  // A stored address without an account hides the address field, and one guest task is enough for
  // the import to be offered.
  ui.start([&](LocalDatabase& database) {
    await(database.setMeta("server_url", server.baseUrl()));
    await(database.mutate("guest", "task", Json::parse(R"({"id":"t1","title":"ضيف"})")));
  });
  open();
  click("connectAccount");
  ASSERT_TRUE(opened("accountDialog"));
  EXPECT_FALSE(ui.shown("accountUrl"));
  ASSERT_TRUE(ui.shown("importGuest"));
  type("accountEmail", "sara@example.org");
  type("accountPassword", "long enough password");
  click("importGuest");
  click("accountSubmit");
  ASSERT_TRUE(closed("accountDialog"));
  ASSERT_TRUE(ui.store->signedIn());
  EXPECT_EQ(ui.store->serverUrl(), server.baseUrl());
  EXPECT_EQ(ui.store->tasks().size(), 1u);  // moved along
  // Read from the database itself: the task has left the guest profile, so it was moved and not
  // copied.
  EXPECT_TRUE(await(ui.database->entities("guest", "task")).empty());
}

TEST_F(SettingsScreenTest, PasswordDialogRefusesInOrderThenChanges) {
  startSignedIn();
  open();
  click("changePassword");
  ASSERT_TRUE(opened("passwordDialog"));
  struct Case {
    QString current, next, confirmation;
    const char* error;
  };
  const QString twelve(12, QLatin1Char('n'));
  // Each row after the first passes the checks before its own and fails the next one. The first
  // breaks more than one and must report the missing current password.
  for (const auto& c : {
           Case{"", "short", "", "أدخل كلمة المرور الحالية."},
           Case{"old password!", QString(11, 'n'), QString(11, 'n'),
                "اختر كلمة مرور من 12 إلى 256 حرفًا."},
           Case{"old password!", twelve, "different", "تأكيد كلمة المرور لا يطابق الكلمة الجديدة."},
           Case{twelve, twelve, twelve, "اختر كلمة مرور مختلفة عن الحالية."},
       }) {
    SCOPED_TRACE(c.error);
    type("password-current", c.current);
    type("password-new", c.next);
    type("password-confirmation", c.confirmation);
    click("passwordSave");
    // Checked without waiting, since these refusals come from the dialog's own rules and need no
    // answer from the server.
    EXPECT_EQ(ui.textOf("passwordError"), QString::fromUtf8(c.error));
  }
  const auto sent = targets();
  // Counted before the first valid attempt, so it shows that none of the refused ones was sent.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/v1/auth/change-password"), 0);

  // The server's refusal keeps the dialog open with its message.
  answer("/v1/auth/change-password", 403, R"({"message":"كلمة المرور الحالية غير صحيحة."})");
  // These values pass the local rules, so the message that follows can only be the server's.
  type("password-current", "wrong password");
  type("password-new", twelve);
  type("password-confirmation", twelve);
  click("passwordSave");
  ASSERT_TRUE(
      ui.waitFor([&] { return ui.textOf("passwordError") == "كلمة المرور الحالية غير صحيحة."; }));
  EXPECT_TRUE(ui.find("passwordSave")->isEnabled());
  // The typed password stays, which lets the next click send the same form again without retyping.
  EXPECT_EQ(ui.textOf("password-new"), twelve);

  // Nothing but the server's answer changes between the two attempts.
  answer("/v1/auth/change-password", 200, R"({"access_token":"token-3"})");
  click("passwordSave");
  ASSERT_TRUE(closed("passwordDialog"));
  EXPECT_EQ(ui.textOf("messageText"),
            QStringLiteral("تغيّرت كلمة المرور. أعد ربط الأجهزة الأخرى وChatGPT وZel."));
  // The client must go on with the token from the answer in place of the "token-1" it started
  // with.
  EXPECT_EQ(ui.store->client()->accessToken(), QStringLiteral("token-3"));
}

TEST_F(SettingsScreenTest, UnconfirmedPasswordChangeLeadsToSignInAgain) {
  startSignedIn();
  open();
  click("changePassword");
  ASSERT_TRUE(opened("passwordDialog"));
  // Success without an access_token: the password may have changed, but there is no new session to
  // go on with.
  answer("/v1/auth/change-password", 200, "{}");
  const QString twelve(12, QLatin1Char('n'));
  type("password-current", "old password!");
  type("password-new", twelve);
  type("password-confirmation", twelve);
  click("passwordSave");
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("passwordError"); }));
  EXPECT_EQ(ui.textOf("passwordError"),
            QStringLiteral("تعذر تأكيد تغيير كلمة المرور أو حفظ جلسة الدخول. أعد تسجيل الدخول "
                           "بالكلمة الجديدة، وإن لم تُقبل فاستخدم السابقة."));
  click("passwordCancel");
  ASSERT_TRUE(closed("passwordDialog"));
  // The account is kept but now needs a sign-in, so this button is back with its other text and
  // the password change is gone.
  EXPECT_EQ(ui.textOf("connectAccount"), QStringLiteral("أعد تسجيل الدخول"));
  EXPECT_FALSE(ui.shown("changePassword"));
}

TEST_F(SettingsScreenTest, NeedingSignInOffersSignInAndSignOut) {
  // The account's rows are stored but its token isn't, which is the state after a lost session.
  startSignedIn(/*withToken=*/false);
  open();
  EXPECT_EQ(ui.textOf("accountSyncLine"), QStringLiteral("أعد تسجيل الدخول للمزامنة"));
  EXPECT_EQ(ui.textOf("connectAccount"), QStringLiteral("أعد تسجيل الدخول"));
  EXPECT_TRUE(ui.shown("signOut"));
  EXPECT_FALSE(ui.shown("changePassword"));

  // Sign-in again: the e-mail is filled in.
  click("connectAccount");
  ASSERT_TRUE(opened("accountDialog"));
  EXPECT_EQ(ui.textOf("accountEmail"), QStringLiteral("sara@example.org"));
  click("accountCancel");
  ASSERT_TRUE(closed("accountDialog"));

  // Sign-out asks first; "رجوع" keeps the account.
  click("signOut");
  ASSERT_TRUE(opened("signOutConfirm"));
  click("confirmNo");
  ASSERT_TRUE(closed("signOutConfirm"));
  // signedIn() tells that an account is active, not that it has a session: it holds here without a
  // token.
  EXPECT_TRUE(ui.store->signedIn());
  click("signOut");
  ASSERT_TRUE(opened("signOutConfirm"));
  click("confirmYes");
  ASSERT_TRUE(ui.waitFor([&] { return !ui.store->signedIn(); }));
  // The screen follows the store a little later, so the guest line is waited for separately.
  EXPECT_TRUE(ui.waitFor([&] { return ui.shown("guestLine"); }));
}

TEST_F(SettingsScreenTest, ConnectionsShowTheirStateAndActiveOnesRevoke) {
  answer("/v1/integrations", 200, R"({"connections":[
    {"id":"c1","client_name":"ChatGPT","status":"active"},
    {"id":"c 2","client_name":null,"status":"revoked"}]})");
  startSignedIn();
  await(ui.store->sync());
  open();
  // Row names count from 0, so finding connection-1 means that both rows are there. The revoke
  // button appears for the active first row and not for the revoked second.
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("connection-1"); }));
  EXPECT_TRUE(ui.shown("revoke-0"));
  EXPECT_FALSE(ui.shown("revoke-1"));
  answer("/v1/integrations/c1/revoke", 200, "{}");
  click("revoke-0");
  // Waits for exactly one request, so a click that sent the revoke twice before the check would
  // not match.
  ASSERT_TRUE(ui.waitFor([&] {
    const auto all = targets();
    return std::count(all.begin(), all.end(), "/v1/integrations/c1/revoke") == 1;
  }));

  // A refused revoke is shown on the message bar.
  answer("/v1/integrations/c1/revoke", 404, R"({"message":"هذا الاتصال غير موجود."})");
  // The scripted list still calls c1 active, so the same button can be used again.
  click("revoke-0");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("messageText") == "هذا الاتصال غير موجود."; }));

  // No answer at all (the connection closed without a byte, an answer that
  // is not HTTP): the Arabic text, not the network layer's English one.
  for (const char* raw : {"", "garbage\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    // Puts a known other message on the bar first. Without it the second round would find the text
    // left by the first and pass before its own answer came.
    answer("/v1/integrations/c1/revoke", 404, R"({"message":"هذا الاتصال غير موجود."})");
    click("revoke-0");
    ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("messageText") == "هذا الاتصال غير موجود."; }));
    {
      // Written straight into the map because answer() would wrap the text in a valid response. An
      // empty string makes the server send nothing and close. The lock ends with the block, before
      // the click, or the responder would wait for it while the test waits for the responder.
      const std::lock_guard lock(mutex);
      answers["/v1/integrations/c1/revoke"] = raw;
    }
    click("revoke-0");
    EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("messageText") == kServerUnreachable; }))
        << ui.textOf("messageText").toStdString();
  }

  // Addresses open in the browser; an opener that fails is reported.
  auto* controller =
      ui.find("settingsSection")->property("controller").value<ui::SettingsController*>();
  // value<>() gives null when the property is missing or holds another type.
  ASSERT_NE(controller, nullptr);
  // The opener keeps references to these two locals, so it must not be called after the test's
  // body ends.
  std::vector<QUrl> openedUrls;
  bool works = true;
  controller->setUrlOpener([&](const QUrl& url) {
    openedUrls.push_back(url);
    return works;
  });
  click("openConnectSteps");
  // Must stop the test on a mismatch, as the next line reads the first element.
  ASSERT_EQ(openedUrls.size(), 1u);
  EXPECT_EQ(openedUrls[0].toString().toStdString(), server.baseUrl() + "/connect");
  // The opener reads this by reference, so the next click gets a failure without installing
  // another opener.
  works = false;
  click("openPlugins");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("messageText") == "تعذر فتح الرابط."; }));
}

TEST_F(SettingsScreenTest, ComputerCardFollowsTheHost) {
  // Stands for the host's own setting. Both handlers capture it by reference: one reports it, the
  // other changes it, and the test also sets it directly to play a change made elsewhere.
  bool startOnLogin = false;
  ui.host.answer("getCapabilities", [&](const Value&) {
    return channel::MethodResult(
        channel::Success{Value(Map{{"tray", true}, {"startOnLogin", startOnLogin}})});
  });
  ui.host.answer("configureLifecycle", [&](const Value& arguments) {
    startOnLogin = *arguments.as<Map>()->at("startOnLogin").as<bool>();
    return channel::MethodResult(channel::Success{Value()});
  });
  ui.start();
  open();
  // The profile is a guest here too. What brings the card is the host's answer to getCapabilities,
  // which the guest test above doesn't script.
  ASSERT_TRUE(ui.shown("computerCard"));
#ifdef Q_OS_WIN
  EXPECT_EQ(ui.textOf("startOnLoginLabel"), QStringLiteral("التشغيل عند الدخول إلى Windows"));
#else
  // The tray's words; no other system's name.
  EXPECT_EQ(ui.textOf("startOnLoginLabel"), QStringLiteral("تشغيل تلقائي عند تسجيل الدخول"));
#endif
  EXPECT_FALSE(ui.find("startOnLogin")->property("checked").toBool());

  // Switched on from the tray's menu while the window was in the
  // background: the return to the foreground shows it.
  startOnLogin = true;
  // Drops the calls recorded so far, so that the checks below count just what the resume causes.
  ui.host.clear();
  // The state changes are emitted by hand because nothing moves an offscreen window to the
  // background. Inactive goes first so that Active is a return.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("startOnLogin")->property("checked").toBool(); }));
  // The other resume steps that ask the host ran as well.
  for (const char* method : {"getNotificationInbox", "getCapabilities", "getPendingAction"}) {
    EXPECT_TRUE(ui.waitFor([&] { return !ui.host.callsOf(method).empty(); })) << method;
  }
  // The same in the other direction, so a switch that could merely turn on would fail.
  startOnLogin = false;
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(ui.waitFor([&] { return !ui.find("startOnLogin")->property("checked").toBool(); }));
  // Showing the host's state must not write it back: the switch moved twice and no configuration
  // call was made.
  EXPECT_TRUE(ui.host.callsOf("configureLifecycle").empty());

  click("startOnLogin");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("startOnLogin")->property("checked").toBool(); }));
  // One click gives one call, carrying the new value and not the old one.
  EXPECT_EQ(ui.host.callsOf("configureLifecycle").size(), 1u);
  EXPECT_EQ(ui.host.callsOf("configureLifecycle")[0].arguments, Value(Map{{"startOnLogin", true}}));

  // A refusal is shown and the switch keeps the host's state.
  ui.host.failWith("configureLifecycle", "platform_error", "تعذر تغيير التشغيل التلقائي.");
  click("startOnLogin");
  ASSERT_TRUE(
      ui.waitFor([&] { return ui.textOf("messageText") == "تعذر تغيير التشغيل التلقائي."; }));
  // The failing answer leaves the host's setting on, so the switch must not stay in the off
  // position the click asked for.
  EXPECT_TRUE(ui.find("startOnLogin")->property("checked").toBool());

  // The alarm permission button asks both, in order, then re-reads.
  ui.host.clear();
  click("alarmPermissions");
  // The re-read comes after both requests, so once it is recorded the first two calls are
  // complete.
  ASSERT_TRUE(ui.waitFor([&] { return !ui.host.callsOf("getCapabilities").empty(); }));
  std::vector<std::string> methods = ui.host.methods();
  // Keeps the first two calls and ignores what follows. With fewer than two, resize pads with
  // empty strings and the comparison fails cleanly.
  methods.resize(2);
  EXPECT_EQ(methods, (std::vector<std::string>{"requestNotifications", "requestExactAlarm"}));
}

TEST_F(SettingsScreenTest, ConflictReviewSettlesEachConflict) {
  // Builds a conflict as a real one would arise: a local edit queues a command, then that command
  // is recorded as refused with the server's message and its current copy.
  auto refused = [](LocalDatabase& database, const std::string& profile, const char* id,
                    const char* message, const char* current) {
    Json envelope = Json::parse(R"({"schema_version":1,"operation":"update_task","args":{}})");
    // Made from the entity's id, so that the two commands don't share an id.
    envelope["command_id"] = std::string("cmd-") + id;
    await(database.mutate(profile, "task",
                          Json::parse(std::string(R"({"id":")") + id + R"(","title":"محلي"})"),
                          envelope));
    // The last pending command is the one queued just above.
    const auto pending = await(database.pending(profile));
    await(database.recordConflict(profile, pending.back(), message, Json::parse(current)));
  };
  // The order of the calls sets the rows: t1 is row 0 with a server copy, t2 is row 1 with an
  // empty one.
  startSignedIn(true, [&](LocalDatabase& database, const std::string& profile) {
    refused(database, profile, "t1", "تغيرت المهمة على الخادم.",
            R"({"id":"t1","title":"من الخادم","revision":3})");
    refused(database, profile, "t2", "رُفض الأمر.", "{}");
  });
  open();
  ASSERT_TRUE(ui.shown("conflictCard"));
  EXPECT_EQ(ui.textOf("accountSyncLine"), QStringLiteral("تغييرات تحتاج مراجعتك"));
  EXPECT_TRUE(ui.shown("useServer-0"));
  EXPECT_EQ(ui.textOf("retry-0"), QStringLiteral("طبّق تغييري على النسخة الجديدة"));
  // Its remote object is empty, so there is no server copy to take and the retry has its plain
  // text.
  EXPECT_FALSE(ui.shown("useServer-1"));
  EXPECT_EQ(ui.textOf("retry-1"), QStringLiteral("إعادة المحاولة"));

  click("useServer-0");
  // With t1 settled, t2 moves up to row 0; the next click on retry-0 is therefore for t2.
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->conflictList().size() == 1; }));
  // Taking the server's version settles the conflict without removing the task.
  EXPECT_EQ(ui.store->tasks().size(), 2u);
  click("retry-0");
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->conflictList().empty(); }));
  EXPECT_TRUE(ui.waitFor([&] { return !ui.shown("conflictCard"); }));
}

// ---- Time and date ----

class TimeSettingsTest : public SettingsScreenTest {
 protected:
  // A reference into the live store, so a test that compares across steps must copy it first, as
  // beforeTyping does.
  const TimePreferences& stored() const { return ui.store->timePreferences(); }
  // What the database holds for a profile, as a later start reads it.
  std::optional<TimePreferences> storedFor(const std::string& profile) {
    // No row gives nullopt, which keeps "nothing stored" apart from stored defaults.
    const auto text = await(ui.database->getMeta(timePreferencesKey(profile)));
    if (!text) return std::nullopt;
    return TimePreferences::fromText(*text);
  }
  void setField(const char* name, const QString& text) {
    QQuickItem* item = ui.find(QString::fromLatin1(name));
    ASSERT_NE(item, nullptr) << name;
    item->setProperty("text", text);
  }
  // Picks an entry of a combo box as a user would, by its value.
  void activate(const char* box, const QString& value) {
    QQuickItem* item = ui.find(QString::fromLatin1(box));
    ASSERT_NE(item, nullptr) << box;
    int index = -1;
    // Searches by the entry's value and not by its visible text; -1 means that the box has no such
    // entry.
    QMetaObject::invokeMethod(item, "indexOfValue", Q_RETURN_ARG(int, index),
                              Q_ARG(QVariant, value));
    ASSERT_GE(index, 0) << value.toStdString();
    item->setProperty("currentIndex", index);
    // Setting currentIndex from code doesn't emit activated, which a user's choice does, so the
    // signal is sent by hand for the handlers that store the choice.
    QMetaObject::invokeMethod(item, "activated", Q_ARG(int, index));
  }
};

TEST_F(TimeSettingsTest, EachSettingChangesWhatIsShownAndSurvivesARestart) {
  ui.host.answerWith("getCapabilities", Map{{"timeZoneId", "Asia/Riyadh"}});
  ui.start();
  open();
  // Today's date as the lists show it, in the default style.
  const QString before = ui.textOf("datePreview");
  // Looks for the last digit of the day in Arabic-Indic form. On the 17th, 17 % 10 is 7 and 0x0660
  // + 7 is U+0667, "٧".
  EXPECT_TRUE(before.contains(QChar(0x0660 + QDate::currentDate().day() % 10)))
      << before.toStdString();
  EXPECT_FALSE(before.contains(QStringLiteral("هـ")));
  EXPECT_FALSE(ui.shown("prayerPlace"));

  click("digits-latn");
  ASSERT_TRUE(ui.waitFor([&] { return stored().digits == timelang::DigitSet::Western; }));
  EXPECT_TRUE(ui.waitFor([&] {
    // QString::number writes 0 to 9, so the year is found just when the preview has changed its
    // digits.
    return ui.textOf("datePreview").contains(QString::number(QDate::currentDate().year()));
  }));
  click("hijri-first");
  ASSERT_TRUE(ui.waitFor([&] { return stored().hijri == HijriDisplay::HijriFirst; }));
  EXPECT_TRUE(ui.waitFor([&] {
    const QString preview = ui.textOf("datePreview");
    // The Hijri date first, in Western digits.
    return preview.indexOf(QStringLiteral("هـ")) < preview.indexOf(QStringLiteral(" · ")) &&
           preview.contains(QStringLiteral(" · "));
  })) << ui.textOf("datePreview").toStdString();

  // Prayer times start at the city of the app's time zone.
  click("prayerSwitch");
  ASSERT_TRUE(ui.waitFor([&] { return stored().prayer.has_value(); }));
  // A city is stored by its time zone id, while the place line shows its Arabic name.
  EXPECT_EQ(stored().prayer->city, "Asia/Riyadh");
  EXPECT_NEAR(stored().prayer->place.latitude, 24.63, 0.01);
  EXPECT_TRUE(
      ui.waitFor([&] { return ui.textOf("placeLine") == QStringLiteral("المكان: الرياض"); }));
  EXPECT_TRUE(ui.shown("prayerPlace"));
  activate("methodBox", QStringLiteral("egyptian"));
  ASSERT_TRUE(
      ui.waitFor([&] { return stored().prayer->method == timelang::PrayerMethod::Egyptian; }));
  click("asrHanafi");
  ASSERT_TRUE(ui.waitFor([&] { return stored().prayer->asr == timelang::AsrSchool::Hanafi; }));
  // Comes after the method and school were changed from their defaults, or the checks that they
  // are kept would prove nothing.
  activate("cityBox", QStringLiteral("Africa/Cairo"));
  ASSERT_TRUE(ui.waitFor([&] { return stored().prayer->city == "Africa/Cairo"; }));
  // The method and school stay with a new city.
  EXPECT_EQ(stored().prayer->method, timelang::PrayerMethod::Egyptian);
  EXPECT_EQ(stored().prayer->asr, timelang::AsrSchool::Hanafi);

  // Typed coordinates: a bad field is refused with nothing stored.
  const TimePreferences beforeTyping = stored();
  // The last field is the word that the refusal must contain, so that the message points at the
  // wrong field.
  struct Typed {
    const char* latitude;
    const char* longitude;
    const char* elevation;
    const char* refusalMentions;
  };
  // One bad field per row: a latitude that isn't a number, a longitude of 200, which is beyond
  // 180, and an elevation in words. The empty elevations aren't what is refused, and the second
  // row's latitude uses Arabic digits and decimal sign.
  const Typed refused[] = {{"abc", "39.8", "", "العرض"},
                           {"٢١٫٤", "٢٠٠", "", "الطول"},
                           {"21.4", "39.8", "عالٍ", "الارتفاع"}};
  for (const Typed& t : refused) {
    setField("latitudeField", QString::fromUtf8(t.latitude));
    setField("longitudeField", QString::fromUtf8(t.longitude));
    setField("elevationField", QString::fromUtf8(t.elevation));
    click("useCoordinates");
    EXPECT_TRUE(ui.waitFor([&] {
      return ui.shown("placeRefusal") &&
             ui.textOf("placeRefusal").contains(QString::fromUtf8(t.refusalMentions));
    })) << t.latitude;
    // Compares the whole settings, so a good field typed beside a bad one must not be stored
    // either.
    EXPECT_EQ(stored(), beforeTyping);
  }
  setField("latitudeField", QStringLiteral("٢١٫٤٢٢٥"));
  setField("longitudeField", QStringLiteral("٣٩٫٨٢٦٢"));
  setField("elevationField", QStringLiteral("٢٧٧"));
  click("useCoordinates");
  // An empty city marks a place given by coordinates. The wait is needed because the previous
  // place was still Cairo.
  ASSERT_TRUE(ui.waitFor([&] { return stored().prayer->city.empty(); }));
  EXPECT_TRUE(ui.waitFor([&] { return !ui.shown("placeRefusal"); }));
  EXPECT_DOUBLE_EQ(stored().prayer->place.latitude, 21.4225);
  EXPECT_DOUBLE_EQ(stored().prayer->place.longitude, 39.8262);
  EXPECT_EQ(stored().prayer->place.elevation, 277.0);
  // Shown back in the chosen (Western) digits.
  EXPECT_TRUE(ui.waitFor([&] {
    return ui.textOf("placeLine") == QStringLiteral("المكان: 21.4225، 39.8262");
  })) << ui.textOf("placeLine").toStdString();

  // What the database holds is what a restarted store reads.
  const TimePreferences chosen = stored();
  // Nothing signed in here, so the settings belong to the guest profile.
  EXPECT_EQ(storedFor("guest"), chosen);
  // A second store over the same database, made while the first is still running. It shares the
  // harness's services but no settings in memory, so what it shows must come from the stored text.
  StoreServices services{ui.bridge, ui.secureStore, [] { return Instant{}; }, ui.timers};
  auto restarted = std::make_unique<AppStore>(*ui.database, std::move(services));
  await(restarted->initialize(/*background=*/true));
  EXPECT_EQ(restarted->timePreferences(), chosen);
  // Ended here because it uses the harness's database and services.
  testing::disposeStore(restarted);

  // Off again: the place is forgotten, the other settings stay.
  click("prayerSwitch");
  ASSERT_TRUE(ui.waitFor([&] { return !stored().prayer.has_value(); }));
  // Switching prayer times off clears one optional part; the digits chosen much earlier must
  // outlast it.
  EXPECT_EQ(stored().digits, timelang::DigitSet::Western);
  EXPECT_FALSE(ui.shown("prayerPlace"));
}

TEST_F(TimeSettingsTest, AZoneWithoutACityAsksForThePlace) {
  // UTC belongs to no city, so the switch has no place to start from, unlike Asia/Riyadh in the
  // test above.
  ui.host.answerWith("getCapabilities", Map{{"timeZoneId", "UTC"}});
  ui.start();
  open();
  click("prayerSwitch");
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("placeRefusal"); }));
  EXPECT_EQ(ui.textOf("placeRefusal"), QStringLiteral("اختر مدينتك أو اكتب إحداثيات مكانك."));
  EXPECT_TRUE(ui.shown("prayerPlace"));
  // The place fields are open but nothing is stored yet: prayer times without a place aren't
  // saved.
  EXPECT_FALSE(stored().prayer.has_value());
  // Choosing a city completes what the switch began, with no second click on it.
  activate("cityBox", QStringLiteral("Asia/Aden"));
  ASSERT_TRUE(ui.waitFor([&] { return stored().prayer.has_value(); }));
  EXPECT_EQ(stored().prayer->city, "Asia/Aden");
  EXPECT_TRUE(ui.waitFor([&] { return !ui.shown("placeRefusal"); }));
  EXPECT_EQ(ui.textOf("placeLine"), QStringLiteral("المكان: عدن"));
}

TEST_F(TimeSettingsTest, EachProfileKeepsItsOwnSettings) {
  // Writes the guest's choices before the store starts, and gives them values that differ from the
  // defaults so that a leak into the account would show.
  startSignedIn(true, [](LocalDatabase& database, const std::string&) {
    await(database.setMeta(timePreferencesKey("guest"), R"({"digits":"latn","hijri":"beside"})"));
  });
  open();
  const std::string account = ui.store->activeProfile();
  // If the guest were active, the checks below would compare one profile with itself.
  ASSERT_NE(account, "guest");
  // The account starts from the defaults, not from the guest's choices.
  EXPECT_EQ(stored(), TimePreferences());
  // U+0660 is the Arabic-Indic zero: the pending count is 0 in the default digits.
  EXPECT_TRUE(ui.textOf("pendingLine").startsWith(QChar(0x0660)));
  click("hijri-first");
  // Waits for one change to reach the store before making the next.
  ASSERT_TRUE(ui.waitFor([&] { return stored().hijri == HijriDisplay::HijriFirst; }));
  click("digits-latn");
  ASSERT_TRUE(ui.waitFor([&] { return stored().digits == timelang::DigitSet::Western; }));
  // Counts on the settings follow too.
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("pendingLine").startsWith(u'0'); }))
      << ui.textOf("pendingLine").toStdString();
  // Read from the account's own database row and not from the running store.
  EXPECT_EQ(storedFor(account)->hijri, HijriDisplay::HijriFirst);
  const auto guest = storedFor("guest");
  ASSERT_TRUE(guest);
  // The guest still has "beside" although the account went to Hijri first, so the account's
  // changes were not written to the guest's row.
  EXPECT_EQ(guest->hijri, HijriDisplay::Beside);
}

}  // namespace
}  // namespace korvel::app
