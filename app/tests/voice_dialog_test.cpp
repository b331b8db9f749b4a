// The voice dialog offscreen on a real store: a scripted loopback server for
// the account and the interpretation service, a fake recorder that writes a
// small file, and hand-driven timers for the recording's tick.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>
#include <mutex>

#include "scripted_server.h"
#include "support/await_task.h"
#include "support/fake_recorder.h"
#include "support/ui_harness.h"
#include "time_preferences.h"
#include "ui/voice_dialog.h"

namespace korvel::app {
namespace {

using channel::Map;
using channel::Value;
using testing::await;
using testing::FakeRecorder;

// The id has to be the "u1" that startCloud passes to accountProfileId, since the profile id is
// built from it.
constexpr const char* kUser =
    R"({"id":"u1","email":"sara@example.org","display_name":"سارة","time_zone":"Asia/Aden"})";
constexpr const char* kCloudVoice =
    R"({"voice_enabled":true,"configured":true,"remaining_microusd":5000})";

class VoiceDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    // Recordings go to "korvel_voice-<uid>" under this test's own temporary folder.
    qputenv("TMPDIR", temp.path().toUtf8());
    // Cleared so that the folder under TMPDIR is the one used, whatever session the tests run in.
    qunsetenv("XDG_RUNTIME_DIR");
    answer("/v1/devices/register", 200, "{}");
    // Answers are looked up by the full target, query included. The cursor stays 0, so later
    // cycles ask for this same target again.
    answer("/v1/sync?cursor=0", 200, R"({"changes":[],"next_cursor":0,"has_more":false})");
    answer("/v1/me/ai-entitlement", 200, kCloudVoice);
    answer("/v1/integrations", 200, R"({"connections":[]})");
    answer("/v1/ai/voice-drafts", 200, "{}");
    server.respond([this](const testing::RecordedRequest& request) {
      const std::lock_guard lock(mutex);
      const auto found = answers.find(request.target);
      // The delay applies to the voice call alone, which lets a test act while an interpretation
      // is pending without slowing the sync.
      const std::chrono::milliseconds wait =
          request.target == "/v1/ai/voice-drafts" ? voiceDelay : std::chrono::milliseconds(0);
      // A target without a scripted answer gets a 404, unlike the planned ones, which are set
      // before the UI starts.
      return std::vector<testing::AnswerStep>{
          {wait, found != answers.end()
                     ? found->second
                     : testing::ScriptedServer::json(404, R"({"message":"لا"})")}};
    });
    // Set before the UI starts, so the dialog's recorders come from the fake and report into the
    // shared state.
    ui.recorders = FakeRecorder::factory(recorder);
  }

  void TearDown() override {
    // A test that failed before its start has no store and so nothing to wait for.
    EXPECT_TRUE(ui.waitFor([&] { return !ui.store || ui.store->runningOperations() == 0; }));
  }

  void answer(const std::string& target, int status, const std::string& body) {
    // Tests replace answers while the server is running, and the responder looks them up under the
    // same mutex.
    const std::lock_guard lock(mutex);
    answers[target] = testing::ScriptedServer::json(status, body);
  }

  void startGuest() {
    // With no account rows written, the store starts on a guest profile and cloud voice stays
    // unavailable.
    ui.start();
    ui.show(1280, 800);
  }

  // Signed in to the scripted server with cloud voice allowed.
  void startCloud() {
    // Built from the server's address, whose port may change between runs. The token and the
    // account row below use the same id.
    const std::string profile = AppStore::accountProfileId(server.baseUrl(), "u1");
    ui.secureStore.entries[QString::fromStdString("session:" + profile)] = "token-1";
    ui.start([&](LocalDatabase& database) {
      await(database.setMeta("active_profile", profile));
      await(database.setMeta("server_url", server.baseUrl()));
      await(database.setMeta("account:" + profile, kUser));
    });
    // The store's first cycle reads the entitlement.
    ASSERT_TRUE(ui.waitFor([&] { return ui.store->canUseCloudVoice(); }, 10000));
    // The entitlement may arrive before the cycle ends, so the end is awaited too and the dialog
    // is shown on a store at rest.
    ASSERT_TRUE(ui.waitFor([&] { return !ui.store->syncing(); }));
    ui.show(1280, 800);
  }

