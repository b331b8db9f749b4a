// The reminder state machine through the dispatcher, over fakes and a fake
// clock: every refusal text, updates in place against re-registration,
// replays, expiry and the receipts each transition leaves.
#include "korvel/host/reminder_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "dispatcher_fixture.h"
#include "korvel/host/field_readers.h"

namespace korvel::host {
namespace {

using channel::Map;
using channel::Value;
using testing::DispatcherTest;

// Drives scheduleReminder, cancelReminder and respondToReminder through the dispatcher and
// compares the answer, the alarm record, the scheduler's task and the receipts after each call.
// The request builders give a valid request, and tests pass only the fields they change. States
// that no call here leads to, such as "fired", are written straight into the store after a normal
// schedule. Times count from the fake clock. The active profile is itself a record, so a test that
// clears the records must activate the profile again before its next request.
constexpr const char* kReminder = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTask = "2c1b3a4d-0000-4000-8000-0000000000aa";
constexpr const char* kCommand = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kOccurrence = "A9B8C7D6-0000-4000-8000-000000000001";
constexpr std::int64_t kMinute = 60000;

// Takes the map by value, so the caller's copy stays as it was. Changes win over existing keys and
// may add new ones, but cannot remove a key; without() or an "absent" marker does that.
Map with(Map map, const Map& changes) {
  for (const auto& [key, value] : changes) map[key] = value;
  return map;
}

Map without(Map map, const std::string& key) {
  map.erase(key);
  return map;
}

class ReminderMachineTest : public DispatcherTest {
 protected:
  // Guest at epoch 1 is what the three request builders send, so their requests belong to the
  // active profile unless a test overrides one of these fields.
  void SetUp() override { activate("guest", 1); }

  // Read when a request is built, not when it is handled. Tables of cases therefore hold fixed
  // times, and a request built after the clock is moved carries later ones.
  std::int64_t now() const { return system->nowMs; }

  Map scheduleRequest(const Map& changes = {}) {
    return with(Map{{"profileId", "guest"},
                    {"activationEpoch", std::int32_t{1}},
                    {"id", kReminder},
                    {"atEpochMs", now() + 10 * kMinute},
                    {"revision", std::int32_t{1}},
                    {"title", "اتصل بأحمد"},
                    {"taskId", nullptr},
                    {"serverRevision", std::int32_t{0}}},
                changes);
  }
  // Revision 2 is one above the revision of scheduleRequest(), so a cancel sent after a schedule
  // is not stale.
  Map cancelRequest(const Map& changes = {}) {
    return with(Map{{"profileId", "guest"},
                    {"activationEpoch", std::int32_t{1}},
                    {"id", kReminder},
                    {"revision", std::int32_t{2}},
                    {"serverRevision", std::int32_t{0}}},
                changes);
  }
  // Matches what fired() leaves: the same occurrence, server revision 4 and revision 1, with an
  // expiry one minute ahead. It is accepted as it stands, so changing one field is enough to
  // provoke a given refusal.
  Map respondRequest(const Map& changes = {}) {
    return with(Map{{"profileId", "guest"},
                    {"activationEpoch", std::int32_t{1}},
                    {"id", kReminder},
                    {"commandId", kCommand},
                    {"action", "dismiss"},
                    {"occurrenceId", kOccurrence},
                    {"serverRevision", std::int32_t{4}},
                    {"revision", std::int32_t{1}},
                    {"actionBaseRevision", std::int32_t{4}},
                    {"expiresAtEpochMs", now() + kMinute}},
                changes);
  }

  // An answer that is not a map becomes an empty one, so the comparison in the test fails instead
  // of a null pointer being followed.
  Map result(const std::string& method, const Map& request) {
    const Value value = success(method, request);
    const auto* map = value.as<Map>();
    return map ? *map : Map{};
  }
  // Compared as a whole map, so an extra field in an answer fails the test as well.
  static Map answer(const std::string& status, std::int64_t revision) {
    return Map{{"status", status}, {"id", kReminder}, {"revision", revision}};
  }

