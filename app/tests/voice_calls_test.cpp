// The store's cloud voice calls against a scripted loopback server, and the
// reading of the service's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <mutex>
#include <set>

#include "app_store.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/dispose_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_timers.h"
#include "support/scripted_host.h"
#include "voice_draft.h"

namespace korvel::app {
namespace {

using channel::Value;
using testing::AnswerStep;
using testing::await;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using testing::ScriptedServer;

// The store's own refusal of both voice calls, raised before a request is made. The refusal test
// compares it exactly, so a change of wording in the store has to be made here too.
constexpr const char* kUnavailable = "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.";
// The amount is a quoted string here and a plain number in the refusal cases below. Calls that
// succeed with this entitlement therefore also show that the store reads "5000" as a positive
// allowance.
constexpr const char* kUsable =
    R"({"voice_enabled":true,"configured":true,"remaining_microusd":"5000"})";

// Without a '?' find returns npos and substr then yields the whole target. "/v1/sync?cursor=0"
// becomes "/v1/sync", so routing does not depend on the cursor.
std::string pathOf(const RecordedRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// The names of the form's parts in the order they were sent.
std::vector<std::string> partNames(const std::string& body) {
  std::vector<std::string> names;
  const std::string marker = "form-data; name=\"";
  // The search resumes one character past the last match, which finds the markers in body order
  // and ends when no further one exists.
  for (std::size_t at = body.find(marker); at != std::string::npos;
       at = body.find(marker, at + 1)) {
    // The name runs from the end of the marker to the next quote: name="consent" yields consent,
    // and a filename after it is left out.
    const std::size_t start = at + marker.size();
    names.push_back(body.substr(start, body.find('"', start) - start));
  }
  return names;
}

// The text of the form part `name`.
std::string partText(const std::string& body, const std::string& name) {
  // The blank line is part of the pattern, so this matches a part whose header ends right after
  // its name. The audio part carries a filename there and would be reported as absent.
  const std::string head = "form-data; name=\"" + name + "\"\r\n\r\n";
  const std::size_t start = body.find(head);
  // A marker text rather than an empty string, so that a part left out cannot be mistaken for one
  // sent empty.
  if (start == std::string::npos) return "<absent>";
  const std::size_t from = start + head.size();
  // The value ends at the first line break, which suits the one-line fields read here but would
  // cut a longer text short.
  return body.substr(from, body.find("\r\n", from) - from);
}

// A signed-in account profile on a real database whose server is the
// scripted one; the first sync cycle has read `entitlement` when `start`
// returns. The entitlement stands in for the account's cloud voice state.
class VoiceCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Set before the database is opened, because open() takes no path and the test's data has to
    // stay in its temporary directory.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    database = await(LocalDatabase::open());
    host.answerWith("activateProfile", Value());
    server.respond([this](const RecordedRequest& request) {
      // Tests change the entitlement and the voice answer under this same mutex, so a reply is
      // built from one consistent state.
      std::lock_guard lock(mutex);
      const std::string path = pathOf(request);
      const auto reply = [](int status, const std::string& body) {
        return std::vector<AnswerStep>{{{}, ScriptedServer::json(status, body)}};
      };
      // An empty change list with cursor 0 lets a sync cycle finish without bringing in data, and
      // the cycle can go on to the entitlement.
      if (path == "/v1/sync") return reply(200, R"({"changes":[],"next_cursor":0})");
      if (path == "/v1/me/ai-entitlement") return reply(200, entitlement);
      if (path == "/v1/integrations") return reply(200, R"({"connections":[]})");
      if (path == "/v1/ai/voice-drafts") return reply(voiceStatus, voiceAnswer);
      // Other requests of the cycle succeed with an empty object, so they need no script of their
      // own.
      return reply(200, "{}");
    });
  }

  // The store works on a reference to the database, so it has to be gone before the database
  // closes.
  void TearDown() override {
    testing::disposeStore(store);
    await(database->close());
  }

