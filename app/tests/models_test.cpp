/*
 * Pins the rules by which tasks, reminders, accounts and stored rows are read from JSON, written
 * back, copied and sorted. Small readers for integers, maps and times come first, since the record
 * tests rest on how they treat odd input. Bad values split into two groups throughout: some fall
 * back to a default, while others raise TypeError for a wrong shape or JsonError for broken text.
 * The last part runs the same texts through PayloadReader and through parseJson, asJson and
 * fromJson, and demands equal records or equal kinds of error. Expected times depend on the
 * process-wide TZ setting, so a test that changes it must put it back.
 */
#include "models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

namespace korvel::app {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// Local times in these tests are read in a fixed zone three hours ahead of
// UTC, without daylight saving, so that expectations hold on any machine.
const bool kLocalZone = [] {
  // POSIX zone texts give the offset to add to local time to reach UTC, so -3 means three hours
  // ahead. The angle brackets allow a sign and digits in the zone name, and the final 1 replaces a
  // TZ already set in the environment.
  setenv("TZ", "<+03>-3", 1);
  // The C library keeps its own copy of the zone rules, and this call refreshes it from TZ.
  tzset();
  // The value itself carries nothing; initialising a namespace constant is a way to run this code
  // before main starts the tests.
  return true;
}();

// A text that does not parse makes value() throw, so a mistyped constant stops the test instead of
// giving a wrong instant.
Instant at(std::string_view utc) { return parseTime(utc).value(); }

// Lists keys in the order the map yields them, so tests can check key order apart from the
// contents. This relies on Json keeping insertion order, which the "b" before "a" check below
// confirms.
std::vector<std::string> keysOf(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// ---- Readers ---------------------------------------------------------------

TEST(Readers, AsIntTruncatesNumbersParsesDecimalTextAndFallsBackOtherwise) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The fallback passed below is 7, and no input here equals 7, so an expected 7 means the value
  // was refused.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {5, 5},
      {-3, -3},
      {4.9, 4},
      {-4.9, -4},
      {"12", 12},
      {"-12", -12},
      {"+3", 3},
      {"-9223372036854775808", kMin},
      {"1.5", 7},
      {"abc", 7},
      {"", 7},
      {" 5", 7},
      {"9223372036854775808", 7},
      {true, 7},
      {nullptr, 7},
      {Json::array({1}), 7},
      {Json::object(), 7},
      {std::numeric_limits<std::uint64_t>::max(), 7},
      {1e300, 7},
  };
  for (const auto& [value, expected] : cases) {
    // Fractions are cut towards zero, so -4.9 gives -4 and not -5. Text must be a whole decimal
    // number from start to end: "1.5" and " 5" are refused. The range ends are exact too: the
    // lowest 64-bit value is read, while 9223372036854775808, one above the highest, falls back.
    EXPECT_EQ(asInt(value, 7), expected) << value.dump();
  }
  // With no fallback given, an unreadable value becomes 0.
  EXPECT_EQ(asInt(Json()), 0);
}

TEST(Readers, AsJsonKeepsMapsAndTurnsEverythingElseIntoAnEmptyMap) {
  const Json map = {{"b", 1}, {"a", {{"x", 2}}}};
  EXPECT_EQ(asJson(map), map);
  EXPECT_EQ(keysOf(asJson(map)), (std::vector<std::string>{"b", "a"}));
  // A null, a list, a text and a number all become an empty map, so a record reader given the
  // result finds no id and reports a TypeError.
  for (const Json& other : {Json(), Json::array({1}), Json("x"), Json(3)}) {
    EXPECT_EQ(asJson(other), Json::object()) << other.dump();
  }
}

