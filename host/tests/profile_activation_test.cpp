// Profile activation through the dispatcher: validation before any write,
// removal of other profiles' alarms with their tasks, re-stamping, and the
// guest reminders that move into a newly connected account.
#include "korvel/host/profile_activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "korvel/host/field_readers.h"

namespace korvel::host {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::DispatcherTest;
using ::testing::UnorderedElementsAre;

// An account profile id as the application makes it: the server address in
// URL-safe Base64, "|" and the user id.
constexpr const char* kAccountId = "aHR0cHM6Ly9rb3J2ZWwuZXhhbXBsZQ==|42";
// Digits-only UUIDs, so a failure message shows at once which reminder it means. seed() also uses
// kThird as the generation of the records it writes, so in the transfer test the same text is both
// a reminder id and a generation.
const std::string kFirst = "11111111-1111-4111-8111-111111111111";
const std::string kSecond = "22222222-2222-4222-8222-222222222222";
const std::string kThird = "33333333-3333-4333-8333-333333333333";

// Works on the store and the fake scheduler directly to set up a state, then sends activateProfile
// through the dispatcher and reads both back. A record's stamp here is its profileId and
// activationEpoch taken together.
class ProfileActivationTest : public DispatcherTest {
 protected:
  // An absent transfer leaves the key out of the request altogether, while an empty list would
  // still be sent. The cases for a null or a text value therefore build their maps by hand.
  Map request(const std::string& profile, std::int64_t epoch, std::optional<List> transfer = {}) {
    Map map{{"profileId", profile}, {"activationEpoch", epoch}};
    if (transfer) map["transferReminderIds"] = *transfer;
    return map;
  }