  void openVoice() {
    click("add-voice");
    // This ends the helper alone on failure. Tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(opened("voiceDialog"));
  }
  ui::VoiceController* voice() {
    // Looked up at each call and not kept, because tests close and reopen the dialog. The cast
    // gives null if the object is absent or of another type.
    return qobject_cast<ui::VoiceController*>(ui.findObject(QStringLiteral("voiceController")));
  }

  void type(const char* field, const QString& value) {
    QQuickItem* item = ui.find(QString::fromLatin1(field));
    ASSERT_NE(item, nullptr) << field;
    // Sets the property directly, so bindings react but no key events are sent. That also works on
    // a field that lacks focus.
    item->setProperty("text", value);
  }
  void click(const char* name) {
    QQuickItem* item = ui.find(QString::fromLatin1(name));
    ASSERT_NE(item, nullptr) << name;
    ui.click(item);
  }
  // Null stands for both an absent and a hidden popup, so closed() succeeds whichever way a popup
  // goes away.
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
  // Lists files and not subfolders, by bare name. A folder that does not exist yet gives an empty
  // list.
  QStringList recordings() { return QDir(recordingFolder()).entryList(QDir::Files); }
  std::vector<testing::RecordedRequest> voiceRequests() {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : server.requests()) {
      if (request.target == "/v1/ai/voice-drafts") found.push_back(request);
    }
    return found;
  }
  // The same button starts and stops. From 30 seconds on the recording has already stopped by
  // itself and a second click would begin a new one, hence the check before it.
  void record(int seconds) {
    click("voiceRecord");
    ASSERT_TRUE(voice()->recording());
    // The fake timers are moved forward by hand, so no real seconds pass.
    ui.timers->advance(std::chrono::seconds(seconds));
    if (voice()->recording()) click("voiceRecord");
    ASSERT_FALSE(voice()->recording());
  }

  QTemporaryDir temp;
  // The mutex, the answers and the delay come before the server, which keeps them alive for as
  // long as its responder can run.
  std::mutex mutex;
  std::map<std::string, std::string> answers;
  std::chrono::milliseconds voiceDelay{0};
  testing::ScriptedServer server;
  std::shared_ptr<FakeRecorder::State> recorder = std::make_shared<FakeRecorder::State>();
  // Last in the list and so destroyed first, while the server can still answer the store.
  testing::UiHarness ui;
};

TEST_F(VoiceDialogTest, WithoutCloudVoiceTypedTextGoesToTheTaskComposer) {
  startGuest();
  ASSERT_NO_FATAL_FAILURE(openVoice());
  EXPECT_EQ(ui.textOf("voiceTitle"), QStringLiteral("أضف بصوتك"));
  EXPECT_EQ(ui.textOf("voiceIntro"), QStringLiteral("قل المهمة، ثم راجع الاسم والوقت قبل الحفظ."));
  // The host reports no dictation: the hint stands in its place.
  EXPECT_FALSE(ui.shown("voiceDictate"));
  EXPECT_EQ(ui.textOf("voiceDictationHint"),
            QStringLiteral("يمكنك استخدام إملاء لوحة المفاتيح أو كتابة كلامك."));
  // The controls of cloud voice are hidden for a guest, not merely disabled. The hint checked
  // below takes their place.
  for (const char* absent : {"voiceRecord", "voiceConsentRow", "voiceInterpret"}) {
    EXPECT_FALSE(ui.shown(absent)) << absent;
  }
  EXPECT_EQ(
      ui.textOf("voiceCloudHint"),
      QStringLiteral(
          "الفهم السحابي يحتاج حسابًا وتمكينًا من مسؤول الخدمة. الإملاء والكتابة متاحان دون ذلك."));

  EXPECT_FALSE(ui.enabled("voiceReview"));
  // Blank text counts as none: three spaces leave the review disabled just as an empty field does.
  type("voiceText", "   ");
  EXPECT_FALSE(ui.enabled("voiceReview"));
  type("voiceText", "  راجع الفاتورة  ");
  ASSERT_TRUE(ui.enabled("voiceReview"));

  // Cancelling the composer leaves the dialog open with its text.
  click("voiceReview");
  ASSERT_TRUE(opened("taskComposer"));
  // The composer gets the text without its outer spaces, while the dialog's field keeps them, as
  // checked after the cancel.
  EXPECT_EQ(ui.textOf("composerName"), QStringLiteral("راجع الفاتورة"));
  click("composerLater");
  ASSERT_TRUE(closed("taskComposer"));
  EXPECT_TRUE(popup("voiceDialog"));
  EXPECT_EQ(ui.textOf("voiceText"), QStringLiteral("  راجع الفاتورة  "));

  // Saving closes both; nothing was sent anywhere.
  click("voiceReview");
  ASSERT_TRUE(opened("taskComposer"));
  click("composerSave");
  ASSERT_TRUE(closed("voiceDialog"));
  // One task in spite of two reviews, since the first was left without saving.
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(ui.store->tasks()[0].title, "راجع الفاتورة");
  EXPECT_TRUE(voiceRequests().empty());
  // Each recorder that was created has been given back by the time the dialog is closed, though
  // none was used here.
  EXPECT_EQ(recorder->created, recorder->released);
}