TEST(Readers, ParseTimeReadsIsoTextsToTheMicrosecond) {
  // Digits past the sixth are cut, not rounded, so .1234569 becomes .123456. Offsets are
  // subtracted to reach UTC: 09:30 at +03:00 is 06:30, and 09:30 at -0130 is 11:00.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00.000Z"},
      {"2024-05-01T09:30:00.123456Z", "2024-05-01T09:30:00.123456Z"},
      {"2024-05-01T09:30:00.1234569Z", "2024-05-01T09:30:00.123456Z"},
      {"2024-05-01T09:30:00.5z", "2024-05-01T09:30:00.500Z"},
      {"2024-05-01 09:30:00+03:00", "2024-05-01T06:30:00.000Z"},
      {"2024-05-01T09:30-0130", "2024-05-01T11:00:00.000Z"},
      {"2024-05-01T09:30:00 +02", "2024-05-01T07:30:00.000Z"},
      {"20240501T093000Z", "2024-05-01T09:30:00.000Z"},
      {"2024-05-01T09Z", "2024-05-01T09:00:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      // Without a zone: local time (three hours ahead here).
      {"2024-05-01", "2024-04-30T21:00:00.000Z"},
      {"2024-05-01T09:30:00", "2024-05-01T06:30:00.000Z"},
      {"2024-05-01T09:30:00.000250", "2024-05-01T06:30:00.000250Z"},
  };
  for (const auto& [text, expected] : cases) {
    const auto instant = parseTime(Json(text));
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(instant) << text;
    EXPECT_EQ(formatTime(*instant), expected) << text;
  }
}

TEST(Readers, ALocalTimeSkippedByDaylightSavingReadsJustAfterTheJump) {
  // Clocks jump from 00:00 (+02) to 01:00 (+03) on the last Friday of April,
  // as in Egypt: 2024-04-26 has no local midnight.
  setenv("TZ", "EET-2EEST,M4.5.5/0,M10.5.4/24", 1);
  // In the rule above, M4.5.5/0 means month 4, last week, day 5 (Friday) at 00:00. The library
  // must load it before the three reads below.
  tzset();
  const auto midnight = parseTime("2024-04-26");
  const auto halfPast = parseTime("2024-04-26T00:30:00");
  const auto dayBefore = parseTime("2024-04-25");
  // The fixed zone comes back before the assertions, because a failing ASSERT_TRUE leaves the test
  // at once and would otherwise pass the changed zone on to later tests.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  ASSERT_TRUE(midnight && halfPast && dayBefore);
  // A skipped time is read with the offset in force before the jump: 00:00 minus two hours is
  // 22:00Z, the moment of the jump, which clocks show as 01:00. In the same way 00:30 becomes
  // 22:30Z, shown as 01:30.
  EXPECT_EQ(formatTime(*midnight), "2024-04-25T22:00:00.000Z");
  EXPECT_EQ(formatTime(*halfPast), "2024-04-25T22:30:00.000Z");
  // The day before has a normal midnight at +02, which shows that the zone rule itself was loaded.
  EXPECT_EQ(formatTime(*dayBefore), "2024-04-24T22:00:00.000Z");
}

TEST(Readers, ParseTimeGivesNoneForOtherValuesAndImpossibleTimes) {
  // Near misses of the accepted forms: hour 24, second 61, a day missing from a non-leap February,
  // a dot without digits, one-digit months, an offset of 24 hours, and a zone after a date that
  // has no time.
  for (const char* text : {"", "yesterday", "2024-13-01", "2023-02-29", "2024-05-00",
                           "2024-05-01T24:00:00Z", "2024-05-01T09:60Z", "2024-05-01T09:30:61Z",
                           "2024-05-01T09:30:00.Z", "2024-05-01T09:30:00Z junk", "2024-05-01Tx",
                           "2024-05-01T09:30+24:00", "2024-5-1", "2024-05-01Z"}) {
    EXPECT_FALSE(parseTime(Json(text))) << text;
  }
  // A number is refused even though 1714555800 would be a plausible count of seconds since 1970;
  // times are read from text.
  for (const Json& value : {Json(), Json(1714555800), Json::object(), Json(true)}) {
    EXPECT_FALSE(parseTime(value)) << value.dump();
  }
}

TEST(Readers, FormatTimeWritesUtcWithMillisecondsOrMicroseconds) {
  EXPECT_EQ(formatTime(Instant{}), "1970-01-01T00:00:00.000Z");
  // One microsecond before the epoch must round down to the previous second. Cutting towards zero
  // would give second 0 with a negative fraction.
  EXPECT_EQ(formatTime(Instant{} - microseconds(1)), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(formatTime(Instant{} + milliseconds(1714555800123)), "2024-05-01T09:30:00.123Z");
  // The writer's own output reads back to the same instant, far years included.
  for (const Instant instant : {at("2024-05-01T09:30:00.000001Z"), Instant(sys_days(-400y / 1 / 1)),
                                Instant(sys_days(12000y / 6 / 30)) + hours(5)}) {
    // The years -400 and 12000 do not fit four plain digits, so writer and reader must agree on a
    // form for them as well.
    EXPECT_EQ(parseTime(formatTime(instant)), instant) << formatTime(instant);
  }
}

TEST(Readers, Utf16LengthCountsSurrogatePairsTwice) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  // These Arabic letters take two bytes each in UTF-8 but one UTF-16 unit, so eight bytes count as
  // 4.
  EXPECT_EQ(utf16Length("مهمة"), 4u);
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // one emoji outside the BMP
  // One unit for "a", two for the emoji and one for the Arabic letter make 4.
  EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80ب"), 4u);
}

