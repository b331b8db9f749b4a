/*
 * Runs a PlatformBridge against a scripted host over an in-process messenger and checks the
 * traffic both ways. A test scripts what the host answers or how it fails, awaits a bridge
 * coroutine to its end, and then looks at the converted result or at the arguments recorded in
 * host.calls(). Answers come back as JSON, an optional text or a PlatformError, while requests are
 * compared as channel maps. The recorded calls pile up in order within a test, so a test that goes
 * on to another group of calls clears the host first.
 */
#include "platform/platform_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QObject>

#include "support/await_task.h"
#include "support/scripted_host.h"

namespace korvel::app {
namespace {

using channel::Map;
using channel::Value;
using ::testing::ElementsAre;

class PlatformBridgeTest : public ::testing::Test {
 protected:
  // The messenger comes first because the host and the bridge are each built on one side of it,
  // and members are destroyed in reverse order, so it also outlives both. The context object is
  // likewise built before the bridge that takes it.
  channel::InProcessMessenger messenger;
  testing::ScriptedHost host{messenger.hostSide()};
  QObject context;
  PlatformBridge bridge{messenger.applicationSide(), context};
};

TEST_F(PlatformBridgeTest, ConvertsAnswersToMapsAndLists) {
  host.answerWith("getCapabilities", Map{{"tray", true}, {"timeZoneId", "Asia/Riyadh"}});
  host.answerWith("getReminderSnapshot",
                  channel::List{Value(Map{{"id", "a"}}), Value("not a map"), Value()});
  host.answerWith("getReminderReceipts", Value());

  const Json capabilities = testing::await(bridge.capabilities());
  EXPECT_EQ(capabilities, Json::parse(R"({"timeZoneId":"Asia/Riyadh","tray":true})"));
  // Elements that are not maps become empty maps; a null answer is an empty list.
  EXPECT_EQ(testing::await(bridge.reminderSnapshot()), Json::parse(R"([{"id":"a"},{},{}])"));
  EXPECT_EQ(testing::await(bridge.reminderReceipts()), Json::array());
}

TEST_F(PlatformBridgeTest, AMissingMethodOrAMissingHostAnswersNull) {
  EXPECT_TRUE(testing::await(bridge.call("getPendingAction")).isNull());
  // The raw call hands the null through, while the typed calls turn it into an empty object or an
  // empty array, so their callers can read the result without a null check.
  EXPECT_EQ(testing::await(bridge.capabilities()), Json::object());
  EXPECT_EQ(testing::await(bridge.notificationInbox()), Json::array());

  channel::InProcessMessenger lonely;  // nobody handles "korvel/platform"
  PlatformBridge orphan(lonely.applicationSide(), context);
  EXPECT_TRUE(testing::await(orphan.call("getCapabilities")).isNull());
  // An acknowledgement with no host to take it ends normally instead of throwing.
  EXPECT_NO_THROW(testing::await(orphan.acknowledgeReceipts({"x"})));
}

TEST_F(PlatformBridgeTest, HostErrorsReachTheCallerWithCodeAndMessage) {
  host.failWith("startSpeechRecognition", "unsupported", "غير متاحة");
  // A try block rather than EXPECT_THROW, because both the code and the message of the caught
  // error are compared. FAIL covers the case where the call returns without throwing.
  try {
    (void)testing::await(bridge.recognizeSpeech());
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), "unsupported");
    EXPECT_STREQ(error.what(), "غير متاحة");
  }
}

TEST_F(PlatformBridgeTest, SendsTheDocumentedArguments) {
  host.answerWith("activateProfile", Value());
  host.answerWith("acknowledgeReminderReceipts", Value());
  testing::await(bridge.activateProfile("guest", 1));
  testing::await(bridge.acknowledgeReceipts({"r1", "r2"}));
  // Nothing is scripted for this method, yet the call is still recorded, which is why three calls
  // are expected below.
  testing::await(bridge.recognizeSpeech());

  ASSERT_EQ(host.calls().size(), 3u);
  // Whole maps are compared, so a missing, extra or differently typed entry fails the test. The
  // list of transferred reminders is sent empty although the caller names none.
  EXPECT_EQ(host.calls()[0].arguments, Value(Map{{"profileId", "guest"},
                                                 {"activationEpoch", std::int64_t{1}},
                                                 {"transferReminderIds", channel::List{}}}));
  EXPECT_EQ(host.calls()[1].arguments,
            Value(Map{{"ids", channel::List{Value("r1"), Value("r2")}}}));
  // The caller passes no arguments here; the language and the offline preference are filled in by
  // the bridge.
  EXPECT_EQ(host.calls()[2].arguments, Value(Map{{"language", "ar"}, {"preferOffline", true}}));
}

TEST_F(PlatformBridgeTest, SpeechAnswerMayBeATextOrAMapWithText) {
  host.answerWith("startSpeechRecognition", Value("نص"));
  EXPECT_EQ(testing::await(bridge.recognizeSpeech()), QString("نص"));
  host.answerWith("startSpeechRecognition", Map{{"text", "خطوة"}});
  EXPECT_EQ(testing::await(bridge.recognizeSpeech()), QString("خطوة"));
  // A null answer gives no value at all, which callers can tell apart from a text.
  host.answerWith("startSpeechRecognition", Value());
  EXPECT_EQ(testing::await(bridge.recognizeSpeech()), std::nullopt);
}