TEST_F(VoiceDialogTest, DictationFillsTheFieldOrExplains) {
  // Scripted before the start so that the UI's question about capabilities finds it. It decides
  // between the button and the hint.
  ui.host.answerWith("getCapabilities", Map{{"speechRecognition", Value(true)}});
  startGuest();
  ASSERT_NO_FATAL_FAILURE(openVoice());
  ASSERT_TRUE(ui.shown("voiceDictate"));
  EXPECT_FALSE(ui.shown("voiceDictationHint"));

  ui.host.answerWith("startSpeechRecognition", Map{{"text", Value("اشتر الخبز")}});
  click("voiceDictate");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("voiceText") == "اشتر الخبز"; }));
  EXPECT_FALSE(voice()->busy());
  const auto calls = ui.host.callsOf("startSpeechRecognition");
  ASSERT_EQ(calls.size(), 1u);
  // The host is asked for Arabic and for recognition on the device where it can do that.
  EXPECT_EQ(calls[0].arguments,
            (Value(Map{{"language", Value("ar")}, {"preferOffline", Value(true)}})));

  struct Case {
    std::function<void()> host;
    const char* message;
  };
  // Silence and failure get different texts. A blank result counts as nothing heard, and the
  // host's own "no" is replaced by advice about the microphone permission.
  const Case cases[] = {
      {[&] { ui.host.answerWith("startSpeechRecognition", Value("  ")); },
       "لم يتوفر إملاء على هذا الجهاز أو لم يُلتقط كلام. يمكنك الكتابة هنا."},
      {[&] { ui.host.failWith("startSpeechRecognition", "unsupported", "no"); },
       "تعذر بدء الإملاء. راجع إذن الميكروفون أو اكتب المهمة."},
  };
  for (const Case& c : cases) {
    c.host();
    click("voiceDictate");
    ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("voiceMessage") == c.message; })) << c.message;
    // An attempt without a result must not erase what was dictated before.
    EXPECT_EQ(ui.textOf("voiceText"), QStringLiteral("اشتر الخبز"));
    EXPECT_FALSE(voice()->busy());
  }
}