  // An alarm record with its task and one receipt, as scheduling leaves them.
  void seed(const std::string& id, const std::string& profile, std::int64_t epoch) {
    // The status "fired" and the fixed generation serve as markers: activation may change only the
    // stamp, so tests look for both values afterwards.
    store.writeRecord(alarmKey(id), Map{{"id", id},
                                        {"profileId", profile},
                                        {"activationEpoch", epoch},
                                        {"status", "fired"},
                                        {"generation", kThird}});
    // The task carries the same generation as its record. The receipt id is the reminder id with
    // its first character replaced by A, so 1111... gives A111... and a test can work out the
    // receipt of any seeded reminder.
    scheduler->tasks[id] = ReminderTask{id, kThird, 5, ""};
    store.writeRecord(receiptKey("A" + id.substr(1)), Map{{"receiptId", "A" + id.substr(1)},
                                                          {"reminder_id", id},
                                                          {"profileId", profile},
                                                          {"activationEpoch", epoch}});
  }
  // Writes the one record under "Pending"; a second call would replace it, not add to it.
  void pending(const std::string& profile, std::int64_t epoch) {
    store.writeRecord(
        "Pending", Map{{"action", "add_task"}, {"profileId", profile}, {"activationEpoch", epoch}});
  }
  std::vector<std::string> alarmIds() { return store.listRecords("Alarms"); }
  // Cuts a record down to its stamp, so alarms, receipts and the pending action can all be
  // compared with one expected map whatever else they hold.
  Map stampOf(const std::string& key) {
    const Map record = store.readRecord(key);
    return Map{{"profileId", record.at("profileId")},
               {"activationEpoch", record.at("activationEpoch")}};
  }
};

TEST_F(ProfileActivationTest, RefusalsWriteNothing) {
  // The active epoch is 3, so cases about other faults use 4 and cannot fail merely as stale.
  // Epoch 2 is stale for guest itself, while 3 is stale only because another profile asks for it.
  // The "bad id" list starts with a good id, so the whole list has to be checked before anything
  // is written.
  const struct {
    const char* name;
    Map request;
    std::string error;
  } cases[] = {
      {"no profile", Map{{"activationEpoch", std::int64_t{4}}}, "Missing profileId"},
      {"empty profile", request("", 4), "Invalid profile activation"},
      {"plus", request("a+b", 4), "Invalid profile activation"},
      {"slash", request("a/b", 4), "Invalid profile activation"},
      {"colon", request("a:b", 4), "Invalid profile activation"},
      {"1025 bytes", request(std::string(1025, 'a'), 4), "Invalid profile activation"},
      {"negative epoch", request("guest", -1), "Invalid profile activation"},
      {"no epoch", Map{{"profileId", "guest"}}, "Invalid profile activation"},
      {"null epoch", Map{{"profileId", "guest"}, {"activationEpoch", nullptr}},
       "Invalid numeric field"},
      {"older epoch", request("guest", 2), "Stale profile activation"},
      {"other profile, same epoch", request(kAccountId, 3), "Stale profile activation"},
      {"transfer null",
       Map{{"profileId", kAccountId},
           {"activationEpoch", std::int64_t{4}},
           {"transferReminderIds", nullptr}},
       "Invalid guest reminder transfer"},
      {"transfer text",
       Map{{"profileId", kAccountId},
           {"activationEpoch", std::int64_t{4}},
           {"transferReminderIds", "x"}},
       "Invalid guest reminder transfer"},
      {"10001 ids", request(kAccountId, 4, List(10001, Value(kFirst))),
       "Invalid guest reminder transfer"},
      {"bad id", request(kAccountId, 4, List{Value(kFirst), Value("x")}),
       "Invalid guest reminder identifier"},
      {"number id", request(kAccountId, 4, List{Value(std::int64_t{1})}),
       "Invalid guest reminder identifier"},
      {"transfer into guest", request("guest", 4, List{Value(kFirst)}),
       "Only selected guest reminders can transfer"},
  };
  // One guest alarm with its task must exist, or a request wrongly let through would have nothing
  // to remove or re-stamp and the comparison below would prove little.
  activate("guest", 3);
  seed(kFirst, "guest", 3);
  for (const auto& c : cases) {
    // A copy of every record, taken anew for each case. Tasks live in the scheduler and not among
    // the records, hence the separate count of deletions.
    const auto before = *records;
    EXPECT_EQ(platformError("activateProfile", c.request), c.error) << c.name;
    EXPECT_EQ(*records, before) << c.name;
    EXPECT_EQ(scheduler->deleted, 0) << c.name;
  }

  // From an account, no transfer is possible.
  activate(kAccountId, 3);
  // Epoch 4 is newer than the account's 3, so only the transfer itself can be the cause of this
  // refusal.
  EXPECT_EQ(platformError("activateProfile", request("other", 4, List{Value(kFirst)})),
            "Only selected guest reminders can transfer");
  // "guest" at the epoch of an account activation is stale too.
  EXPECT_EQ(platformError("activateProfile", request("guest", 3)), "Stale profile activation");
}

// With no State record there is no epoch to compare against, so even 0, the lowest epoch that is
// not refused as negative, has to be accepted.
TEST_F(ProfileActivationTest, AFreshStoreAcceptsTheFirstActivation) {
  EXPECT_EQ(success("activateProfile", request("guest", 0)), Value(nullptr));
  const Map state = store.readRecord("State");
  EXPECT_EQ(state.at("profileId"), Value("guest"));
  EXPECT_EQ(state.at("activationEpoch"), Value(std::int64_t{0}));
}

TEST_F(ProfileActivationTest, TheSameProfileIsReStampedAndOthersAreRemovedWithTheirTasks) {
  activate("guest", 3);
  seed(kFirst, "guest", 3);
  seed(kSecond, kAccountId, 1);  // left over from an earlier account
  pending("guest", 3);
  Map state = store.readRecord("State");
  // Added to the record already there, so the profile and epoch stay in place. The last check of
  // the test shows that activation updates State and does not replace it with the two new fields.
  state["receiptSequence"] = std::int64_t{7};
  store.writeRecord("State", state);

  // Epoch 3 repeats the current activation and 5 is a newer one; both are accepted for the same
  // profile. The account's leftovers must go in the first round already, although the epoch does
  // not change there.
  for (const std::int64_t epoch : {3, 5}) {
    EXPECT_EQ(success("activateProfile", request("guest", epoch)), Value(nullptr)) << epoch;
    const Map stamp{{"profileId", "guest"}, {"activationEpoch", epoch}};
    EXPECT_EQ(alarmIds(), std::vector<std::string>{kFirst});
    EXPECT_EQ(stampOf(alarmKey(kFirst)), stamp);
    EXPECT_EQ(stampOf(receiptKey("A" + kFirst.substr(1))), stamp);
    EXPECT_EQ(stampOf("Pending"), stamp);
    // Only the stamp moves. A new generation here would part the record from its registered task,
    // which still carries the old one.
    EXPECT_EQ(store.readRecord(alarmKey(kFirst)).at("status"), Value("fired"));
    EXPECT_EQ(store.readRecord(alarmKey(kFirst)).at("generation"), Value(kThird));
  }
  EXPECT_EQ(store.listRecords("Receipts").size(), 1u);
  EXPECT_EQ(scheduler->tasks.size(), 1u) << "the account's task went with its record";
  EXPECT_TRUE(scheduler->tasks.contains(kFirst));
  EXPECT_EQ(store.readRecord("State").at("receiptSequence"), Value(std::int64_t{7}));
}

// Three guest reminders with one receipt each, of which two are selected. The third must lose its
// alarm, receipt and task, while the others keep theirs under the new stamp.
TEST_F(ProfileActivationTest, SelectedGuestRemindersMoveIntoANewAccount) {
  activate("guest", 3);
  seed(kFirst, "guest", 3);
  seed(kSecond, "guest", 3);
  seed(kThird, "guest", 3);
  pending("guest", 3);
  // Ids in either letter case name the same reminders.
  std::string second = kSecond;
  for (char& c : second) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(success("activateProfile", request(kAccountId, 4, List{Value(kFirst), Value(second)})),
            Value(nullptr));

  const Map stamp{{"profileId", kAccountId}, {"activationEpoch", std::int64_t{4}}};
  EXPECT_THAT(alarmIds(), UnorderedElementsAre(kFirst, kSecond));
  for (const auto& id : {kFirst, kSecond}) {
    EXPECT_EQ(stampOf(alarmKey(id)), stamp);
    EXPECT_EQ(stampOf(receiptKey("A" + id.substr(1))), stamp);
    EXPECT_EQ(store.readRecord(alarmKey(id)).at("status"), Value("fired")) << "delivery state kept";
  }
  EXPECT_EQ(store.listRecords("Receipts").size(), 2u);
  EXPECT_FALSE(scheduler->tasks.contains(kThird));
  EXPECT_TRUE(scheduler->tasks.contains(kFirst));
  // The pending action is dropped when the profile changes, even with a transfer; activating the
  // same profile again re-stamps it instead.
  EXPECT_EQ(store.readRecord("Pending"), Map{});
}

// The guest-to-account switch sends no transfer list, which shows that guest reminders move only
// when they are selected.
TEST_F(ProfileActivationTest, AnyOtherSwitchRemovesEverything) {
  const struct {
    const char* from;
    const char* to;
  } switches[] = {{kAccountId, "guest"}, {kAccountId, "other"}, {"guest", kAccountId}};
  for (const auto& s : switches) {
    // Records and tasks are held apart, so both are emptied before each switch is set up afresh.
    records->clear();
    scheduler->tasks.clear();
    activate(s.from, 3);
    seed(kFirst, s.from, 3);
    pending(s.from, 3);
    scheduler->deleteFails = "Cancel scheduled reminder failed (5)";  // ignored
    EXPECT_EQ(success("activateProfile", request(s.to, 4)), Value(nullptr)) << s.to;
    scheduler->deleteFails.clear();
    // The records go even though deleting the task failed. The task list is not checked, because a
    // failed deletion may leave the task behind.
    EXPECT_TRUE(alarmIds().empty()) << s.to;
    EXPECT_TRUE(store.listRecords("Receipts").empty()) << s.to;
    EXPECT_EQ(store.readRecord("Pending"), Map{}) << s.to;
    EXPECT_EQ(store.readRecord("State").at("profileId"), Value(s.to));
  }
}

}  // namespace
}  // namespace korvel::host
