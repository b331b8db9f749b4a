/*
 * Calls the dispatcher's methods by name over fakes of the shell, system, lock and records, and
 * checks the replies. A call needs the native lock, and arguments that are neither null nor a map
 * are refused whatever the name is. Known methods then answer from the fakes, and unknown ones get
 * the not-implemented reply. Failures in the store or the system come back as platform errors with
 * their own text. Tests change the fakes between calls, so an answer kept from an earlier call
 * would show.
 */
#include "korvel/host/platform_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace korvel::host {
namespace {

using channel::List;
using channel::Map;
using channel::MethodError;
using channel::NotImplemented;
using channel::Value;
using testing::DispatcherTest;

using PlatformDispatcherTest = DispatcherTest;

TEST_F(PlatformDispatcherTest, CapabilitiesAnswerElevenEntriesForNoOrEmptyArguments) {
  shell->tray = true;
  // This one probe decides both exactAlarm and persistentAlarms; the second half of the test turns
  // it on and sees both change.
  system->scheduler = false;
  const Map expected{{"exactAlarm", false},
                     {"persistentAlarms", false},
                     {"alarmMode", "task_scheduler_interactive"},
                     {"notifications", true},
                     {"notificationAccess", false},
                     {"speechRecognition", false},
                     {"widget", false},
                     {"lockedDesktop", false},
                     {"timeZoneId", "Asia/Aden"},
                     {"tray", true},
                     {"startOnLogin", false}};
  EXPECT_EQ(success("getCapabilities"), Value(expected));
  EXPECT_EQ(success("getCapabilities", Map{}), Value(expected));

  // Nothing is cached: a changed time zone and probe show at the next call.
  system->scheduler = true;
  system->timeZoneId = "";
  const Map next = *success("getCapabilities").as<Map>();
  EXPECT_EQ(next.size(), 11u);
  EXPECT_EQ(next.at("exactAlarm"), Value(true));
  EXPECT_EQ(next.at("persistentAlarms"), Value(true));
  // An unknown zone is reported as an empty text and the entry stays, so the count is still
  // eleven.
  EXPECT_EQ(next.at("timeZoneId"), Value(""));

  // A zone that cannot be read at all is different from an empty one: the whole call fails and no
  // partial map is returned.
  system->timeZoneFails = true;
  EXPECT_EQ(platformError("getCapabilities"), "Initialize task scheduler failed (2147500037)");
}

TEST_F(PlatformDispatcherTest, ArgumentsThatAreNeitherNullNorAMapAreRefusedForEveryName) {
  // The names include an unknown method, an unsupported one and one this dispatcher lacks. All
  // give the same error, so the shape of the arguments is checked before the name decides the
  // reply.
  for (const char* method : {"getCapabilities", "noSuchMethod", "startSpeechRecognition",
                             "activateProfile", "getPendingAction"}) {
    EXPECT_EQ(platformError(method, List{Value("profileId")}), "Expected platform arguments")
        << method;
    EXPECT_EQ(platformError(method, Value("text")), "Expected platform arguments") << method;
  }
  EXPECT_TRUE(records->empty()) << "a refused call must not touch the store";
}

TEST_F(PlatformDispatcherTest, EveryCallWaitsForTheNativeLockAndFailsWhenItStaysBusy) {
  lock->busy = true;
  for (const char* method : {"getCapabilities", "noSuchMethod", "getReminderSnapshot"}) {
    // The unknown name gets the busy error as well, so the lock comes before the name is looked
    // up.
    EXPECT_EQ(platformError(method), "Native reminders are busy") << method;
  }
  lock->busy = false;
  (void)success("requestNotifications");
  (void)call("noSuchMethod");
  // Exactly 2 for the two calls just made: the three busy attempts above did not count as taken.
  EXPECT_EQ(lock->taken, 2) << "the lock is taken for every call, known or not";
}

TEST_F(PlatformDispatcherTest, StoreFailuresBecomePlatformErrorsWithTheirText) {
  activate("guest", 1);
  store.writeRecord("Alarms\\0F8FAD5B-D9CB-469F-A165-70867728950E", Map{{"profileId", "guest"}});
  // Damages the sealed bytes themselves, so the error comes from unsealing.
  records->at("Alarms\\0F8FAD5B-D9CB-469F-A165-70867728950E").front() = 0;
  EXPECT_EQ(platformError("getReminderSnapshot"), "Cannot decrypt native reminder cache");
  // This record is sealed correctly but holds a cut-off map, so it unseals and then fails in
  // decoding, with the other message.
  records->at("State") = testing::FakeSealer().seal({13, 1, 7, 1, 'x'});  // truncated map
  EXPECT_EQ(platformError("getReminderReceipts"), "Invalid native reminder record");
}

TEST_F(PlatformDispatcherTest, DesktopAnswersForMobileOnlyFacilities) {
  // Facilities the desktop lacks answer with empty lists or plain success where a caller can carry
  // on without them.
  EXPECT_EQ(success("getNotificationInbox"), Value(List{}));
  EXPECT_EQ(success("getNotificationSources"), Value(List{}));
  EXPECT_EQ(success("updateWidget",
                    Map{{"tasks", List{Map{{"id", "x"}}}}, {"generatedAt", std::int64_t{5}}}),
            Value(nullptr));
  EXPECT_EQ(success("deleteNotificationCandidate", Map{{"id", std::int32_t{3}}}), Value(nullptr));
  EXPECT_EQ(success("requestNotifications"), Value(true));
  EXPECT_EQ(success("requestExactAlarm"), Value(true));
  // The widget's tasks and the deleted candidate were accepted without leaving anything in the
  // store.
  EXPECT_TRUE(records->empty());

  const MethodError unsupported{"unsupported", std::string(PlatformDispatcher::kUnsupportedMessage),
                                nullptr};
  for (const char* method :
       {"openNotificationAccess", "setNotificationSources", "startSpeechRecognition"}) {
    // The arguments have a valid shape but do not matter: the whole error, with its code, message
    // and null details, is compared.
    EXPECT_EQ(call(method, Map{{"language", "ar"}}), channel::MethodResult(unsupported)) << method;
  }
}

TEST_F(PlatformDispatcherTest, UnknownMethodsGetTheNotImplementedReply) {
  // Names are matched exactly; methods of parts this host does not have yet
  // are absent too.
  for (const char* method : {"noSuchMethod", "GetCapabilities", "", "activateProfile",
                             "scheduleReminder", "cancelReminder", "respondToReminder"}) {
    // An empty map passes the check on arguments, so this reply comes from the name alone.
    EXPECT_EQ(call(method, Map{}), channel::MethodResult(NotImplemented{})) << method;
  }
}

}  // namespace
}  // namespace korvel::host
