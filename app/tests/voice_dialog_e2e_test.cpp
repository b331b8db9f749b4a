// The voice dialog end to end: the home screen on a store signed in to a
// real korvel-server on loopback that runs the example interpreter from
// server/examples with an allowance of one draft.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "support/await_task.h"
#include "support/fake_recorder.h"
#include "support/server_process.h"
#include "support/ui_harness.h"
#include "ui/voice_dialog.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::ServerProcess;

// Used as both the allowance and the price of a draft: 2,000 − 2,000 leaves 0, so the first draft
// succeeds and the second is refused.
constexpr std::int64_t kCost = 2'000;

class VoiceDialogEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    qputenv("TMPDIR", temp.path().toUtf8());
    // Cleared so that, with TMPDIR set above, temporary files of the run do not land in the user's
    // session folder.
    qunsetenv("XDG_RUNTIME_DIR");
    server = std::make_unique<ServerProcess>(QStringList{
        QStringLiteral("--voice-interpreter"), QStringLiteral(KORVEL_EXAMPLE_INTERPRETER),
        QStringLiteral("--voice-allowance-microusd"), QString::number(kCost),
        QStringLiteral("--voice-cost-microusd"), QString::number(kCost)});
    // The account is registered over the API and its token planted below, so the test begins
    // signed in without going through the sign-in screen.
    ApiClient anonymous(server->url());
    Json body = Json::object();
    body["email"] = "voice-ui@example.org";
    body["password"] = "كلمة مرور طويلة";
    body["display_name"] = "سارة";
    body["time_zone"] = "Asia/Aden";
    const Json answer = await(anonymous.post(QStringLiteral("/v1/auth/register"), body));
    anonymous.close();
    // Derived with the store's own function from the server's address and the new user's id,
    // because the address differs from run to run.
    const std::string profile =
        AppStore::accountProfileId(server->url().toStdString(), answer["user"]["id"]);
    // The token must be in place before the UI starts, or the store would find an account without
    // a session.
    ui.secureStore.entries[QString::fromStdString("session:" + profile)] =
        QString::fromStdString(answer["access_token"].get<std::string>());
    ui.recorders = testing::FakeRecorder::factory(recorder);
    ui.start([&](LocalDatabase& database) {
      await(database.setMeta("active_profile", profile));
      await(database.setMeta("server_url", server->url().toStdString()));
      await(database.setMeta("account:" + profile, answer["user"].dump()));
    });
    // Waiting for the entitlement and then for the end of the sync keeps the first cycle from
    // overlapping the test. A later cycle would change what the dialog offers.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.store->entitlement().empty(); }, 10000));
    ASSERT_TRUE(ui.waitFor([&] { return !ui.store->syncing(); }, 10000));
    ASSERT_TRUE(ui.store->canUseCloudVoice());
    ui.show(1280, 800);
  }

  void TearDown() override {
    // Operations still running refer to the store and the server, so the test waits for them
    // before the members are destroyed.
    EXPECT_TRUE(ui.waitFor([&] { return ui.store->runningOperations() == 0; }, 10000));
  }

  void click(const char* name) {
    QQuickItem* item = ui.find(QString::fromLatin1(name));
    // A fatal failure leaves this helper but not the calling test, which goes on to its next
    // check.
    ASSERT_NE(item, nullptr) << name;
    ui.click(item);
  }
  bool popupShown(const char* name) {
    QObject* object = ui.findObject(QString::fromLatin1(name));
    // An object that does not exist counts as not shown, so a closed popup may be either hidden or
    // destroyed.
    return object && object->property("visible").toBool();
  }
  std::int64_t remaining() {
    // The store's entitlement is the copy from its last cycle, so a sync has to run before the
    // amount is read. The fallback of -1 keeps an absent amount apart from a spent one.
    await(ui.store->sync());
    return asInt(field(ui.store->entitlement(), "remaining_microusd"), -1);
  }

  QTemporaryDir temp;
  std::unique_ptr<ServerProcess> server;
  std::shared_ptr<testing::FakeRecorder::State> recorder =
      std::make_shared<testing::FakeRecorder::State>();
  // Declared last, so the UI and its store are destroyed while the server process still exists.
  testing::UiHarness ui;
};

