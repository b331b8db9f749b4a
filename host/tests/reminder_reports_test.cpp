/*
 * Checks how reminder receipts are numbered, pruned, listed and acknowledged, and how alarm
 * snapshots and the pending action are answered. Receipts are mostly written by calling addReceipt
 * directly, while listing and acknowledging go through the fixture by method name, so the two
 * sides meet only in the stored records. The active profile and epoch decide what those calls
 * return or delete. Two storage wrappers over the same fake records count receipt reads or stop a
 * call part way, and a second ReminderReports object on those records plays another process. A
 * seeded random run compares pruning with a simple model.
 */
#include "korvel/host/reminder_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "dispatcher_fixture.h"

namespace korvel::host {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::DispatcherTest;
using ::testing::ElementsAre;

constexpr const char* kReminder = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kCommand = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Gives each test a ReminderReports on the fixture's own store and clock, so a receipt added
// directly is visible to calls made through success().
class ReminderReportsTest : public DispatcherTest {
 protected:
  // Raised by the callback passed to reports, so it shows how often that callback ran; objects
  // built without a callback leave it alone.
  int receiptsRecorded = 0;
  ReminderReports reports{store, clock, [this] { ++receiptsRecorded; }};

  // Builds an alarm record as a source for receipts. The epoch and serverRevision are deliberately
  // 32-bit, while the receipts are expected to hold 64-bit values, so the widening is exercised
  // too. The empty occurrenceId stands for "none" and must not reach the receipt.
  Map alarm(const std::string& profile, std::int64_t epoch) {
    return Map{{"id", kReminder},
               {"profileId", profile},
               {"activationEpoch", std::int32_t(epoch)},
               {"serverRevision", std::int32_t{4}},
               {"revision", std::int64_t{9}},
               {"occurrenceId", ""},
               {"atEpochMs", std::int64_t{1700000600000}}};
  }