  // Signing in adds rows and a token, but a guest start removes none. On one database a guest
  // start must therefore come before a signed-in one.
  AppStore& start(bool signedIn = true) {
    if (signedIn) {
      // One profile id links the active profile, the account row and the session token. If the
      // three keys differed, the store could not put the account together.
      const std::string profile = "cHJvZmlsZQ|u1";
      await(database->setMeta("active_profile", profile));
      await(database->setMeta("server_url", server.baseUrl()));
      await(database->setMeta("account:" + profile,
                              R"({"id":"u1","email":"a@example.org","display_name":"أ"})"));
      // This token is what the first test expects back in the header as "Bearer token-1".
      secureStore.entries[QString::fromStdString("session:" + profile)] = "token-1";
    }
    // The clock is read through the lambda at each use, so captured_at follows the fixture's fixed
    // `now` and can be compared as exact text.
    store = std::make_unique<AppStore>(
        *database, StoreServices{bridge, secureStore, [this] { return now; }, timers});
    await(store->initialize());
    // Voice calls are refused until the entitlement has been read, so a signed-in start waits for
    // it. Any non-empty answer ends the wait, including one that forbids cloud voice. A guest has
    // nothing to wait for.
    if (signedIn) {
      EXPECT_TRUE(QTest::qWaitFor([this] { return !store->entitlement().empty(); }, 10000))
          << "the first cycle did not read the entitlement";
    }
    return *store;
  }

  // The server also records the sync traffic, so the voice calls are picked out by path. The
  // result keeps the order in which the server lists them.
  std::vector<RecordedRequest> voiceRequests() const {
    std::vector<RecordedRequest> found;
    for (const auto& request : server.requests()) {
      if (pathOf(request) == "/v1/ai/voice-drafts") found.push_back(request);
    }
    return found;
  }

  QString recording(std::int64_t size, const QString& name = QStringLiteral("clip.wav")) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // Resizing gives the file an exact length without writing its bytes, which is enough for tests
    // of the size limit.
    EXPECT_TRUE(file.resize(size));
    return path;
  }