TEST_F(VoiceDialogEndToEndTest, TypedTextBecomesATaskThenTheSpentAllowanceIsRefused) {
  // The example answers a task due tomorrow at 09:00 UTC.
  const QDateTime tomorrow(QDateTime::currentDateTimeUtc().date().addDays(1), QTime(9, 0), Qt::UTC);

  click("add-voice");
  ASSERT_TRUE(ui.waitFor([&] { return popupShown("voiceDialog"); }));
  ui.find(QStringLiteral("voiceText"))->setProperty("text", QStringLiteral("راجع الفاتورة غدًا"));
  click("voiceConsent");
  click("voiceInterpret");
  // If no composer opens, the dialog's own message is printed as the likely reason.
  ASSERT_TRUE(ui.waitFor([&] { return popupShown("taskComposer"); }, 10000))
      << ui.textOf("voiceMessage").toStdString();
  EXPECT_EQ(ui.textOf("composerName"), QStringLiteral("مهمة من النص"));
  click("composerSave");
  // Saving in the composer also closes the voice dialog beneath it.
  ASSERT_TRUE(ui.waitFor([&] { return !popupShown("voiceDialog"); }));
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(ui.store->tasks()[0].title, "مهمة من النص");
  ASSERT_TRUE(ui.store->tasks()[0].dueAt.has_value());
  EXPECT_EQ(formatTime(*ui.store->tasks()[0].dueAt),
            tomorrow.toString(Qt::ISODateWithMs).toStdString());

  // The store has not heard yet that the allowance is spent: the server
  // refuses, the dialog says so and stays open.
  click("add-voice");
  ASSERT_TRUE(ui.waitFor([&] { return popupShown("voiceDialog"); }));
  // The button is still there because the store holds the entitlement from before the first draft.
  ASSERT_TRUE(ui.shown("voiceInterpret"));
  ui.find(QStringLiteral("voiceText"))->setProperty("text", QStringLiteral("مرة أخرى"));
  click("voiceConsent");
  click("voiceInterpret");
  // The wording is the same whether the server refuses, as here, or the store does, as at the end
  // of the test.
  const QString refusal = QStringLiteral("الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("voiceMessage") == refusal; }, 10000));
  EXPECT_TRUE(popupShown("voiceDialog"));
  EXPECT_FALSE(popupShown("taskComposer"));

  // Once it has heard, cloud voice leaves the dialog; a dialog that still
  // asks (the consent given, the text typed) gets the store's refusal.
  EXPECT_EQ(remaining(), 0);
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("voiceCloudHint"); }));
  EXPECT_FALSE(ui.shown("voiceInterpret"));
  EXPECT_FALSE(ui.shown("voiceRecord"));
  click("voiceCancel");
  ASSERT_TRUE(ui.waitFor([&] { return !popupShown("voiceDialog"); }));
  click("add-voice");
  ASSERT_TRUE(ui.waitFor([&] { return popupShown("voiceDialog"); }));
  // The buttons are hidden by now, so the controller is driven directly, as by a dialog that was
  // already asking.
  auto* voice =
      qobject_cast<ui::VoiceController*>(ui.findObject(QStringLiteral("voiceController")));
  ASSERT_NE(voice, nullptr);
  // The reopened dialog starts without the old message. Otherwise the wait below could match the
  // earlier refusal.
  EXPECT_FALSE(ui.shown("voiceMessage"));
  voice->setText(QStringLiteral("ثالثة"));
  voice->setConsent(true);
  voice->interpret();
  ASSERT_TRUE(ui.waitFor([&] { return !voice->busy() && ui.textOf("voiceMessage") == refusal; }));
  EXPECT_EQ(remaining(), 0);
  // Still the task of the first draft: neither refused attempt created another.
  EXPECT_EQ(ui.store->tasks().size(), 1u);
  click("voiceCancel");
  ASSERT_TRUE(ui.waitFor([&] { return !popupShown("voiceDialog"); }));
}

}  // namespace
}  // namespace korvel::app