TEST_F(VoiceDialogTest, RecordingCountsToTwentyNineThenStopsByItself) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  ASSERT_NO_FATAL_FAILURE(openVoice());
  EXPECT_FALSE(ui.shown("voiceCloudHint"));
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("تسجيل لفهمه سحابيًا"));
  EXPECT_FALSE(ui.shown("voiceRecordingReady"));

  click("voiceRecord");
  ASSERT_TRUE(voice()->recording());
  // The count begins at zero and uses Arabic digits unless the setting says otherwise.
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("إيقاف التسجيل • ٠ / ٣٠ ثانية"));
  // Text, consent and review are locked while recording, so what the recording would be sent with
  // cannot change under it.
  EXPECT_FALSE(ui.enabled("voiceText"));
  EXPECT_FALSE(ui.enabled("voiceConsent"));
  EXPECT_FALSE(ui.enabled("voiceReview"));
  ASSERT_EQ(recorder->paths.size(), 1);
  const QString path = recorder->paths[0];
  EXPECT_EQ(QFileInfo(path).dir().absolutePath(), QDir(recordingFolder()).absolutePath());
  // Text that is not a UUID would parse to a null one, so this confirms that the file has a
  // generated name.
  EXPECT_FALSE(QUuid::fromString(QFileInfo(path).completeBaseName()).isNull());
  EXPECT_TRUE(path.endsWith(QStringLiteral(".wav")));

  // One second short of the limit: the label shows 29 and recording goes on. The next tick brings
  // 30 and ends it.
  ui.timers->advance(std::chrono::seconds(29));
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("إيقاف التسجيل • ٢٩ / ٣٠ ثانية"));
  EXPECT_TRUE(voice()->recording());
  ui.timers->advance(std::chrono::seconds(1));
  EXPECT_FALSE(voice()->recording());
  EXPECT_EQ(voice()->elapsedSeconds(), 30);
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("إعادة التسجيل"));
  EXPECT_EQ(ui.textOf("voiceRecordingReady"),
            QStringLiteral("التسجيل جاهز. لن يُرسل حتى تختار الفهم السحابي."));
  // Stopping by itself keeps the file, because it is still needed for the interpretation.
  EXPECT_TRUE(QFile::exists(path));
  // The tick ends with the recording.
  ui.timers->advance(std::chrono::seconds(5));
  // A tick that was still running would have taken the count to 35.
  EXPECT_EQ(voice()->elapsedSeconds(), 30);

  // Interpretation waits for the consent; a recording is enough without text.
  EXPECT_FALSE(ui.enabled("voiceInterpret"));
  // The recording alone is not enough: sending it to the service needs the consent as well.
  click("voiceConsent");
  EXPECT_TRUE(ui.enabled("voiceInterpret"));
  EXPECT_EQ(ui.textOf("voiceInterpret"), QStringLiteral("فهم الاسم والوقت"));
}

TEST_F(VoiceDialogTest, RecordingSecondsFollowTheDigitsSetting) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  TimePreferences western;
  western.digits = timelang::DigitSet::Western;
  // Saved before the dialog opens, so the first label is already written in the chosen digits.
  await(ui.store->setTimePreferences(western));
  ASSERT_NO_FATAL_FAILURE(openVoice());
  click("voiceRecord");
  ASSERT_TRUE(voice()->recording());
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("إيقاف التسجيل • 0 / 30 ثانية"));
  ui.timers->advance(std::chrono::seconds(12));
  EXPECT_EQ(ui.textOf("voiceRecord"), QStringLiteral("إيقاف التسجيل • 12 / 30 ثانية"));
  // A click ends the recording at 12 seconds, well before the limit.
  click("voiceRecord");
  EXPECT_FALSE(voice()->recording());
}