  // The file at `path` as the dialog holds a recording: open (descriptor -1
  // when it cannot be opened).
  static std::shared_ptr<const RecordingFile> opened(const QString& path) {
    // Opening a directory read-only succeeds on Linux, so a directory reaches the store with a
    // valid descriptor while an absent file arrives with -1. Both have to be refused.
    return std::make_shared<RecordingFile>(
        path, ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
  }

  QTemporaryDir dir;
  // The mutex and the answer fields are declared before the server and so outlive it. The server's
  // responder uses them through `this`.
  std::mutex mutex;
  std::string entitlement = kUsable;
  int voiceStatus = 200;
  std::string voiceAnswer = R"({"draft":{"title":"اشتر الخبز"}})";
  ScriptedServer server;
  std::unique_ptr<LocalDatabase> database;
  channel::InProcessMessenger messenger;
  // The scripted host and the bridge below hold the two ends of one messenger, which has to be
  // constructed before both.
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
  testing::FakeSecureStore secureStore;
  std::shared_ptr<testing::FakeTimers> timers = std::make_shared<testing::FakeTimers>();
  Instant now = *parseTime("2026-12-15T08:00:00Z");
  // Declared last and so destroyed first, while the bridge, the timers and the database it was
  // given still exist.
  std::unique_ptr<AppStore> store;
};

TEST_F(VoiceCallsTest, TextGoesAsJsonWithItsFieldsInOrderAndANewRequestIdEachTime) {
  AppStore& s = start();
  const Json first = await(s.interpretVoice("اشتر الخبز غدًا"));
  EXPECT_EQ(first["draft"]["title"], "اشتر الخبز");
  // The same text a second time: two different ids can then come only from the call, not from the
  // content.
  await(s.interpretVoice("اشتر الخبز غدًا"));

  const auto sent = voiceRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer token-1");
  std::set<std::string> ids;
  for (const auto& request : sent) {
    const Json body = Json::parse(request.body);
    std::vector<std::string> keys;
    // This relies on Json keeping keys in the order of the parsed text. A sorted object would
    // begin with captured_at instead of request_id.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("request_id", "text", "time_zone", "captured_at", "consent"));
    EXPECT_EQ(body["text"], "اشتر الخبز غدًا");
    EXPECT_EQ(body["time_zone"], s.timeZone());
    // The store's clock at the call, written in UTC with three digits of milliseconds even when
    // they are zero.
    EXPECT_EQ(body["captured_at"], "2026-12-15T08:00:00.000Z");
    EXPECT_EQ(body["consent"], true);
    const QUuid id = QUuid::fromString(QString::fromStdString(body["request_id"]));
    // Text that is not a UUID parses to a null one, whose version is not Random, so this check
    // covers the format as well.
    EXPECT_EQ(id.version(), QUuid::Random) << body["request_id"];
    ids.insert(body["request_id"]);
  }
  EXPECT_EQ(ids.size(), 2u) << "the same text was sent twice with one request id";
}

TEST_F(VoiceCallsTest, ARecordingUpToFiveMebibytesIsSentAsAFormAndLargerIsRefusedUnsent) {
  AppStore& s = start();
  const QDateTime startedAt = QDateTime::fromString("2026-12-15T10:59:58.250Z", Qt::ISODateWithMs);
  // 5 × 1024 × 1024 = 5,242,880 bytes, so this file sits exactly on the limit and must pass. The
  // first refused case is one byte larger.
  const QString fits = recording(5'242'880, QStringLiteral("fits.wav"));
  // The start is handed over as local time and must come out in UTC. It also differs from the
  // store's clock of 08:00, which shows that captured_at is the recording's start and not the time
  // of the call.
  await(s.interpretRecording(opened(fits), startedAt.toLocalTime()));
  auto sent = voiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  // Searching backwards from position 0 tests for a prefix, since the boundary that follows the
  // type is not fixed.
  EXPECT_EQ(sent[0].headers.at("content-type").rfind("multipart/form-data", 0), 0u);
  EXPECT_GT(body.size(), 5'242'880u);
  EXPECT_THAT(partNames(body),
              ElementsAre("request_id", "time_zone", "captured_at", "consent", "audio_file"));
  EXPECT_NE(body.find("name=\"audio_file\"; filename=\"fits.wav\""), std::string::npos);
  EXPECT_EQ(partText(body, "captured_at"), "2026-12-15T10:59:58.250Z");
  // Form parts are text, so the consent travels as the word "true" and not as the JSON boolean of
  // the text call.
  EXPECT_EQ(partText(body, "consent"), "true");
  EXPECT_EQ(partText(body, "time_zone"), s.timeZone());
  EXPECT_EQ(QUuid::fromString(QString::fromStdString(partText(body, "request_id"))).version(),
            QUuid::Random);

  struct Case {
    QString path;
    const char* message;
  };
  // One byte over the limit, a name that cannot be opened, and a directory that opens but is no
  // recording. The last two share a message.
  const Case refused[] = {
      {recording(5'242'881, QStringLiteral("large.wav")), "التسجيل أكبر من الحد المسموح."},
      {dir.filePath(QStringLiteral("missing.wav")), "تعذر قراءة ملف التسجيل. أعد التسجيل."},
      {dir.path(), "تعذر قراءة ملف التسجيل. أعد التسجيل."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path.toStdString());
    try {
      await(s.interpretRecording(opened(c.path), startedAt));
      ADD_FAILURE() << "not refused";
    } catch (const StoreError& error) {
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.kind(), StoreError::Kind::InvalidArgument);
    }
  }
  // The one request is the accepted file's, sent before the three refusals.
  EXPECT_EQ(voiceRequests().size(), 1u) << "a refused recording reached the server";
  EXPECT_TRUE(QFile::exists(fits)) << "the store must leave the recording to the dialog";
}