  Map alarm() { return store.readRecord(alarmKey(kReminder)); }
  // Reads, changes and writes back the record without the state machine. The task, the generation
  // and the receipts stay as they were unless the changes name a field of the record.
  void setAlarm(const Map& changes) {
    store.writeRecord(alarmKey(kReminder), with(alarm(), changes));
  }

  // Stored receipts, oldest first.
  std::vector<Map> receipts() {
    // The listing gives bare names, so the folder is put back in front to form each key.
    std::vector<Map> all;
    for (const auto& name : store.listRecords("Receipts")) {
      all.push_back(store.readRecord("Receipts\\" + name));
    }
    // Sorted by sequence because tests take the last element as the newest receipt and count new
    // ones from a remembered size. A receipt without a sequence would sort as 0, at the front.
    std::sort(all.begin(), all.end(), [](const Map& a, const Map& b) {
      return readNumber(a, "sequence", 0) < readNumber(b, "sequence", 0);
    });
    return all;
  }
  std::vector<std::string> receiptStates() {
    std::vector<std::string> states;
    for (const auto& receipt : receipts()) states.push_back(readText(receipt, "state"));
    return states;
  }

  // A reminder on screen: scheduled, then fired by an alarm process.
  void fired(std::int64_t serverRevision = 4) {
    (void)result("scheduleReminder", scheduleRequest({{"serverRevision", serverRevision}}));
    // Set directly, so the only receipt at this point is the "scheduled_local" one from
    // scheduling; no "fired" receipt has been written.
    setAlarm({{"status", "fired"}, {"occurrenceId", kOccurrence}});
  }
};

TEST_F(ReminderMachineTest, FirstScheduleRegistersOneTaskAndReportsScheduledLocal) {
  // The start boundary expected below is this time in UTC: with the clock at 22:13:20, ten minutes
  // or 600,000 ms later gives 22:23:20.
  const std::int64_t at = now() + 10 * kMinute;
  EXPECT_EQ(result("scheduleReminder", scheduleRequest({{"extra", "kept"}, {"taskId", kTask}})),
            answer("scheduled", 1));
  const Map record = alarm();
  EXPECT_EQ(record.at("status"), Value("scheduled"));
  // On a first schedule the original time equals the requested one. The occurrence stays empty
  // until the reminder fires.
  EXPECT_EQ(record.at("originalAtEpochMs"), Value(at));
  EXPECT_EQ(record.at("occurrenceId"), Value(""));
  EXPECT_EQ(record.at("extra"), Value("kept")) << "the request is stored whole";
  const std::string generation = readText(record, "generation");
  EXPECT_TRUE(isUuid(generation));

  ASSERT_EQ(scheduler->tasks.size(), 1u);
  const ReminderTask& task = scheduler->tasks.at(kReminder);
  // Record, task and alarm arguments must all carry one generation, since the arguments are what
  // the alarm process is started with.
  EXPECT_EQ(task.generation, generation);
  EXPECT_EQ(task.atEpochMs, at);
  EXPECT_EQ(task.startBoundary, "2023-11-14T22:23:20.000Z");
  EXPECT_EQ(alarmArguments(task), std::string("--korvel-alarm ") + kReminder + " " + generation);
  EXPECT_EQ(receiptStates(), std::vector<std::string>{"scheduled_local"});
  EXPECT_EQ(shell->receiptsAnnounced, 1) << "the main window hears of every receipt";

  // The same request again: nothing written, registered or reported.
  const auto before = *records;
  EXPECT_EQ(result("scheduleReminder", scheduleRequest({{"extra", "kept"}, {"taskId", kTask}})),
            answer("scheduled", 1));
  // Comparing every record also proves that the generation did not change and no second receipt
  // was written.
  EXPECT_EQ(*records, before);
  EXPECT_EQ(scheduler->registered, 1);
}

TEST_F(ReminderMachineTest, ScheduleRefusalsNameTheirCause) {
  struct Case {
    const char* name;
    bool seeded;  // a scheduled record of revision 2 exists
    Map request;
    std::string error;
  };
  const std::string longTitle(2001, 'x');
  // Some cases also fix the order of the checks. An empty request lacks the id too but is refused
  // for its profile, so that check comes first. A title of 4097 bytes fails as a text field before
  // the title's own limit is applied, which refuses 2001 bytes. A time equal to now already counts
  // as past, and the "after 9999" value is one millisecond beyond 23:59:59 on the last day of that
  // year.
  const Case cases[] = {
      {"other profile", false, scheduleRequest({{"profileId", "other"}}),
       "This reminder belongs to an inactive profile"},
      {"older epoch", false, scheduleRequest({{"activationEpoch", std::int32_t{0}}}),
       "This reminder belongs to an inactive profile"},
      {"empty request", false, Map{}, "This reminder belongs to an inactive profile"},
      {"no id", false, without(scheduleRequest(), "id"), "Missing id"},
      {"bad id", false, scheduleRequest({{"id", "not-a-uuid"}}), "Invalid reminder identifier"},
      {"no title", false, without(scheduleRequest(), "title"), "Missing title"},
      {"empty title", false, scheduleRequest({{"title", ""}}), "Invalid reminder fields"},
      {"2001-byte title", false, scheduleRequest({{"title", longTitle}}),
       "Invalid reminder fields"},
      {"4097-byte title", false, scheduleRequest({{"title", std::string(4097, 'x')}}),
       "Invalid text field"},
      {"revision 0", false, scheduleRequest({{"revision", std::int32_t{0}}}),
       "Invalid reminder fields"},
      {"bad task id", false, scheduleRequest({{"taskId", "task-1"}}), "Invalid reminder fields"},
      {"null time", false, scheduleRequest({{"atEpochMs", nullptr}}), "Invalid numeric field"},
      {"time now", false, scheduleRequest({{"atEpochMs", now()}}), "Reminder time is in the past"},
      {"after 9999", false, scheduleRequest({{"atEpochMs", std::int64_t{253402300799001}}}),
       "Unsupported reminder time"},
      {"older revision", true, scheduleRequest({{"revision", std::int32_t{1}}}),
       "Stale reminder revision"},
      {"same revision, new title", true,
       scheduleRequest({{"revision", std::int32_t{2}}, {"title", "another"}}),
       "Changed reminder requires a new revision"},
      {"same revision, new time", true,
       scheduleRequest({{"revision", std::int32_t{2}}, {"atEpochMs", now() + 20 * kMinute}}),
       "Changed reminder requires a new revision"},
  };
  for (const auto& c : cases) {
    // Clearing also removes the active profile, so it is activated again. Seeded cases then store
    // revision 2, which makes revision 1 older and a changed title or time at 2 a conflict.
    records->clear();
    activate("guest", 1);
    if (c.seeded) {
      (void)result("scheduleReminder", scheduleRequest({{"revision", std::int32_t{2}}}));
    }
    const auto before = *records;
    EXPECT_EQ(platformError("scheduleReminder", c.request), c.error) << c.name;
    EXPECT_EQ(*records, before) << c.name << ": a refusal writes nothing";
  }
}

TEST_F(ReminderMachineTest, ANewerRevisionUpdatesInPlaceOrRegistersAfresh) {
  struct Case {
    const char* name;
    std::string status;  // of the stored record, revision 1, server revision 0
    bool taskGone;
    Map request;
    std::string answered;
    // True when the record must get a new generation and a task to match; false means the
    // generation must stay.
    bool newTask;
    // Only the receipts added by the second request, not the one left by the first schedule.
    std::vector<std::string> newReceipts;
  };
  // Each request is laid over revision 1 and server revision 0, so empty braces repeat the first
  // request exactly. A repeat leaves a dismissed or cancelled reminder as it is, but registers
  // again when the record is failed, registering, of an older epoch or without its task. An update
  // in place adds a receipt only when the server revision changes and the status can be reported:
  // "fired" can, "presenting" cannot.
  const Case cases[] = {
      {"new title, same time",
       "scheduled",
       false,
       {{"revision", std::int32_t{2}}, {"title", "جديد"}},
       "scheduled",
       false,
       {}},
      {"new server revision",
       "scheduled",
       false,
       {{"revision", std::int32_t{2}}, {"serverRevision", std::int32_t{3}}},
       "scheduled",
       false,
       {"scheduled_local"}},
      {"same revision, new server revision",
       "scheduled",
       false,
       {{"serverRevision", std::int32_t{3}}},
       "scheduled",
       false,
       {"scheduled_local"}},
      {"fired, new server revision",
       "fired",
       false,
       {{"revision", std::int32_t{2}}, {"serverRevision", std::int32_t{3}}},
       "fired",
       false,
       {"fired"}},
      {"presenting reports nothing",
       "presenting",
       false,
       {{"revision", std::int32_t{2}}, {"serverRevision", std::int32_t{3}}},
       "presenting",
       false,
       {}},
      {"dismissed, same revision", "dismissed", false, {}, "dismissed", false, {}},
      {"cancelled, same revision", "cancelled", false, {}, "cancelled", false, {}},
      {"new time",
       "scheduled",
       false,
       {{"revision", std::int32_t{2}}, {"atEpochMs", now() + 20 * kMinute}},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"task gone", "scheduled", true, {}, "scheduled", true, {"scheduled_local"}},
      {"cancelled, newer revision",
       "cancelled",
       false,
       {{"revision", std::int32_t{2}}},
       "scheduled",
       true,
       {"scheduled_local"}},
      {"failed before", "failed", false, {}, "scheduled", true, {"scheduled_local"}},
      {"registering before", "registering", false, {}, "scheduled", true, {"scheduled_local"}},
      {"record of an older epoch", "scheduled", false, {}, "scheduled", true, {"scheduled_local"}},
  };
  for (const auto& c : cases) {
    records->clear();
    scheduler->tasks.clear();
    activate("guest", 1);
    (void)result("scheduleReminder", scheduleRequest());
    // Puts the record into the state under test without walking there. Its generation and first
    // receipt remain those of the schedule just made.
    setAlarm({{"status", c.status}});
    // Picked out by its name because the table has no column for the epoch. 0 lies below the
    // active epoch 1, so the record no longer counts as current.
    if (std::string(c.name) == "record of an older epoch") {
      setAlarm({{"activationEpoch", std::int64_t{0}}});
    }
    if (c.taskGone) scheduler->disabled.insert(kReminder);
    // Taken after the record is prepared and before the request, so that any difference later
    // comes from the request alone.
    const std::string generation = readText(alarm(), "generation");
    const std::size_t receiptsBefore = receipts().size();
    const Map request = scheduleRequest(c.request);

    const Map answered = result("scheduleReminder", request);
    EXPECT_EQ(answered.at("status"), Value(c.answered)) << c.name;
    EXPECT_EQ(answered.at("revision"), Value(readNumber(request, "revision", 0))) << c.name;
    const Map record = alarm();
    // The title and server revision follow the request in every case, also where the delivery
    // state and the task stay untouched.
    EXPECT_EQ(readText(record, "title"), readText(request, "title")) << c.name;
    EXPECT_EQ(readNumber(record, "serverRevision", 0), readNumber(request, "serverRevision", 0))
        << c.name;
    // Checks both directions: a missing new generation fails a case that needs one, and an
    // unneeded one fails an update in place.
    EXPECT_EQ(readText(record, "generation") != generation, c.newTask) << c.name;
    if (c.newTask) {
      EXPECT_EQ(scheduler->tasks.at(kReminder).generation, readText(record, "generation"))
          << c.name;
    }
    std::vector<std::string> added;
    const auto all = receipts();
    // Receipts are sorted by sequence, so those from the old count onwards are the new ones.
    for (std::size_t i = receiptsBefore; i < all.size(); ++i) {
      added.push_back(readText(all[i], "state"));
      // The default of -1 makes a receipt without a server revision fail even where the request's
      // own is 0.
      EXPECT_EQ(readNumber(all[i], "serverRevision", -1), readNumber(request, "serverRevision", 0));
    }
    EXPECT_EQ(added, c.newReceipts) << c.name;
  }
}

TEST_F(ReminderMachineTest, AFailedRegistrationLeavesAFailedRecordAndReceipt) {
  // A text set here makes the fake's registration fail with it, and the caller must get that same
  // text back.
  scheduler->registerFails = "Register reminder failed (2147942405)";
  EXPECT_EQ(platformError("scheduleReminder", scheduleRequest()),
            "Register reminder failed (2147942405)");
  // The request is not lost when registration fails: its record stays, marked failed, and one
  // receipt reports it.
  EXPECT_EQ(alarm().at("status"), Value("failed"));
  ASSERT_EQ(receipts().size(), 1u);
  const Map receipt = receipts().front();
  EXPECT_EQ(receipt.at("state"), Value("failed"));
  // These three fields belong to receipts about a failed or refused response. No command was
  // involved here, so they must be missing rather than empty.
  EXPECT_FALSE(receipt.contains("command_id"));
  EXPECT_FALSE(receipt.contains("error_code"));
  EXPECT_FALSE(receipt.contains("actual_state"));

  // The same request once the scheduler works again registers it.
  scheduler->registerFails.clear();
  // Revision 1 is sent again unchanged. A failed record is no obstacle to the same revision, so a
  // retry needs no new one.
  EXPECT_EQ(result("scheduleReminder", scheduleRequest()), answer("scheduled", 1));
}

TEST_F(ReminderMachineTest, CancelKeepsACancelledRecordAndReportsOnce) {
  // A reminder the host never saw.
  EXPECT_EQ(result("cancelReminder", cancelRequest()), answer("cancelled", 2));
  // A cancel for an unknown reminder still creates a record. It is what later requests are
  // compared with, and repeating a schedule at the same revision leaves a cancelled record
  // cancelled.
  EXPECT_EQ(alarm().at("status"), Value("cancelled"));
  EXPECT_EQ(receiptStates(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(result("cancelReminder", cancelRequest({{"revision", std::int32_t{3}}})),
            answer("cancelled", 3));
  EXPECT_EQ(receiptStates(), std::vector<std::string>{"cancelled"}) << "nothing new to report";
  // The revision moves on to 3 although no receipt was added, which is why the cancel with
  // revision 2 that follows is stale.
  EXPECT_EQ(readNumber(alarm(), "revision", 0), 3);

  EXPECT_EQ(platformError("cancelReminder", cancelRequest({{"revision", std::int32_t{2}}})),
            "Stale reminder cancellation");
  for (const Map& request :
       {cancelRequest({{"revision", std::int32_t{0}}}), without(cancelRequest(), "revision")}) {
    // A missing revision is refused just like 0; there is no default that would let it pass.
    EXPECT_EQ(platformError("cancelReminder", request), "Invalid cancellation revision");
  }
  EXPECT_EQ(platformError("cancelReminder", cancelRequest({{"profileId", "other"}})),
            "This reminder belongs to an inactive profile");
}

TEST_F(ReminderMachineTest, CancellingAScheduledReminderDeletesItsTaskAndChangesItsGeneration) {
  (void)result("scheduleReminder", scheduleRequest());
  const std::string generation = readText(alarm(), "generation");
  scheduler->deleteFails = "Cancel scheduled reminder failed (2147942405)";
  // The scheduler's error reaches the caller, but the record has already been written as
  // "cancelling" with a new generation. A task left behind therefore still carries the old
  // generation and no longer matches the record.
  EXPECT_EQ(platformError("cancelReminder", cancelRequest()),
            "Cancel scheduled reminder failed (2147942405)");
  EXPECT_EQ(alarm().at("status"), Value("cancelling"));
  EXPECT_NE(readText(alarm(), "generation"), generation) << "an open dialog closes at once";
  // No "cancelled" receipt may exist until the task is really gone.
  EXPECT_EQ(receiptStates(), std::vector<std::string>{"scheduled_local"});

  scheduler->deleteFails.clear();
  // Sending the same cancel again at the same revision finishes the work, so "cancelling" is a
  // state to resume from and not an end state.
  EXPECT_EQ(result("cancelReminder", cancelRequest()), answer("cancelled", 2));
  EXPECT_TRUE(scheduler->tasks.empty());
  EXPECT_EQ(receiptStates(), (std::vector<std::string>{"scheduled_local", "cancelled"}));
}

TEST_F(ReminderMachineTest, AcceptedDismissAndSnooze) {
  fired();
  EXPECT_EQ(result("respondToReminder", respondRequest()), answer("dismissed", 1));
  Map record = alarm();
  EXPECT_EQ(record.at("status"), Value("dismissed"));
  // The command id is remembered to recognise a replay. An empty response status marks an accepted
  // response; a refused one stores its status there instead.
  EXPECT_EQ(record.at("lastCommandId"), Value(kCommand));
  EXPECT_EQ(record.at("lastResponseStatus"), Value(""));
  EXPECT_TRUE(scheduler->tasks.empty());
  Map receipt = receipts().back();
  EXPECT_EQ(receipt.at("state"), Value("dismissed"));
  EXPECT_EQ(receipt.at("occurrence_id"), Value(kOccurrence));
  EXPECT_FALSE(receipt.contains("command_id"));

  // Starts the second half from nothing, so that the remembered dismissal cannot affect the
  // snooze.
  records->clear();
  scheduler->tasks.clear();
  activate("guest", 1);
  fired();
  const std::string generation = readText(alarm(), "generation");
  const std::int64_t until = now() + 10 * kMinute;
  EXPECT_EQ(result("respondToReminder",
                   respondRequest({{"action", "snooze"}, {"snoozedUntilEpochMs", until}})),
            answer("snoozed", 1));
  record = alarm();
  EXPECT_EQ(record.at("status"), Value("snoozed"));
  // Snoozing moves the alarm time to the chosen one and registers a new task under a new
  // generation, so the task that already fired no longer matches the record.
  EXPECT_EQ(record.at("atEpochMs"), Value(until));
  EXPECT_NE(readText(record, "generation"), generation);
  EXPECT_EQ(scheduler->tasks.at(kReminder).generation, readText(record, "generation"));
  EXPECT_EQ(scheduler->tasks.at(kReminder).atEpochMs, until);
  receipt = receipts().back();
  EXPECT_EQ(receipt.at("state"), Value("snoozed"));
  EXPECT_EQ(receipt.at("snoozed_until"), Value(isoUtc(until)));
}

TEST_F(ReminderMachineTest, RefusedResponsesAreRecordedAndRemembered) {
  struct Case {
    const char* name;
    Map recordChanges;  // applied to the fired record; "absent" removes it
    Map requestChanges;
    std::string status;
    std::string code;
    std::string actual;
  };
  // Most refusals depend on one changed field. An expiry must lie after now but not too far ahead:
  // one minute is accepted, now and three minutes are not. A snooze of ten minutes is accepted
  // elsewhere, 25 hours is not. A snoozed reminder with another occurrence is "stale" and not
  // "not_active", so the occurrence is compared before the status.
  const Case cases[] = {
      {"no record", {{"absent", true}}, {}, "not_active", "not_active", "failed"},
      {"record of an older epoch",
       {{"activationEpoch", std::int64_t{0}}},
       {},
       "not_active",
       "not_active",
       "failed"},
      {"another occurrence",
       {{"occurrenceId", "A9B8C7D6-0000-4000-8000-000000000002"}},
       {},
       "stale",
       "stale_occurrence",
       "fired"},
      {"still scheduled",
       {{"status", "scheduled"}},
       {},
       "not_active",
       "not_active",
       "scheduled_local"},
      {"already dismissed", {{"status", "dismissed"}}, {}, "not_active", "not_active", "dismissed"},
      {"presenting", {{"status", "presenting"}}, {}, "not_active", "not_active", "failed"},
      {"other base revision",
       {},
       {{"actionBaseRevision", std::int32_t{3}}},
       "stale",
       "stale_revision",
       "fired"},
      {"no base revision",
       {},
       {{"actionBaseRevision", Value("absent")}},
       "stale",
       "stale_revision",
       "fired"},
      {"expired", {}, {{"expiresAtEpochMs", now()}}, "expired", "expired_action", "fired"},
      {"expiry three minutes ahead",
       {},
       {{"expiresAtEpochMs", now() + 3 * kMinute}},
       "expired",
       "expired_action",
       "fired"},
      {"no expiry",
       {},
       {{"expiresAtEpochMs", Value("absent")}},
       "expired",
       "expired_action",
       "fired"},
      {"older revision", {{"revision", std::int64_t{5}}}, {}, "stale", "stale_revision", "fired"},
      {"snooze 25 hours",
       {},
       {{"action", "snooze"}, {"snoozedUntilEpochMs", now() + 25 * 60 * kMinute}},
       "expired",
       "invalid_snooze_time",
       "fired"},
      {"snooze into the past",
       {},
       {{"action", "snooze"}, {"snoozedUntilEpochMs", now()}},
       "expired",
       "invalid_snooze_time",
       "fired"},
      {"snoozed reminder, stale occurrence",
       {{"status", "snoozed"}, {"occurrenceId", "A9B8C7D6-0000-4000-8000-000000000002"}},
       {},
       "stale",
       "stale_occurrence",
       "snoozed"},
  };
  for (const auto& c : cases) {
    records->clear();
    scheduler->tasks.clear();
    activate("guest", 1);
    fired();
    Map changes = c.recordChanges;
    // The marker is taken out of a copy of the changes. The erase count tells whether it was
    // there, and so whether to delete the record or apply the changes.
    if (changes.erase("absent") > 0) {
      store.deleteRecord(alarmKey(kReminder));
    } else {
      setAlarm(changes);
    }
    Map request = respondRequest();
    // A value of "absent" removes the key from the request, which differs from sending null: null
    // is a numeric field error, not a recorded refusal.
    for (const auto& [key, value] : c.requestChanges) {
      if (value == Value("absent")) {
        request.erase(key);
      } else {
        request[key] = value;
      }
    }
    // Taken once the record is prepared; it is empty in the case without a record.
    const Map before = alarm();
    const std::size_t receiptsBefore = receipts().size();

    // The first answer carries the request's revision, 1, even where the record stands at 5. The
    // replay below answers with the record's revision, so 5 in that case.
    EXPECT_EQ(result("respondToReminder", request), answer(c.status, 1)) << c.name;
    const auto all = receipts();
    // Stops the test on a wrong count, since the checks that follow read the last receipt as the
    // one for this refusal.
    ASSERT_EQ(all.size(), receiptsBefore + 1) << c.name;
    const Map& receipt = all.back();
    EXPECT_EQ(receipt.at("state"), Value("failed")) << c.name;
    EXPECT_EQ(receipt.at("error_code"), Value(c.code)) << c.name;
    EXPECT_EQ(receipt.at("actual_state"), Value(c.actual)) << c.name;
    EXPECT_EQ(receipt.at("command_id"), Value(kCommand)) << c.name;
    EXPECT_EQ(receipt.at("serverRevision"), Value(std::int64_t{4})) << c.name;

    const Map after = alarm();
    // True for the missing record and for the one at epoch 0. Neither is current, so nothing is
    // remembered in it and the receipt names no occurrence.
    if (before.empty() || readNumber(before, "activationEpoch", 0) != 1) {
      EXPECT_EQ(after, before) << c.name << ": an inactive record is left alone";
      EXPECT_FALSE(receipt.contains("occurrence_id")) << c.name;
      continue;
    }
    // The delivery state, generation and task stay; the refusal is remembered.
    EXPECT_EQ(after.at("status"), before.at("status")) << c.name;
    EXPECT_EQ(after.at("generation"), before.at("generation")) << c.name;
    EXPECT_EQ(after.at("lastResponseStatus"), Value(c.status)) << c.name;
    // The refusal never lowers the revision: a record at 5 stays at 5 against a request of 1, and
    // the others stay at 1.
    EXPECT_EQ(after.at("revision"),
              Value(std::max<std::int64_t>(1, readNumber(before, "revision", 0))))
        << c.name;
    // A replay answers the same refusal and records nothing more.
    EXPECT_EQ(result("respondToReminder", request),
              answer(c.status, readNumber(after, "revision", 0)))
        << c.name;
    EXPECT_EQ(receipts().size(), receiptsBefore + 1) << c.name;
  }
}

TEST_F(ReminderMachineTest, ResponseErrorsAndReplays) {
  fired();
  // These requests are malformed or belong to an inactive profile, so they end in an error and not
  // in a recorded refusal. Server revision 0 is invalid here although scheduling accepts it. The
  // epoch must match exactly: 2 is refused even though it is newer than the active 1.
  const struct {
    const char* name;
    Map request;
    std::string error;
  } errors[] = {
      {"null base revision", respondRequest({{"actionBaseRevision", nullptr}}),
       "Invalid numeric field"},
      {"server revision 0", respondRequest({{"serverRevision", std::int32_t{0}}}),
       "Invalid reminder response revision"},
      {"no revision", without(respondRequest(), "revision"), "Invalid reminder response revision"},
      {"unknown action", respondRequest({{"action", "later"}}), "Unknown reminder response"},
      {"no command", without(respondRequest(), "commandId"), "Missing commandId"},
      {"bad occurrence", respondRequest({{"occurrenceId", "x"}}), "Invalid reminder identifier"},
      {"no action", without(respondRequest(), "action"), "Missing action"},
      {"inactive profile", respondRequest({{"activationEpoch", std::int32_t{2}}}),
       "This reminder belongs to an inactive profile"},
  };
  for (const auto& c : errors) {
    // Unlike a refusal, an error leaves no receipt and no remembered command, so the command id is
    // still free for the valid response sent after the loop.
    const auto before = *records;
    EXPECT_EQ(platformError("respondToReminder", c.request), c.error) << c.name;
    EXPECT_EQ(*records, before) << c.name;
  }

  EXPECT_EQ(result("respondToReminder", respondRequest()), answer("dismissed", 1));
  const std::size_t count = receipts().size();
  // Replays answer the first answer, whatever the record says by now.
  system->nowMs += 10 * kMinute;
  // The request is built anew after the clock moved, so its expiry is ten minutes later than in
  // the first one. It is still taken as the same command: the expiry is not part of what must
  // match.
  EXPECT_EQ(result("respondToReminder", respondRequest()), answer("dismissed", 1));
  EXPECT_EQ(receipts().size(), count);
  // The same command id with another action or server revision is a conflict and not a replay. A
  // changed occurrence is refused too, with a text of its own.
  EXPECT_EQ(platformError("respondToReminder", respondRequest({{"action", "snooze"}})),
            "Changed reminder response cannot reuse its identifier");
  EXPECT_EQ(
      platformError("respondToReminder", respondRequest({{"serverRevision", std::int32_t{5}}})),
      "Changed reminder response cannot reuse its identifier");
  EXPECT_EQ(
      platformError("respondToReminder",
                    respondRequest({{"occurrenceId", "A9B8C7D6-0000-4000-8000-000000000009"}})),
      "Changed occurrence cannot reuse its command identifier");
}

TEST_F(ReminderMachineTest, FailedTaskChangesInAResponseAreRecordedWithTheirCode) {
  const struct {
    const char* action;
    // Points at the fake's failure text, so one table can choose which scheduler step fails:
    // deleting for a dismissal, registering for a snooze.
    std::string* failure;
    const char* code;
  } cases[] = {{"dismiss", &scheduler->deleteFails, "native_cancel_failed"},
               {"snooze", &scheduler->registerFails, "native_schedule_failed"}};
  for (const auto& c : cases) {
    records->clear();
    scheduler->tasks.clear();
    activate("guest", 1);
    // Has to come before the failure is set, because it schedules a reminder and needs
    // registration to work.
    fired();
    *c.failure = "Step failed (5)";
    // Both actions send a snooze time; a dismissal is not refused for it and fails at the task
    // step as intended.
    EXPECT_EQ(platformError("respondToReminder",
                            respondRequest({{"action", c.action},
                                            {"snoozedUntilEpochMs", now() + 10 * kMinute}})),
              "Step failed (5)")
        << c.action;
    c.failure->clear();
    // The response was valid and the work had begun, so the record ends as "failed". A refusal
    // would have kept its delivery state.
    EXPECT_EQ(alarm().at("status"), Value("failed")) << c.action;
    const Map receipt = receipts().back();
    EXPECT_EQ(receipt.at("state"), Value("failed")) << c.action;
    // The receipt names the step that failed and the command that asked for it, whereas the caller
    // gets the scheduler's own text.
    EXPECT_EQ(receipt.at("error_code"), Value(c.code)) << c.action;
    EXPECT_EQ(receipt.at("actual_state"), Value("failed")) << c.action;
    EXPECT_EQ(receipt.at("command_id"), Value(kCommand)) << c.action;
  }
}

}  // namespace
}  // namespace korvel::host