TEST_F(PlatformBridgeTest, OverlappingCallsEachGetTheirOwnAnswer) {
  // The counter lives in the lambda and goes up with each request, so an answer shows which
  // request it belongs to: 1 for the first, 2 for the second.
  host.answer("getCapabilities", [n = 0](const Value&) mutable {
    return channel::MethodResult(channel::Success{Map{{"n", std::int64_t{++n}}}});
  });
  auto first = bridge.capabilities();
  auto second = bridge.capabilities();
  // Awaited in the opposite order to the calls. The first call must still hold 1, so answers are
  // matched to their request and not to the order in which the results are collected.
  EXPECT_EQ(testing::await(std::move(second))["n"], 2);
  EXPECT_EQ(testing::await(std::move(first))["n"], 1);
}

TEST_F(PlatformBridgeTest, ReminderArgumentsRoundTimesDownAndSendOnlyWhatExists) {
  EXPECT_EQ(epochMs(Instant(std::chrono::microseconds(1'999))), 1);
  // Minus one microsecond is -0.001 ms; dropping the fraction would give 0, rounding down gives
  // -1.
  EXPECT_EQ(epochMs(Instant(std::chrono::microseconds(-1))),
            -1);  // before 1970: toward minus infinity
  EXPECT_EQ(epochMs(Instant(std::chrono::microseconds(-1'000))), -1);

  ReminderItem reminder;
  reminder.id = "r";
  reminder.title = "ت";
  // The 999 microseconds past midnight must vanish from atEpochMs below, which is expected to be
  // midnight exactly.
  reminder.fireAt = *parseTime("2026-12-16T00:00:00.000999Z");
  // The two revisions differ so that a mix-up shows: the local one, 4, is sent as "revision" and
  // the other, 2, as "serverRevision".
  reminder.localRevision = 4;
  reminder.revision = 2;
  reminder.pendingAction = "dismiss";
  reminder.occurrenceId = "o";
  reminder.pendingCommandId = "c";
  (void)testing::await(bridge.respond(reminder, "guest", 3));
  (void)testing::await(bridge.schedule(reminder, "guest", 3));
  ASSERT_EQ(host.calls().size(), 2u);
  const Map respond = *host.calls()[0].arguments.as<Map>();
  // With no snooze time the entry is left out altogether, whereas the expiry and the base revision
  // stay in the map as null.
  EXPECT_FALSE(respond.contains("snoozedUntilEpochMs"));
  EXPECT_EQ(respond.at("expiresAtEpochMs"), Value());
  EXPECT_EQ(respond.at("actionBaseRevision"), Value());
  EXPECT_EQ(respond.at("revision"), Value(std::int64_t{4}));
  EXPECT_EQ(respond.at("serverRevision"), Value(std::int64_t{2}));
  EXPECT_EQ(respond.at("action"), Value("dismiss"));
  EXPECT_EQ(host.calls()[1].arguments.as<Map>()->at("atEpochMs"),
            Value(std::int64_t{1797379200000}));

  host.clear();
  TaskItem done;
  done.id = "t";
  done.completed = true;
  // A list holding nothing but a completed task still sends "tasks", as an empty list.
  testing::await(bridge.updateWidget({done}, "guest", 3, *parseTime("2026-12-15T00:00:00Z")));
  const Map widget = *host.calls().at(0).arguments.as<Map>();
  EXPECT_EQ(widget.at("tasks"), Value(channel::List{}));
  EXPECT_EQ(widget.at("generatedAt"), Value("2026-12-15T00:00:00.000Z"));

  // The open tasks in list order, each with exactly its four entries.
  host.clear();
  TaskItem dated;
  dated.id = "d";
  dated.title = "مراجعة التقرير";
  dated.dueAt = parseTime("2026-12-16T09:30:00Z");
  TaskItem undated;
  undated.id = "u";
  undated.title = "شراء الخبز";
  // A copy of the dated task that differs just in its id and the deleted flag, so the flag alone
  // must keep it out of the widget.
  TaskItem gone = dated;
  gone.id = "g";
  gone.deleted = true;
  testing::await(bridge.updateWidget({dated, done, gone, undated}, "p1", 7,
                                     *parseTime("2026-12-15T00:00:00Z")));
  // Of the four tasks passed in, "d" and "u" remain, in that order. The task without a due time
  // carries a null "dueAt" rather than lacking the entry.
  const Value expected(Map{{"activationEpoch", std::int64_t{7}},
                           {"generatedAt", "2026-12-15T00:00:00.000Z"},
                           {"profileId", "p1"},
                           {"tasks", channel::List{Value(Map{{"dueAt", "2026-12-16T09:30:00.000Z"},
                                                             {"id", "d"},
                                                             {"isCompleted", false},
                                                             {"title", "مراجعة التقرير"}}),
                                                   Value(Map{{"dueAt", Value()},
                                                             {"id", "u"},
                                                             {"isCompleted", false},
                                                             {"title", "شراء الخبز"}})}}});
  EXPECT_EQ(host.calls().at(0).arguments, expected);
}

}  // namespace
}  // namespace korvel::app