TEST_F(VoiceCallsTest, TheUploadReadsTheOpenRecordingNotWhatTakesItsNameLater) {
  AppStore& s = start();
  const QString path = dir.filePath(QStringLiteral("clip.wav"));
  const QString secret = dir.filePath(QStringLiteral("secret"));
  for (const auto& [file, text] :
       {std::pair{path, "RIFF recorded voice"}, std::pair{secret, "SECRET"}}) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text);
  }
  // An open descriptor stays bound to the file it was opened on, even after the name is removed.
  const std::shared_ptr<const RecordingFile> recording = opened(path);
  // The name now leads somewhere else.
  ASSERT_TRUE(QFile::remove(path));
  // QFile::link makes a symbolic link at the old name, so an upload that opened the path again
  // would send the other file's bytes.
  ASSERT_TRUE(QFile::link(secret, path));
  await(s.interpretRecording(recording, QDateTime::currentDateTime()));
  const auto sent = voiceRequests();
  ASSERT_EQ(sent.size(), 1u);
  // The name in the form comes from the remembered path, while the content comes from the
  // descriptor.
  EXPECT_NE(sent[0].body.find("filename=\"clip.wav\""), std::string::npos);
  EXPECT_NE(sent[0].body.find("RIFF recorded voice"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("SECRET"), std::string::npos);
}

TEST_F(VoiceCallsTest, WithoutCloudVoiceBothFormsAreRefusedWithoutARequest) {
  struct Case {
    bool signedIn;
    const char* entitlement;
  };
  // The first case lacks an account; the other four each break one condition: voice enabled,
  // service configured, a positive amount, an amount given at all. The guest comes first because
  // later starts leave an account in the database.
  const Case cases[] = {
      {false, kUsable},
      {true, R"({"voice_enabled":false,"configured":true,"remaining_microusd":5000})"},
      {true, R"({"voice_enabled":true,"configured":false,"remaining_microusd":5000})"},
      {true, R"({"voice_enabled":true,"configured":true,"remaining_microusd":0})"},
      {true, R"({"voice_enabled":true,"configured":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entitlement);
    {
      // The lock ends with this block. Held through start(), it would block the responder and the
      // entitlement would not arrive.
      std::lock_guard lock(mutex);
      entitlement = c.entitlement;
    }
    // The previous case's store goes before start() builds the next one on the same database. The
    // first pass has none yet.
    testing::disposeStore(store);
    AppStore& s = start(c.signedIn);
    // Oversized as well: the account is refused first.
    const QString large = recording(kMaxRecordingBytes + 1);
    for (int form = 0; form < 2; ++form) {
      try {
        if (form == 0) {
          await(s.interpretVoice("نص"));
        } else {
          await(s.interpretRecording(opened(large), QDateTime::currentDateTime()));
        }
        ADD_FAILURE() << "form " << form << " not refused";
      } catch (const StoreError& error) {
        // The size message here would mean that the file was examined before the account.
        EXPECT_STREQ(error.what(), kUnavailable);
      }
    }
  }
  // The server lives through all five cases, so this one check after the loop covers ten refused
  // calls.
  EXPECT_THAT(voiceRequests(), IsEmpty());
}

TEST_F(VoiceCallsTest, ServerRefusalsReachTheCallerWithTheServersMessage) {
  AppStore& s = start();
  {
    // The entitlement stays usable, so the store lets the call through and the refusal comes from
    // the server.
    std::lock_guard lock(mutex);
    voiceStatus = 403;
    voiceAnswer = R"({"message":"انتهت الحصة."})";
  }
  try {
    await(s.interpretVoice("نص"));
    ADD_FAILURE() << "not refused";
  } catch (const ApiException& error) {
    // A server's refusal arrives as an ApiException with its HTTP status, unlike the StoreError of
    // a call the store stops itself. The text is the answer's "message" field.
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.message(), QString("انتهت الحصة."));
  }
}