  // Returns bare record names without the group, so a caller has to put "Receipts\\" in front
  // before reading one.
  std::vector<std::string> receiptKeys() {
    std::vector<std::string> keys;
    for (const auto& name : store.listRecords("Receipts")) keys.push_back(name);
    return keys;
  }
};

TEST_F(ReminderReportsTest, AddReceiptWritesTheWholeReceiptWithTheNextSequence) {
  activate("guest", 2);
  Map source = alarm("guest", 2);
  source["occurrenceId"] = "A9B8C7D6-0000-4000-8000-000000000001";
  // A non-null request supplies command_id. The second receipt below passes nullptr and must lack
  // the key altogether, not hold an empty value.
  const Map request{{"commandId", kCommand}};
  const Map first = reports.addReceipt(source, "snoozed", &request, "", "");
  // snoozed_until is the alarm's atEpochMs as text: 1700000600000 is 600 seconds after the clock's
  // 1700000000000, so 22:13:20 becomes 22:23:20. The empty error and state arguments leave no
  // error_code or actual_state, which the whole-map comparison would catch.
  const Map expected{{"receiptId", "00000000-0000-4000-8000-000000000001"},
                     {"reminder_id", kReminder},
                     {"profileId", "guest"},
                     {"activationEpoch", std::int64_t{2}},
                     {"serverRevision", std::int64_t{4}},
                     {"revision", std::int64_t{9}},
                     {"state", "snoozed"},
                     {"timestamp", "2023-11-14T22:13:20.000Z"},
                     {"createdAtMs", std::int64_t{1700000000000}},
                     {"sequence", std::int64_t{1}},
                     {"occurrence_id", "A9B8C7D6-0000-4000-8000-000000000001"},
                     {"command_id", kCommand},
                     {"snoozed_until", "2023-11-14T22:23:20.000Z"}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(store.readRecord("Receipts\\00000000-0000-4000-8000-000000000001"), expected);

  system->nowMs += 1;
  const Map second =
      reports.addReceipt(alarm("guest", 2), "failed", nullptr, "native_schedule_failed", "failed");
  EXPECT_EQ(second.at("sequence"), Value(std::int64_t{2}));
  EXPECT_EQ(second.at("error_code"), Value("native_schedule_failed"));
  EXPECT_EQ(second.at("actual_state"), Value("failed"));
  // Optional keys are left out when they have no value: this alarm has an empty occurrenceId,
  // there is no request, and the state is not "snoozed".
  for (const char* absent : {"occurrence_id", "command_id", "snoozed_until"}) {
    EXPECT_FALSE(second.contains(absent)) << absent;
  }
  // The last number handed out is kept in the State record, so numbering continues from storage
  // and not from what one object remembers.
  EXPECT_EQ(store.readRecord("State").at("receiptSequence"), Value(std::int64_t{2}));
  EXPECT_EQ(receiptsRecorded, 2);
}

TEST_F(ReminderReportsTest, The501stReceiptPrunesExactlyTheOneWithTheSmallestSequence) {
  // Activation has to come before the guest receipt is written, because activating a profile drops
  // receipts of other profiles.
  activate("account", 1);
  // The oldest receipt belongs to another profile and sorts last by name.
  const std::string oldest = "FFFFFFFF-0000-4000-8000-000000000000";
  store.writeRecord(
      "Receipts\\" + oldest,
      Map{{"receiptId", oldest}, {"profileId", "guest"}, {"sequence", std::int32_t{1}}});
  // State is read, changed and written back so that its other entries survive. With the counter at
  // 1, the next receipt gets sequence 2.
  Map state = store.readRecord("State");
  state["receiptSequence"] = std::int64_t{1};
  store.writeRecord("State", state);

  for (int i = 0; i < 499; ++i)
    (void)reports.addReceipt(alarm("account", 1), "fired", nullptr, "", "");
  // The planted receipt has sequence 1 and the loop added 2 to 500, so the store is exactly full
  // and nothing has been pruned yet.
  EXPECT_EQ(receiptKeys().size(), 500u);
  (void)reports.addReceipt(alarm("account", 1), "fired", nullptr, "", "");
  const auto keys = receiptKeys();
  EXPECT_EQ(keys.size(), 500u);
  // Sequence 501 pushes out sequence 1. Pruning by name would have spared this receipt, since it
  // sorts last, and pruning within one profile would have spared it as a guest receipt.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), oldest), 0);
  // All 500 are returned because the only receipt of another profile is the one just pruned.
  EXPECT_EQ(success("getReminderReceipts").as<List>()->size(), 500u);
}

// Counts the receipt records read through it.
class CountingStorage final : public RecordStorage {
 public:
  // The counter is held by reference, so the caller's int must outlive this storage. The records
  // are shared, so writes made here are seen by the fixture's store.
  CountingStorage(std::shared_ptr<testing::FakeRecords> records, int& receiptReads)
      : inner_(std::move(records)), receiptReads_(receiptReads) {}
  std::optional<channel::Bytes> read(std::string_view key) override {
    // Counts the attempt before reading, so a lookup that finds nothing counts as well. Listing
    // names is not counted.
    if (key.starts_with("Receipts\\")) ++receiptReads_;
    return inner_.read(key);
  }
  void write(std::string_view key, const channel::Bytes& sealed) override {
    inner_.write(key, sealed);
  }
  void remove(std::string_view key) override { inner_.remove(key); }
  std::vector<std::string> list(std::string_view group) override { return inner_.list(group); }

 private:
  testing::FakeStorage inner_;
  int& receiptReads_;
};

// Ends a call half way, as a process killed in it would: the change after
// the given number of changes fails (negative: none does).
class InterruptingStorage final : public RecordStorage {
 public:
  explicit InterruptingStorage(std::shared_ptr<testing::FakeRecords> records)
      : inner_(std::move(records)) {}
  // The number of writes and removals still allowed. With 2, two changes go through and the third
  // throws; the value then stays 0, so later changes fail too until it is set again. Reads and
  // listings keep working.
  int changesLeft = -1;

  std::optional<channel::Bytes> read(std::string_view key) override { return inner_.read(key); }
  void write(std::string_view key, const channel::Bytes& sealed) override {
    change();
    inner_.write(key, sealed);
  }
  void remove(std::string_view key) override {
    change();
    inner_.remove(key);
  }
  std::vector<std::string> list(std::string_view group) override { return inner_.list(group); }

 private:
  void change() {
    // Thrown before the inner storage is touched, so the failing change leaves no trace while
    // earlier ones remain.
    if (changesLeft == 0) throw HostError("interrupted");
    if (changesLeft > 0) --changesLeft;
  }
  testing::FakeStorage inner_;
};

TEST_F(ReminderReportsTest, PruningReadsNoReceiptsAndKeepsTheNewest500) {
  activate("account", 1);
  int receiptReads = 0;
  // A separate store over the same records: only reads made through this one are counted, so the
  // test can inspect receipts through the fixture's store without disturbing the count.
  NativeStore counted(std::make_unique<CountingStorage>(records, receiptReads),
                      std::make_unique<testing::FakeSealer>());
  ReminderReports mine(counted, clock);
  for (int i = 0; i < 520; ++i)
    (void)mine.addReceipt(alarm("account", 1), "fired", nullptr, "", "");
  EXPECT_EQ(receiptReads, 0) << "its own receipts are known without reading them back";
  // Sequences 21 to 520 are left. The two receipts added next get 521 and 522 and push out 21 and
  // 22.
  EXPECT_EQ(receiptKeys().size(), 500u);

  // Another process adds two receipts (pruning two of this object's) and the
  // application acknowledges the second.
  const auto theirs = *reports.addReceipt(alarm("account", 1), "snoozed", nullptr, "", "")
                           .at("receiptId")
                           .as<std::string>();
  const auto acknowledged = *reports.addReceipt(alarm("account", 1), "dismissed", nullptr, "", "")
                                 .at("receiptId")
                                 .as<std::string>();
  EXPECT_EQ(success("acknowledgeReminderReceipts", Map{{"ids", List{Value(acknowledged)}}}),
            Value(nullptr));
  // Acknowledging 522 leaves 23 to 521, one below the limit, so the next receipt, 523, must prune
  // nothing. An object relying only on its own memory of what is stored would get this wrong.
  EXPECT_EQ(receiptKeys().size(), 499u);

  (void)mine.addReceipt(alarm("account", 1), "fired", nullptr, "", "");
  EXPECT_EQ(receiptReads, 0) << "the oldest receipt is found without reading receipts";

  // What is kept is exactly the 500 highest sequences of everything written:
  // 523 receipts, the acknowledged one gone, the 22 oldest pruned.
  std::vector<std::int64_t> sequences;
  for (const auto& name : receiptKeys()) {
    EXPECT_NE(name, acknowledged);
    sequences.push_back(*store.readRecord("Receipts\\" + name).at("sequence").as<std::int64_t>());
  }
  std::sort(sequences.begin(), sequences.end());
  // Must stop the test on failure, since front() and back() need a non-empty vector.
  ASSERT_EQ(sequences.size(), 500u);
  EXPECT_EQ(sequences.front(), 23);
  EXPECT_EQ(sequences.back(), 523);
  EXPECT_TRUE(store.readRecord("Receipts\\" + theirs).contains("sequence"));
}

TEST_F(ReminderReportsTest, ReceiptsOfTheActiveProfileAndEpochComeOldestFirst) {
  // With no profile activated yet the answer is an empty list, not an error.
  EXPECT_EQ(success("getReminderReceipts"), Value(List{}));
  activate("guest", 2);
  (void)reports.addReceipt(alarm("guest", 2), "scheduled_local", nullptr, "", "");
  (void)reports.addReceipt(alarm("guest", 1), "fired", nullptr, "", "");
  (void)reports.addReceipt(alarm("other", 2), "fired", nullptr, "", "");
  (void)reports.addReceipt(alarm("guest", 2), "dismissed", nullptr, "", "");

  std::vector<std::string> states;
  const Value answer = success("getReminderReceipts");
  for (const Value& receipt : *answer.as<List>()) {
    states.push_back(*receipt.as<Map>()->at("state").as<std::string>());
  }
  // The second receipt fails on epoch and the third on profile, so both must match for a receipt
  // to be returned.
  EXPECT_THAT(states, ElementsAre("scheduled_local", "dismissed"));
  EXPECT_EQ(receiptKeys().size(), 4u) << "other profiles' receipts stay stored";
}

TEST_F(ReminderReportsTest, AcknowledgingDeletesOnlyCurrentReceiptsAndIsRepeatable) {
  activate("guest", 2);
  const auto mine = *reports.addReceipt(alarm("guest", 2), "fired", nullptr, "", "")
                         .at("receiptId")
                         .as<std::string>();
  const auto foreign = *reports.addReceipt(alarm("other", 2), "fired", nullptr, "", "")
                            .at("receiptId")
                            .as<std::string>();
  // Three kinds of id in one call: a current receipt, one of another profile, and a well-formed id
  // that names no receipt. The last two are passed over without an error, which is also why
  // repeating the call succeeds.
  const Map ids{{"ids", List{Value(mine), Value(foreign), Value(kCommand)}}};
  EXPECT_EQ(success("acknowledgeReminderReceipts", ids), Value(nullptr));
  EXPECT_THAT(receiptKeys(), ElementsAre(foreign));
  EXPECT_EQ(success("acknowledgeReminderReceipts", ids), Value(nullptr));
  EXPECT_EQ(success("acknowledgeReminderReceipts", Map{{"ids", List{}}}), Value(nullptr));
  EXPECT_THAT(receiptKeys(), ElementsAre(foreign));
}

TEST_F(ReminderReportsTest, MalformedAcknowledgementsAreRefused) {
  activate("guest", 2);
  const auto first = *reports.addReceipt(alarm("guest", 2), "fired", nullptr, "", "")
                          .at("receiptId")
                          .as<std::string>();
  const auto second = *reports.addReceipt(alarm("guest", 2), "fired", nullptr, "", "")
                           .at("receiptId")
                           .as<std::string>();

  // One id more than the 500 receipts kept by default. The ids are valid, so only the length can
  // cause the refusal.
  List tooMany(501, Value(first));
  for (const Value& arguments : {Value(Map{}), Value(Map{{"ids", nullptr}}),
                                 Value(Map{{"ids", first}}), Value(Map{{"ids", tooMany}})}) {
    EXPECT_EQ(platformError("acknowledgeReminderReceipts", arguments),
              "Invalid receipt acknowledgment");
  }
  // These refusals concern the argument as a whole and come before any deletion, so even the list
  // full of valid ids removed nothing.
  EXPECT_EQ(receiptKeys().size(), 2u);

  // Deletions made before a bad element stay made.
  for (const Value& bad : {Value("not-an-id"), Value(std::int64_t{1}), Value(nullptr)}) {
    // The first round deletes the receipt; in later rounds its id is already gone, is passed over,
    // and the bad element still causes the error.
    EXPECT_EQ(platformError("acknowledgeReminderReceipts", Map{{"ids", List{Value(first), bad}}}),
              "Invalid receipt identifier");
  }
  EXPECT_THAT(receiptKeys(), ElementsAre(second));
}

TEST_F(ReminderReportsTest, SnapshotSummarisesTheCurrentAlarmRecords) {
  activate("guest", 2);
  const std::string snoozedId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string dismissedId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  const std::string foreignId = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
  store.writeRecord(alarmKey(snoozedId), Map{{"id", snoozedId},
                                             {"profileId", "guest"},
                                             {"activationEpoch", std::int32_t{2}},
                                             {"revision", std::int32_t{3}},
                                             {"serverRevision", std::int32_t{7}},
                                             {"status", "snoozed"},
                                             {"originalAtEpochMs", std::int64_t{1700000000000}},
                                             {"atEpochMs", std::int64_t{1700000600000}},
                                             {"title", "دواء"},
                                             {"taskId", kCommand},
                                             {"generation", kCommand}});
  // Has no revisions or times and a null taskId, to show the defaults: missing numbers become 0,
  // and a null taskId is left out of the answer.
  store.writeRecord(alarmKey(dismissedId), Map{{"id", dismissedId},
                                               {"profileId", "guest"},
                                               {"activationEpoch", std::int64_t{2}},
                                               {"status", "dismissed"},
                                               {"title", "x"},
                                               {"taskId", nullptr}});
  // Right profile but no activationEpoch, so it does not count as current and must be missing from
  // the snapshot.
  store.writeRecord(alarmKey(foreignId),
                    Map{{"id", foreignId}, {"profileId", "guest"}, {"status", "scheduled"}});

  // Stored names change on the way out: status becomes nativeStatus and originalAtEpochMs becomes
  // sourceAtEpochMs, while generation is not passed on. Here "snoozed" gives enabled true and
  // "dismissed" gives false. List comparison also fixes the order of the entries.
  const Value expected = List{
      Map{{"id", snoozedId},
          {"profileId", "guest"},
          {"activationEpoch", std::int64_t{2}},
          {"revision", std::int64_t{3}},
          {"serverRevision", std::int64_t{7}},
          {"nativeStatus", "snoozed"},
          {"sourceAtEpochMs", std::int64_t{1700000000000}},
          {"atEpochMs", std::int64_t{1700000600000}},
          {"title", "دواء"},
          {"enabled", true},
          {"taskId", kCommand}},
      Map{{"id", dismissedId},
          {"profileId", "guest"},
          {"activationEpoch", std::int64_t{2}},
          {"revision", std::int64_t{0}},
          {"serverRevision", std::int64_t{0}},
          {"nativeStatus", "dismissed"},
          {"sourceAtEpochMs", std::int64_t{0}},
          {"atEpochMs", std::int64_t{0}},
          {"title", "x"},
          {"enabled", false}},
  };
  EXPECT_EQ(success("getReminderSnapshot"), expected);
}

TEST_F(ReminderReportsTest, PendingActionIsConsumedOnceAndOnlyByItsProfileAndEpoch) {
  const Map action{{"action", "open_task"},
                   {"taskId", kCommand},
                   {"profileId", "guest"},
                   {"activationEpoch", std::int64_t{2}}};
  activate("guest", 2);
  store.writeRecord("Pending", action);
  EXPECT_EQ(success("getPendingAction"), Value(action));
  // Nothing pending is answered with an empty map, not null.
  EXPECT_EQ(success("getPendingAction"), Value(Map{}));

  // Stored for the guest, read after an account became active, or after a
  // newer activation of the same profile: nothing, and the action is gone.
  for (const auto& [profile, epoch] : {std::pair{"account", 3}, std::pair{"guest", 3}}) {
    activate("guest", 2);
    store.writeRecord("Pending", action);
    activate(profile, epoch);
    EXPECT_EQ(success("getPendingAction"), Value(Map{})) << profile;
    // Checked after the read, so the test requires the action to be gone by then without saying
    // whether the activation or the read removed it.
    EXPECT_FALSE(records->contains("Pending")) << profile;
  }
}

// Receipts added by two processes, acknowledged in between (some lists
// refused half way), a profile change dropping some, and calls ended half way
// at every kind of step: after each complete receipt exactly the highest
// sequences of what was stored before plus the new one remain.
TEST_F(ReminderReportsTest, PruningKeepsTheNewestThroughAcknowledgementsAndInterruptedCalls) {
  // Small enough that pruning happens constantly within 400 steps.
  constexpr std::size_t kLimit = 5;
  activate("guest", 1);
  // The store below takes ownership; this plain pointer only serves to set changesLeft and is
  // valid as long as fragile lives.
  auto* interrupting = new InterruptingStorage(records);
  NativeStore fragile(std::unique_ptr<RecordStorage>(interrupting),
                      std::make_unique<testing::FakeSealer>());
  ReminderReports first(fragile, clock, {}, kLimit);
  ReminderReports second(store, clock, {}, kLimit);

  // Reads the real contents through the fixture's store, which never fails on purpose. Ordering by
  // sequence makes begin() the oldest receipt.
  const auto stored = [&] {
    std::map<std::int64_t, std::string> bySequence;
    for (const auto& name : receiptKeys()) {
      const Map receipt = store.readRecord("Receipts\\" + name);
      bySequence.emplace(*receipt.at("sequence").as<std::int64_t>(), name);
    }
    return bySequence;
  };

  // The fixed seed makes every run take the same steps, so the step number in a failure trace is
  // enough to reproduce it.
  std::mt19937 random(20261218);
  const auto pick = [&](int below) { return static_cast<int>(random() % below); };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const auto before = stored();
    const int kind = pick(10);
    if (kind < 5) {
      ReminderReports& writer = pick(2) == 0 ? first : second;
      const Map written = writer.addReceipt(alarm("guest", 1), "fired", nullptr, "", "");
      // The model: add the new receipt, then drop the lowest sequences down to the limit. With 3
      // to 7 stored, adding 8 leaves 4 to 8. It loops because an interrupted call may have left
      // more than one receipt too many.
      auto expected = before;
      expected.emplace(*written.at("sequence").as<std::int64_t>(),
                       *written.at("receiptId").as<std::string>());
      while (expected.size() > kLimit) expected.erase(expected.begin());
      ASSERT_EQ(stored(), expected);
    } else if (kind < 7) {
      // Allows 0 to 7 changes, so the call may stop at different points or finish normally.
      // Nothing is checked here; the next step takes whatever was left behind as its starting
      // point.
      interrupting->changesLeft = pick(8);
      try {
        (void)first.addReceipt(alarm("guest", 1), "fired", nullptr, "", "");
      } catch (const HostError&) {
      }
      // Lifts the interruption, otherwise later complete calls through first would fail as well.
      interrupting->changesLeft = -1;
    } else if (kind < 9) {
      List ids;
      auto expected = before;
      bool refused = false;
      for (const auto& [sequence, name] : before) {
        // Picks about a third of the receipts. One pick in six becomes a bad id that ends the
        // list, and only receipts listed before it are removed from the model, matching deletions
        // that stay made after a refusal.
        if (pick(3) != 0) continue;
        if (pick(6) == 0) {
          ids.emplace_back("not-an-id");
          refused = true;
          break;
        }
        ids.emplace_back(name);
        expected.erase(sequence);
      }
      const Map arguments{{"ids", ids}};
      if (refused) {
        EXPECT_EQ(platformError("acknowledgeReminderReceipts", arguments),
                  "Invalid receipt identifier");
      } else {
        EXPECT_EQ(success("acknowledgeReminderReceipts", arguments), Value(nullptr));
      }
      ASSERT_EQ(stored(), expected);
    } else if (!before.empty()) {
      // Another profile's receipt (pruning one of ours past the limit),
      // dropped by the next activation.
      const Map foreign = second.addReceipt(alarm("other", 1), "fired", nullptr, "", "");
      auto expected = before;
      // The name can be empty because this entry is erased again before the comparison. It must
      // still be added first, since it takes up a place: with 3 to 7 stored, foreign receipt 8
      // pushes out 3, and dropping 8 leaves 4 to 7.
      expected.emplace(*foreign.at("sequence").as<std::int64_t>(), "");
      while (expected.size() > kLimit) expected.erase(expected.begin());
      expected.erase(*foreign.at("sequence").as<std::int64_t>());
      // Activates the profile and epoch that are already active: the foreign receipt must go while
      // the guest's own receipts stay.
      EXPECT_EQ(success("activateProfile",
                        Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}}),
                Value(nullptr));
      ASSERT_EQ(stored(), expected);
    }
  }
}

}  // namespace
}  // namespace korvel::host