TEST_F(VoiceDialogTest, RecordingStartsOnlyWithTheInputAndSweepsOldFiles) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  QDir().mkpath(recordingFolder());
  const QString old = QDir(recordingFolder()).filePath(QStringLiteral("old.wav"));
  const QString fresh = QDir(recordingFolder()).filePath(QStringLiteral("fresh.wav"));
  // The ages lie on either side of a day: 25 × 3600 = 90,000 seconds is swept and 23 × 3600 =
  // 82,800 seconds is kept.
  for (const auto& [path, age] : {std::pair{old, 25 * 3600}, std::pair{fresh, 23 * 3600}}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    // Written out first, or the close would stamp the file anew.
    ASSERT_TRUE(file.flush());
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-age),
                                 QFileDevice::FileModificationTime));
  }
  // A folder among the recordings, to show that the sweep removes files and leaves folders alone.
  QDir().mkpath(QDir(recordingFolder()).filePath(QStringLiteral("kept-folder")));
  ASSERT_NO_FATAL_FAILURE(openVoice());

  // Permission is checked before anything else happens, so a refusal leaves even the expired file
  // in place.
  recorder->permission = false;
  click("voiceRecord");
  EXPECT_FALSE(voice()->recording());
  EXPECT_EQ(ui.textOf("voiceMessage"), QStringLiteral("يلزم إذن الميكروفون للتسجيل."));
  EXPECT_TRUE(QFile::exists(old));  // nothing started, nothing swept

  recorder->permission = true;
  // The sweep comes with the start of a recording, not with the opening of the dialog. A
  // successful start also clears the earlier message.
  click("voiceRecord");
  ASSERT_TRUE(voice()->recording());
  EXPECT_FALSE(ui.shown("voiceMessage"));
  EXPECT_FALSE(QFile::exists(old));
  EXPECT_TRUE(QFile::exists(fresh));
  EXPECT_TRUE(QDir(recordingFolder()).exists(QStringLiteral("kept-folder")));

  // A stop that fails says so; the file stays the current recording.
  recorder->stopFails = true;
  // The recording state ends even if the recorder reports an error, so the dialog does not stay
  // locked.
  click("voiceRecord");
  EXPECT_FALSE(voice()->recording());
  EXPECT_EQ(ui.textOf("voiceMessage"), QStringLiteral("تعذر إنهاء التسجيل. أعد المحاولة."));
  EXPECT_TRUE(QFile::exists(recorder->paths.last()));
}

TEST_F(VoiceDialogTest, NoRecordingOutlivesAnAttemptOrTheDialog) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  // An answer that asks a question keeps the dialog open and opens no composer, so all four passes
  // can end with the cancel button.
  answer("/v1/ai/voice-drafts", 200,
         R"({"draft":{"title":"ملف","needs_clarification":true,"question":"متى؟"}})");
  const std::string names[] = {"interpret", "re-record", "cancel", "cancel while recording"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(openVoice());
    if (name == "interpret") {
      ASSERT_NO_FATAL_FAILURE(record(3));
      click("voiceConsent");
      click("voiceInterpret");
      ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("voiceMessage") == "متى؟"; }));
      // The file goes once the attempt is over, even though the answer was a question and not a
      // finished draft.
      EXPECT_TRUE(recordings().isEmpty());
      EXPECT_FALSE(voice()->hasRecording());
      // Exactly one, because this is the first pass and the others send nothing.
      ASSERT_EQ(voiceRequests().size(), 1u);
      EXPECT_NE(voiceRequests()[0].headers.at("content-type").find("multipart/form-data"),
                std::string::npos);
    } else if (name == "re-record") {
      ASSERT_NO_FATAL_FAILURE(record(2));
      const QString first = recorder->paths.last();
      // Recording again deletes the previous file at the start, so the folder holds the new one
      // alone.
      click("voiceRecord");
      EXPECT_FALSE(QFile::exists(first));
      EXPECT_EQ(recordings(), QStringList{QFileInfo(recorder->paths.last()).fileName()});
      click("voiceRecord");
    } else if (name == "cancel") {
      ASSERT_NO_FATAL_FAILURE(record(2));
      EXPECT_EQ(recordings().size(), 1);
    } else {
      // Left running on purpose: the cancel below has to end a live recording and remove its
      // unfinished file.
      click("voiceRecord");
      ASSERT_TRUE(voice()->recording());
      EXPECT_FALSE(ui.enabled("voiceReview"));
    }
    // The count adds up over the passes, so it is taken just before the cancel. Closing must then
    // add exactly one.
    const int released = recorder->released;
    click("voiceCancel");
    ASSERT_TRUE(closed("voiceDialog"));
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_EQ(recorder->released, released + 1);
    // A second active timer would be the recording's tick outliving its dialog.
    EXPECT_EQ(ui.timers->activeCount(), 1) << "only the store's own periodic timer runs";
  }
}