TEST(Readers, ParseJsonRejectsTextThatIsNotJson) {
  EXPECT_EQ(parseJson(R"({"a":[1]})"), Json({{"a", {1}}}));
  // Besides empty and unfinished text, this covers content after a complete value and a byte that
  // is not valid UTF-8 inside a string.
  for (const char* text : {"", "{", "{} x", "{\"a\":\"\xff\"}"}) {
    EXPECT_THROW(parseJson(text), JsonError) << text;
  }
}

// ---- Tasks -----------------------------------------------------------------

const char* const kFullTask = R"({
  "id": "t1", "title": "اشترِ الخبز", "notes": "من المخبز", "status": "completed",
  "due_at": "2024-05-01T09:30:00.000Z", "due_date": null, "time_zone": "Asia/Riyadh",
  "revision": 4, "deleted": false, "created_at": "2024-04-01T08:00:00.000Z",
  "updated_at": "2024-04-02T08:00:00.123456Z",
  "subtasks": [{"id": "s1", "title": "أولًا", "completed": true, "position": 2, "revision": 1},
               {"id": "s0", "title": "", "completed": false, "position": 1, "revision": 0}]})";

TEST(TaskItemJson, WritesTheKeysInOrderAndReadsItsOwnForm) {
  const Json stored = parseJson(kFullTask);
  const TaskItem task = TaskItem::fromJson(stored);
  // Equality holds because the sample already uses the writer's own form: UTC times with three
  // fraction digits, or six where microseconds are present, and a null for the missing due date.
  EXPECT_EQ(task.toJson(), stored);
  EXPECT_EQ(
      keysOf(task.toJson()),
      (std::vector<std::string>{"id", "title", "notes", "status", "due_at", "due_date", "time_zone",
                                "revision", "deleted", "created_at", "updated_at", "subtasks"}));
  // Steps keep the stored order.
  ASSERT_EQ(task.subtasks.size(), 2u);
  // The first stored step has position 2 and the second has position 1, so sorting by position
  // while reading would fail here.
  EXPECT_EQ(task.subtasks[0].id, "s1");
  EXPECT_EQ(keysOf(task.subtasks[0].toJson()),
            (std::vector<std::string>{"id", "title", "completed", "position", "revision"}));
}