TEST(ReadVoiceDraft, ReadsTheDraftOrTheAnswerItselfWithItsFallbacks) {
  // Two different times, so that a due time and a reminder time read into each other's place would
  // show.
  const Instant nine = *parseTime("2026-12-16T09:00:00Z");
  const Instant ten = *parseTime("2026-12-16T10:00:00Z");
  struct Case {
    const char* answer;
    VoiceDraft expected;
  };
  // The expected values are title, reminder, due time, reminder time, needs clarification and
  // question. Types are strict: a "draft" that is an array, the text "true" for a flag, the number
  // 17 for a time and an intent in capitals are each passed over. An unreadable due_at of "غدًا"
  // gives way to time.due_at.
  const Case cases[] = {
      // Without "draft", and with an empty "draft": the answer itself.
      {R"({"title":"أ","intent":"create_task","due_at":"2026-12-16T09:00:00Z"})",
       {"أ", false, nine, std::nullopt, false, ""}},
      {R"({"draft":{},"title":"أ","intent":"create_reminder",
           "reminder_at":"2026-12-16T10:00:00Z"})",
       {"أ", true, std::nullopt, ten, false, ""}},
      {R"({"draft":[1],"task_title":"ب"})", {"ب", false, std::nullopt, std::nullopt, false, ""}},
      // A non-empty draft is read, the rest of the answer is not.
      {R"({"title":"خارج","draft":{"task_title":"ب","time":{"due_at":"2026-12-16T09:00:00Z",
           "reminder_at":"2026-12-16T10:00:00Z"}}})",
       {"ب", false, nine, ten, false, ""}},
      // Fallbacks: an empty or non-text title, an unreadable top-level time.
      {R"({"title":"","task_title":"ج","due_at":"غدًا","time":{"due_at":"2026-12-16T09:00:00Z"}})",
       {"ج", false, nine, std::nullopt, false, ""}},
      {R"({"title":7,"due_at":"2026-13-40T09:00:00Z","reminder_at":17})",
       {"", false, std::nullopt, std::nullopt, false, ""}},
      // What asks for clarification, and the question's three keys.
      {R"({"needs_confirmation":true,"clarification":"متى؟","question":"س"})",
       {"", false, std::nullopt, std::nullopt, true, "متى؟"}},
      {R"({"needs_clarification":true,"question":"أي يوم؟"})",
       {"", false, std::nullopt, std::nullopt, true, "أي يوم؟"}},
      {R"({"ambiguities":["time"],"clarification_question":"صباحًا أم مساءً؟"})",
       {"", false, std::nullopt, std::nullopt, true, "صباحًا أم مساءً؟"}},
      {R"({"ambiguities":[],"needs_confirmation":"true","needs_clarification":false})",
       {"", false, std::nullopt, std::nullopt, false, ""}},
      {R"({"intent":"CREATE_REMINDER"})", {"", false, std::nullopt, std::nullopt, false, ""}},
      {R"([])", {"", false, std::nullopt, std::nullopt, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const VoiceDraft draft = readVoiceDraft(Json::parse(c.answer));
    // Compared field by field, so a failure names the value that differs.
    EXPECT_EQ(draft.title, c.expected.title);
    EXPECT_EQ(draft.reminder, c.expected.reminder);
    EXPECT_EQ(draft.dueAt, c.expected.dueAt);
    EXPECT_EQ(draft.reminderAt, c.expected.reminderAt);
    EXPECT_EQ(draft.needsClarification, c.expected.needsClarification);
    EXPECT_EQ(draft.clarification, c.expected.clarification);
  }
}

}  // namespace
}  // namespace korvel::app