TEST_F(VoiceDialogTest, TextWinsOverARecordingAndItsDraftFillsTheComposer) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  answer("/v1/ai/voice-drafts", 200,
         R"({"draft":{"title":"دفع الفاتورة","intent":"create_task",)"
         R"("time":{"due_at":"2026-03-05T09:00:00.000Z"}}})");
  ASSERT_NO_FATAL_FAILURE(openVoice());
  // A finished recording is present when the text is typed, so the dialog has to choose between
  // the two.
  ASSERT_NO_FATAL_FAILURE(record(2));
  type("voiceText", "ادفع الفاتورة غدًا");
  click("voiceConsent");
  click("voiceInterpret");
  ASSERT_TRUE(opened("taskComposer"));
  EXPECT_EQ(ui.textOf("composerName"), QStringLiteral("دفع الفاتورة"));
  // The recording is deleted although it was not the part that was sent.
  EXPECT_TRUE(recordings().isEmpty());
  const auto sent = voiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  // The parse is itself a check: a form upload would not be valid JSON.
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["text"], "ادفع الفاتورة غدًا");
  EXPECT_EQ(body["consent"], true);
  click("composerSave");
  ASSERT_TRUE(closed("voiceDialog"));
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(ui.store->tasks()[0].title, "دفع الفاتورة");
  ASSERT_TRUE(ui.store->tasks()[0].dueAt.has_value());
  // The draft's due time passes through the composer and into the saved task unchanged.
  EXPECT_EQ(formatTime(*ui.store->tasks()[0].dueAt), "2026-03-05T09:00:00.000Z");
}

TEST_F(VoiceDialogTest, ClarificationKeepsTheDialogOpenWithOrWithoutItsText) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  struct Case {
    const char* answer;
    const char* field;
    const char* message;
  };
  // A title in the answer replaces the typed text, and without one the text stays. The question is
  // shown if the service sent one, else the dialog's own sentence. The last case has an empty
  // draft, so its title comes from the answer itself.
  const Case cases[] = {
      {R"({"title":"اجتماع","needs_confirmation":true,"clarification":"أي يوم؟"})", "اجتماع",
       "أي يوم؟"},
      {R"({"draft":{"ambiguities":["time"]}})", "اجتماع ما",
       "الموعد يحتاج توضيحًا. راجع الكلام وحدد الوقت عند الحفظ."},
      {R"({"draft":{}, "title":"لاحقًا","needs_clarification":true})", "لاحقًا",
       "الموعد يحتاج توضيحًا. راجع الكلام وحدد الوقت عند الحفظ."},
  };
  ASSERT_NO_FATAL_FAILURE(openVoice());
  // Clicked once for all the passes: the consent survives an attempt, and a click in each pass
  // would take it away again.
  click("voiceConsent");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer("/v1/ai/voice-drafts", 200, c.answer);
    // Typed afresh each time, since the pass before may have put its title into the field.
    type("voiceText", "اجتماع ما");
    click("voiceInterpret");
    // The controller is already busy when the click returns, so this waits for the end of the new
    // attempt.
    ASSERT_TRUE(ui.waitFor([&] { return !voice()->busy(); }));
    EXPECT_EQ(ui.textOf("voiceMessage"), QString::fromUtf8(c.message));
    EXPECT_EQ(ui.textOf("voiceText"), QString::fromUtf8(c.field));
    EXPECT_FALSE(popup("taskComposer"));
    EXPECT_TRUE(popup("voiceDialog"));
  }
  // A server refusal is shown as it came.
  answer("/v1/ai/voice-drafts", 402, R"({"message":"نفدت الحصة."})");
  click("voiceInterpret");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("voiceMessage") == "نفدت الحصة."; }));
  // After a refusal the button works again, so the user can retry without reopening the dialog.
  EXPECT_TRUE(ui.enabled("voiceInterpret"));
}