TEST(TaskItemJson, ReadRulesFallBackToDefaults) {
  // Unknown or wrongly typed values are ignored here instead of failing the read: the status
  // "done" is not "completed", and the text "true" is not a boolean. The revision is more lenient
  // and accepts the text "12".
  const TaskItem task = TaskItem::fromJson({{"id", "t"},
                                            {"status", "done"},
                                            {"revision", "12"},
                                            {"deleted", "true"},
                                            {"title", nullptr},
                                            {"extra", 1}});
  EXPECT_EQ(task.title, "");
  EXPECT_EQ(task.notes, "");
  EXPECT_FALSE(task.completed);
  EXPECT_EQ(task.revision, 12);
  EXPECT_FALSE(task.deleted);
  EXPECT_EQ(task.timeZone, "Asia/Aden");
  EXPECT_TRUE(task.subtasks.empty());
  const Json written = task.toJson();
  EXPECT_EQ(written["created_at"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(written["status"], "open");
  EXPECT_FALSE(written.contains("extra"));  // the record form has exactly its own keys

  // The revision follows the integer rules above: 3.9 is cut to 3, and text that is no number
  // becomes 0.
  EXPECT_EQ(TaskItem::fromJson({{"id", "t"}, {"revision", 3.9}}).revision, 3);
  EXPECT_EQ(TaskItem::fromJson({{"id", "t"}, {"revision", "x"}}).revision, 0);
  EXPECT_FALSE(TaskItem::fromJson({{"id", "t"}, {"status", true}}).completed);
}

TEST(TaskItemJson, ADueDayShowsAtLocalMidnightAndIsWrittenBackUnchanged) {
  const TaskItem task = TaskItem::fromJson({{"id", "t"}, {"due_date", "2024-05-01"}});
  // Local midnight of May 1 is three hours earlier in UTC, hence 21:00 on April 30.
  EXPECT_EQ(task.displayDate(), at("2024-04-30T21:00:00Z"));
  const Json written = task.toJson();
  // The day is written back as the same plain day. Storing the displayed instant instead would
  // turn it into April 30 in UTC.
  EXPECT_EQ(written["due_date"], "2024-05-01");
  EXPECT_TRUE(written["due_at"].is_null());

  // When both due fields are present, the exact time decides the displayed date and the day is
  // passed over.
  EXPECT_EQ(TaskItem::fromJson(
                {{"id", "t"}, {"due_at", "2024-05-01T10:00:00+02:00"}, {"due_date", "2024-06-01"}})
                .displayDate(),
            at("2024-05-01T08:00:00Z"));
  EXPECT_FALSE(TaskItem::fromJson({{"id", "t"}}).displayDate());
}

TEST(TaskItemJson, ALocalDueTimeIsWrittenAsTheSameUtcInstant) {
  const TaskItem task = TaskItem::fromJson({{"id", "t"}, {"due_at", "2024-05-01T09:30:00"}});
  EXPECT_EQ(task.toJson()["due_at"], "2024-05-01T06:30:00.000Z");
}

TEST(TaskItemJson, MistypedOrMissingFieldsFailTheRead) {
  // The id must be present and be text. Other text fields may be missing or null but not of
  // another type, and subtasks must be a list of maps that follow the same rules.
  const std::vector<Json> broken = {
      Json::object(),
      {{"id", 5}},
      {{"id", nullptr}},
      {{"id", "t"}, {"title", 5}},
      {{"id", "t"}, {"notes", false}},
      {{"id", "t"}, {"due_date", 20240501}},
      {{"id", "t"}, {"time_zone", Json::array()}},
      {{"id", "t"}, {"subtasks", Json::object()}},
      {{"id", "t"}, {"subtasks", Json::array({"s1"})}},
      {{"id", "t"}, {"subtasks", Json::array({{{"title", "no id"}}})}},
      {{"id", "t"}, {"subtasks", Json::array({{{"id", "s"}, {"title", 1}}})}},
  };
  for (const auto& map : broken) {
    EXPECT_THROW(TaskItem::fromJson(map), TypeError) << map.dump();
  }
  // A list given directly is refused too; turning other values into an empty map is the work of
  // asJson, not of this reader.
  EXPECT_THROW(TaskItem::fromJson(Json::array()), TypeError);
}

TEST(TaskItemCopy, DueFieldsFollowTheCopyTable) {
  const Instant due = at("2024-05-01T09:00:00Z");
  const Instant otherDue = at("2024-06-01T09:00:00Z");
  TaskItem withTime;
  withTime.id = "t";
  withTime.dueAt = due;
  TaskItem withDay;
  withDay.id = "t";
  withDay.dueDate = "2024-05-01";

  // Holds the source task by reference, so both source tasks are declared before the table and
  // outlive it.
  struct Case {
    const char* name;
    const TaskItem& from;
    TaskChanges changes;
    std::optional<Instant> dueAt;
    std::optional<std::string> dueDate;
  };
  // Fields not named in the braces stay unset and mean "not given". The order of precedence is
  // clearDue, then dueAt, then dueDate. A new time erases the day, but a new day leaves the time,
  // so a copy can carry both.
  const std::vector<Case> cases = {
      {"clearDue wins over dueAt", withTime, {.dueAt = otherDue, .clearDue = true}, {}, {}},
      {"dueAt replaces a day", withDay, {.dueAt = otherDue}, otherDue, {}},
      {"dueDate alone keeps the time", withTime, {.dueDate = "2024-07-01"}, due, "2024-07-01"},
      {"dueAt and dueDate: the time wins",
       withDay,
       {.dueAt = otherDue, .dueDate = "2024-07-01"},
       otherDue,
       {}},
      {"neither keeps both", withDay, {.title = "x"}, {}, "2024-05-01"},
  };
  for (const auto& c : cases) {
    const TaskItem copy = c.from.copyWith(c.changes);
    EXPECT_EQ(copy.dueAt, c.dueAt) << c.name;
    EXPECT_EQ(copy.dueDate, c.dueDate) << c.name;
  }
}

TEST(TaskItemCopy, KeepsIdentityAndRevisionAndStampsTheUpdate) {
  TaskItem task = TaskItem::fromJson(parseJson(kFullTask));
  const Instant now = at("2025-01-01T00:00:00.000007Z");
  // The second argument fixes the update time, which makes an exact comparison possible. The new
  // step list replaces the old one as a whole, so two steps become one.
  const TaskItem copy = task.copyWith(
      {.title = "جديد", .completed = false, .subtasks = std::vector<TaskStep>{{"s9", "x"}}}, now);
  EXPECT_EQ(copy.id, task.id);
  EXPECT_EQ(copy.timeZone, task.timeZone);
  EXPECT_EQ(copy.revision, task.revision);
  EXPECT_EQ(copy.createdAt, task.createdAt);
  EXPECT_EQ(copy.updatedAt, now);
  EXPECT_EQ(copy.title, "جديد");
  EXPECT_EQ(copy.notes, task.notes);
  EXPECT_FALSE(copy.completed);
  EXPECT_EQ(copy.subtasks.size(), 1u);
  EXPECT_EQ(copy.dueAt, task.dueAt);

  // Without a given time the copy uses the current one, which can only be bounded by a clock
  // reading taken before and one taken after.
  const Instant before = nowUtc();
  const TaskItem stamped = task.copyWith({});
  EXPECT_GE(stamped.updatedAt, before);
  EXPECT_LE(stamped.updatedAt, nowUtc());
}

TEST(TaskStepCopy, TakesTheTitleAndKeepsWhatIsNotGiven) {
  const TaskStep step{"s", "قديم", true, 3, 2};
  // The title must be passed, while the completed flag and position are optional. The id and the
  // final value, revision 2, are carried over in both copies.
  EXPECT_EQ(step.copyWith("جديد"), (TaskStep{"s", "جديد", true, 3, 2}));
  EXPECT_EQ(step.copyWith("جديد", false, 9), (TaskStep{"s", "جديد", false, 9, 2}));
}

// ---- Reminders -------------------------------------------------------------

TEST(ReminderItemJson, WritesTheKeysInOrderAndReadsItsOwnForm) {
  const Json stored = {{"id", "r"},
                       {"title", "دواء"},
                       {"task_id", "t"},
                       {"fire_at", "2024-05-01T09:30:00.000Z"},
                       {"enabled", false},
                       {"revision", 3},
                       {"_local_revision", 8},
                       {"time_zone", "Asia/Aden"},
                       {"delivery_state", "scheduled"},
                       {"device_id", "d"},
                       {"deleted", true},
                       {"pending_action", "snooze"},
                       {"occurrence_id", "o"},
                       {"action_expires_at", "2024-05-01T10:00:00.000Z"},
                       {"snoozed_until", "2024-05-01T09:40:00.000001Z"},
                       {"pending_command_id", "c"},
                       {"action_base_revision", 2}};
  const ReminderItem reminder = ReminderItem::fromJson(stored);
  // Several values differ from what the reader would fill in by itself: enabled is false instead
  // of true, and the local revision is 8 instead of following revision 3. A field left unread
  // would therefore show up.
  EXPECT_EQ(reminder.toJson(), stored);
  EXPECT_EQ(keysOf(reminder.toJson()), keysOf(stored));
}

TEST(ReminderItemJson, ReadRulesFallBackToDefaults) {
  struct Case {
    Json map;
    std::int64_t localRevision;
  };
  // The local revision comes from its own key if readable, otherwise from the revision, otherwise
  // it is 1. A revision of 0 is a real value and stays 0. In the last case both are unreadable, so
  // the result is 1.
  const std::vector<Case> localRevisions = {
      {{{"id", "r"}, {"revision", 5}}, 5},
      {{{"id", "r"}}, 1},
      {{{"id", "r"}, {"revision", 0}}, 0},
      {{{"id", "r"}, {"revision", 5}, {"_local_revision", "7"}}, 7},
      {{{"id", "r"}, {"revision", "x"}, {"_local_revision", true}}, 1},
  };
  for (const auto& c : localRevisions) {
    EXPECT_EQ(ReminderItem::fromJson(c.map).localRevision, c.localRevision) << c.map.dump();
  }
  // A reminder is switched off by a real false alone; null, the text "false" and the number 0
  // leave it on.
  for (const Json& enabled : {Json(), Json("false"), Json(0), Json(true)}) {
    EXPECT_TRUE(ReminderItem::fromJson({{"id", "r"}, {"enabled", enabled}}).enabled)
        << enabled.dump();
  }
  EXPECT_TRUE(ReminderItem::fromJson({{"id", "r"}}).enabled);
  EXPECT_FALSE(ReminderItem::fromJson({{"id", "r"}, {"enabled", false}}).enabled);

  const ReminderItem bare =
      ReminderItem::fromJson({{"id", "r"}, {"action_base_revision", nullptr}});
  EXPECT_EQ(bare.deliveryState, "pending");
  EXPECT_EQ(bare.fireAt, Instant{});
  EXPECT_FALSE(bare.actionBaseRevision);
  // A null base revision means none, but a value that is present and unreadable becomes 0, so the
  // two cases stay distinct.
  EXPECT_EQ(ReminderItem::fromJson({{"id", "r"}, {"action_base_revision", "x"}}).actionBaseRevision,
            0);
  EXPECT_THROW(ReminderItem::fromJson({{"id", "r"}, {"device_id", 1}}), TypeError);
  EXPECT_THROW(ReminderItem::fromJson({{"title", "r"}}), TypeError);
}

TEST(ReminderItemCopy, CountsLocalRevisionsAndClearsTheReplayedAnswer) {
  ReminderItem reminder = ReminderItem::fromJson({{"id", "r"},
                                                  {"title", "قديم"},
                                                  {"task_id", "t"},
                                                  {"revision", 4},
                                                  {"_local_revision", 6},
                                                  {"device_id", "d"},
                                                  {"delivery_state", "fired"},
                                                  {"pending_action", "dismiss"},
                                                  {"occurrence_id", "o"},
                                                  {"action_expires_at", "2024-05-01T10:00:00Z"},
                                                  {"snoozed_until", "2024-05-01T10:00:00Z"},
                                                  {"pending_command_id", "c"},
                                                  {"action_base_revision", 3}});
  const Instant fire = at("2024-06-01T08:00:00Z");
  // Each copy adds one to the local revision, 6 to 7 to 8, while the plain revision stays at 4.
  // Copying also sets the delivery state back to "pending" from "fired".
  const ReminderItem once = reminder.copyWith({.enabled = false, .fireAt = fire});
  const ReminderItem twice = once.copyWith({.enabled = true, .title = "جديد"});
  EXPECT_EQ(twice.localRevision, 8);
  EXPECT_EQ(twice.revision, 4);
  EXPECT_EQ(twice.title, "جديد");
  // The second copy was given no fire time, so it keeps the one set by the first.
  EXPECT_EQ(twice.fireAt, fire);
  EXPECT_FALSE(once.enabled);
  EXPECT_TRUE(twice.enabled);
  EXPECT_EQ(twice.taskId, "t");
  EXPECT_EQ(twice.deviceId, "d");
  EXPECT_EQ(once.deliveryState, "pending");
  for (const auto& copy : {once, twice}) {
    // This tests whether the optional fields hold a value, so even a stored base revision of 0
    // would count as present and fail.
    EXPECT_FALSE(copy.pendingAction || copy.occurrenceId || copy.actionExpiresAt ||
                 copy.snoozedUntil || copy.pendingCommandId || copy.actionBaseRevision);
  }
}

// ---- Account, outbox and conflict rows ---------------------------------------

TEST(AccountJson, RoundTripsAndDefaultsTheZone) {
  const Account account = Account::fromJson({{"id", "u"}, {"email", "a@b.c"}});
  // An account without a zone gets the same default zone as a task without one.
  EXPECT_EQ(account.timeZone, "Asia/Aden");
  EXPECT_EQ(
      account.toJson(),
      Json({{"id", "u"}, {"email", "a@b.c"}, {"display_name", ""}, {"time_zone", "Asia/Aden"}}));
  EXPECT_THROW(Account::fromJson({{"email", "a@b.c"}}), TypeError);
}

TEST(RowRecords, ReadOutboxAndConflictRows) {
  // The body column holds JSON as text and is parsed while the row is read, so broken text fails
  // here with JsonError, whereas a numeric id gives TypeError.
  const PendingCommand command = PendingCommand::fromRow({{"sequence", 3},
                                                          {"id", "c"},
                                                          {"entity_type", "task"},
                                                          {"entity_id", "t"},
                                                          {"body", R"({"command_id":"c"})"},
                                                          {"error", nullptr}});
  EXPECT_EQ(command.id, "c");
  EXPECT_EQ(command.body, Json({{"command_id", "c"}}));
  EXPECT_FALSE(command.error);
  EXPECT_THROW(PendingCommand::fromRow(
                   {{"id", "c"}, {"entity_type", "task"}, {"entity_id", "t"}, {"body", "{"}}),
               JsonError);
  EXPECT_THROW(PendingCommand::fromRow(
                   {{"id", 1}, {"entity_type", "task"}, {"entity_id", "t"}, {"body", "{}"}}),
               TypeError);

  const Json conflictRow = {{"command_id", "c"},
                            {"entity_id", "t"},
                            {"entity_type", "task"},
                            {"message", "refused"},
                            {"remote_json", "[1]"}};
  // "[1]" is valid JSON but not a map, so it is read as an empty map. Text that is not JSON, as in
  // the row below, still throws.
  EXPECT_EQ(SyncConflict::fromRow(conflictRow).remote, Json::object());
  Json notJson = conflictRow;
  notJson["remote_json"] = "nope";
  EXPECT_THROW(SyncConflict::fromRow(notJson), JsonError);
}

// ---- Ordering ----------------------------------------------------------------

TaskItem task(std::string id, bool completed, std::optional<std::string> due, std::string created,
              std::optional<std::string> dueDay = std::nullopt) {
  // Sets the fields that the ordering test depends on, plus an id to recognise the task by; the
  // rest keep their defaults.
  TaskItem item;
  item.id = std::move(id);
  item.completed = completed;
  // Without a due text the time stays empty, which differs from an early date: such a task sorts
  // after the dated ones in its group.
  if (due) item.dueAt = at(*due);
  item.dueDate = std::move(dueDay);
  item.createdAt = at(created);
  return item;
}

std::vector<std::string> idsOf(const std::vector<TaskItem>& tasks) {
  std::vector<std::string> ids;
  for (const auto& item : tasks) ids.push_back(item.id);
  return ids;
}

TEST(TaskOrder, OpenFirstThenByDateThenNewestFirst) {
  // "undated" has the newest creation time and "done-early" the oldest due date, yet neither comes
  // first: completion is compared before the date, and the date before the creation time. A due
  // date in the year 9998 still comes before having none.
  std::vector<TaskItem> tasks = {
      task("done-early", true, "2020-01-01T00:00:00Z", "2024-01-01T00:00:00Z"),
      task("undated", false, std::nullopt, "2024-09-01T00:00:00Z"),
      task("late", false, "2024-06-01T00:00:00Z", "2024-01-01T00:00:00Z"),
      task("same-older", false, "2024-05-01T00:00:00Z", "2024-01-01T00:00:00Z"),
      task("same-newer", false, "2024-05-01T00:00:00Z", "2024-02-01T00:00:00Z"),
      // Local midnight of 2024-05-01 is 2024-04-30T21:00Z here: before the two above.
      task("day", false, std::nullopt, "2024-01-01T00:00:00Z", "2024-05-01"),
      task("far-but-dated", false, "9998-12-31T00:00:00Z", "2024-01-01T00:00:00Z"),
      task("done-undated", true, std::nullopt, "2024-01-01T00:00:00Z"),
  };
  sortTasks(tasks);
  EXPECT_THAT(idsOf(tasks), ElementsAre("day", "same-newer", "same-older", "late", "far-but-dated",
                                        "undated", "done-early", "done-undated"));
}

TEST(ReminderOrder, AscendingFireTime) {
  std::vector<ReminderItem> reminders(3);
  reminders[0].id = "b";
  reminders[0].fireAt = at("2024-05-02T00:00:00Z");
  reminders[1].id = "a";
  reminders[1].fireAt = at("2024-05-01T00:00:00Z");
  reminders[2].id = "c";
  reminders[2].fireAt = at("2024-05-03T00:00:00Z");
  sortReminders(reminders);
  EXPECT_EQ(reminders[0].id, "a");
  EXPECT_EQ(reminders[1].id, "b");
  EXPECT_EQ(reminders[2].id, "c");
}

// ---- Fast payload reading ------------------------------------------------------

// The fast reader must agree with the exact one on every text: same record, or
// the same kind of error.
template <class Record>
void expectSameReading(PayloadReader& reader, const std::string& text,
                       std::function<Record(PayloadReader&, std::string_view)> fast,
                       std::function<Record(const Json&)> exact) {
  // Stays empty when reading throws, so two failed readings compare as equal records and the error
  // names tell them apart.
  std::optional<Record> expected;
  std::string expectedError = "none";
  try {
    // A list or plain text at the top level passes parsing and becomes an empty map, so the
    // expected error is TypeError for the missing id, not JsonError.
    expected = exact(asJson(parseJson(text)));
  } catch (const TypeError&) {
    expectedError = "TypeError";
  } catch (const JsonError&) {
    expectedError = "JsonError";
  }
  std::optional<Record> actual;
  std::string actualError = "none";
  try {
    actual = fast(reader, text);
  } catch (const TypeError&) {
    actualError = "TypeError";
  } catch (const JsonError&) {
    actualError = "JsonError";
  }
  // Errors are compared by kind alone; message texts may differ between the two readers.
  EXPECT_EQ(actualError, expectedError) << text;
  EXPECT_EQ(actual, expected) << text;
}

TEST(PayloadReaderTest, AgreesWithTheExactReaderOnTasks) {
  // Covers places where a direct reader could drift from the exact one: repeated keys, unknown
  // nested values, numbers beyond the integer or floating-point range, a byte order mark, lone
  // surrogates and trailing text. The exact reader supplies the expected result, so none is
  // written here.
  const std::vector<std::string> texts = {
      kFullTask,
      R"({"id":"t","title":"a","title":"b","revision":"9","status":"completed"})",
      R"({"id":"t","revision":18446744073709551615,"deleted":"true","extra":{"x":[1,{"y":null}]}})",
      R"({"id":"t","revision":-2.7,"due_date":"2024-05-01","created_at":"bad"})",
      R"({"id":"t","revision":1e400})",
      R"({"id":"t","revision":123456789012345678901234567890})",
      R"({"id":"t","subtasks":[{"id":"s","position":"3","completed":"true"},{"id":"u"}]})",
      R"({"id":"t","subtasks":null,"title":null,"time_zone":null})",
      "\xEF\xBB\xBF{\"id\":\"t\"}",
      R"({"id":"t\u00e9\ud83d\ude00"})",
      R"({"id":"\ud800"})",
      R"({"id":"\udc00x"})",
      R"({"id":5})",
      R"({"title":"no id"})",
      R"({"id":"t","subtasks":{}})",
      R"({"id":"t","subtasks":[1]})",
      R"({"id":"t","notes":7})",
      R"([{"id":"t"}])",
      R"("text")",
      "{\"id\":\"\xff\"}",
      R"({"id":"t",})",
      R"({"id":"t"} trailing)",
      "",
  };
  // One reader serves the whole list, so state left behind by a failed or longer text would
  // disturb the readings that follow.
  PayloadReader reader;
  for (const auto& text : texts) {
    // The record type is named because it cannot be deduced from lambdas passed as std::function
    // parameters.
    expectSameReading<TaskItem>(
        reader, text, [](PayloadReader& r, std::string_view t) { return r.task(t); },
        [](const Json& map) { return TaskItem::fromJson(map); });
  }
}

TEST(PayloadReaderTest, AgreesWithTheExactReaderOnReminders) {
  // Reminders add defaults that depend on another key: with revision 5 and no local revision, the
  // local revision must become 5. A null base revision and one given as text are covered as well.
  const std::vector<std::string> texts = {
      R"({"id":"r","title":"x","fire_at":"2024-05-01T09:30:00.123456Z","enabled":null,
          "revision":"4","time_zone":"Asia/Aden","pending_action":"snooze",
          "action_base_revision":null,"snoozed_until":"2024-05-01T09:40:00Z"})",
      R"({"id":"r","revision":5})",
      R"({"id":"r","revision":5,"_local_revision":"x","enabled":false,"action_base_revision":"2"})",
      R"({"id":"r","revision":0,"deleted":true,"task_id":null,"device_id":"d"})",
      R"({"id":"r","delivery_state":3})",
      R"({"id":"r","enabled":"false","_local_revision":9.99})",
      R"({"id":"r"  )",
  };
  PayloadReader reader;
  for (const auto& text : texts) {
    expectSameReading<ReminderItem>(
        reader, text, [](PayloadReader& r, std::string_view t) { return r.reminder(t); },
        [](const Json& map) { return ReminderItem::fromJson(map); });
  }
}

}  // namespace
}  // namespace korvel::app