// Failures whose own texts are the network layer's or the recorder's show
// the dialog's Arabic ones.
TEST_F(VoiceDialogTest, FailuresBelowTheDialogShowArabicTexts) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  ASSERT_NO_FATAL_FAILURE(openVoice());
  click("voiceConsent");
  // No answer, or one that is not HTTP, for typed text and for a recording.
  for (const bool recorded : {false, true}) {
    for (const char* raw : {"", "garbage\r\n\r\n"}) {
      SCOPED_TRACE(std::string(recorded ? "recording, " : "text, ") + raw);
      {
        const std::lock_guard lock(mutex);
        // Stored as raw bytes without the JSON helper: the empty string makes the server send
        // nothing, and the other one is not an HTTP response.
        answers["/v1/ai/voice-drafts"] = raw;
      }
      if (recorded) {
        // Text wins over a recording, so the field has to be empty for the recording to be the one
        // sent.
        type("voiceText", "");
        ASSERT_NO_FATAL_FAILURE(record(2));
      } else {
        type("voiceText", "اجتماع غدًا");
      }
      click("voiceInterpret");
      ASSERT_TRUE(ui.waitFor([&] { return !voice()->busy() && ui.shown("voiceMessage"); }));
      // The four combinations give one message, so the network layer's own wording does not reach
      // the user.
      EXPECT_EQ(ui.textOf("voiceMessage").toStdString(), kServerUnreachable);
    }
  }

  // A recorder that cannot start.
  type("voiceText", "");
  // The text is cleared and the consent still given, so the failure comes from the recorder alone.
  recorder->startFails = true;
  click("voiceRecord");
  EXPECT_FALSE(voice()->recording());
  EXPECT_EQ(ui.textOf("voiceMessage"),
            QStringLiteral("تعذر بدء التسجيل. تحقق من الميكروفون وأعد المحاولة."));
  EXPECT_TRUE(recordings().isEmpty()) << "the file of a failed start stayed";
  // Restored so that the next failure can come only from the folder.
  recorder->startFails = false;

  // Something else holds the recordings' folder name: nothing is recorded
  // and the message names the folder.
  ASSERT_TRUE(QDir(recordingFolder()).removeRecursively());
  {
    // A plain file under the folder's name prevents the folder from being created there.
    QFile file(recordingFolder());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  click("voiceRecord");
  EXPECT_FALSE(voice()->recording());
  // The path is part of the message, because the user has to clear it before recording can work.
  EXPECT_TRUE(ui.textOf("voiceMessage").contains(recordingFolder()));
  EXPECT_TRUE(ui.textOf("voiceMessage").startsWith(QStringLiteral("لن يُسجَّل صوت")));
}

TEST_F(VoiceDialogTest, AReminderDraftOpensTheReminderComposer) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  answer("/v1/ai/voice-drafts", 200,
         R"({"draft":{"title":"موعد الطبيب","intent":"create_reminder",)"
         R"("reminder_at":"2026-03-05T06:30:00.000Z"}})");
  ASSERT_NO_FATAL_FAILURE(openVoice());
  type("voiceText", "ذكرني بموعد الطبيب");
  click("voiceConsent");
  click("voiceInterpret");
  // The intent "create_reminder" selects this composer; the draft's time becomes the moment the
  // reminder fires.
  ASSERT_TRUE(opened("reminderComposer"));
  EXPECT_EQ(ui.textOf("reminderName"), QStringLiteral("موعد الطبيب"));
  click("reminderSave");
  ASSERT_TRUE(closed("reminderComposer"));
  // As with tasks, saving in the composer closes the voice dialog too.
  ASSERT_TRUE(closed("voiceDialog"));
  ASSERT_EQ(ui.store->reminders().size(), 1u);
  EXPECT_EQ(ui.store->reminders()[0].title, "موعد الطبيب");
  EXPECT_EQ(formatTime(ui.store->reminders()[0].fireAt), "2026-03-05T06:30:00.000Z");
}

TEST_F(VoiceDialogTest, AProposedReminderTimeIsOfferedAfterTheTaskIsSaved) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  answer("/v1/ai/voice-drafts", 200,
         R"({"title":"تقرير","due_at":"2026-03-06T10:00:00.000Z",)"
         R"("reminder_at":"2026-03-06T08:00:00.000Z"})");
  // The same draft is declined first and accepted second, which must end in two tasks but one
  // reminder.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    ASSERT_NO_FATAL_FAILURE(openVoice());
    type("voiceText", "التقرير");
    // Clicked in each pass, because a newly opened dialog starts without the consent.
    click("voiceConsent");
    click("voiceInterpret");
    ASSERT_TRUE(opened("taskComposer"));
    click("composerSave");
    // The question comes after the save, when the task already exists. Declining it therefore
    // gives up the reminder and not the task.
    ASSERT_TRUE(opened("voiceReminderQuestion"));
    QObject* question = popup("voiceReminderQuestion");
    EXPECT_EQ(question->property("title").toString(), QStringLiteral("المنبّه المطلوب"));
    // Just the beginning is compared, since the time that follows depends on how times are
    // displayed.
    EXPECT_TRUE(question->property("text").toString().startsWith(
        QStringLiteral("حُفظت المهمة. أضف منبّهًا لها في ")));
    EXPECT_EQ(ui.textOf("confirmNo"), QStringLiteral("بدون منبّه"));
    EXPECT_EQ(ui.textOf("confirmYes"), QStringLiteral("أضف المنبّه"));
    click(yes ? "confirmYes" : "confirmNo");
    ASSERT_TRUE(closed("voiceDialog"));
  }
  // The dialog may close before the reminder is stored, so its arrival is awaited.
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->reminders().size() == 1; }));
  EXPECT_EQ(ui.store->tasks().size(), 2u);
  const ReminderItem& reminder = ui.store->reminders()[0];
  EXPECT_EQ(reminder.title, "تقرير");
  EXPECT_EQ(formatTime(reminder.fireAt), "2026-03-06T08:00:00.000Z");
  // The reminder is tied to the saved task, unlike one that stands by itself.
  ASSERT_TRUE(reminder.taskId.has_value());
  // One request for each permission over both passes: the declined offer asks the host for
  // nothing.
  EXPECT_EQ(ui.host.callsOf("requestNotifications").size(), 1u);
  EXPECT_EQ(ui.host.callsOf("requestExactAlarm").size(), 1u);
}

TEST_F(VoiceDialogTest, AProfileChangeDropsResultsAndStopsReviews) {
  ASSERT_NO_FATAL_FAILURE(startCloud());
  answer("/v1/ai/voice-drafts", 200, R"({"title":"لحساب آخر"})");
  // Long enough for the sign-out to happen while the answer is still on its way.
  voiceDelay = std::chrono::milliseconds(600);
  ASSERT_NO_FATAL_FAILURE(openVoice());
  type("voiceText", "مهمة الحساب");
  click("voiceConsent");
  click("voiceInterpret");
  ASSERT_TRUE(voice()->busy());
  EXPECT_EQ(ui.textOf("voiceInterpret"), QStringLiteral("جاري فهم كلامك…"));
  // Cancel is locked during an interpretation, so the dialog is still open when the late answer
  // comes.
  EXPECT_FALSE(ui.enabled("voiceCancel"));
  await(ui.store->signOut());
  ASSERT_NE(ui.store->activeProfile(), AppStore::accountProfileId(server.baseUrl(), "u1"));
  // The attempt ends normally, but its answer belongs to the account that asked. Its title must
  // not reach the field or open a composer.
  ASSERT_TRUE(ui.waitFor([&] { return !voice()->busy(); }));
  EXPECT_FALSE(popup("taskComposer"));
  EXPECT_EQ(ui.textOf("voiceText"), QStringLiteral("مهمة الحساب"));

  // Reviewing needs no service, yet it is refused as well: the text was written under the old
  // profile and would be saved into the new one.
  click("voiceReview");
  EXPECT_EQ(ui.textOf("voiceMessage"),
            QStringLiteral("تغير الحساب؛ أغلق هذه المسودة وابدأ من جديد."));
  EXPECT_FALSE(popup("taskComposer"));
  EXPECT_TRUE(ui.store->tasks().empty());
}

}  // namespace
}  // namespace korvel::app
