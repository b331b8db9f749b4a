/*
 * Checks the functions that turn stored tasks and reminders, host messages and clock times into
 * what the screens show: labels, icons, filtered lists, cut texts, list edits and picker limits.
 * Most tests run a table of cases through one function and compare each result with the expected
 * value. The functions that depend on the time are handed a fixed "now" instead of reading the
 * clock. Tests of local time share a fixture that sets the process time zone before its first
 * test, and the task filter tests build their list on top of it.
 */
#include "ui/screen_logic.h"

#include <gtest/gtest.h>

#include <QTimeZone>
#include <algorithm>
#include <ctime>

namespace korvel::app::ui {
namespace {

// Builds a step that is open and at position 0 unless told otherwise; cases about order must
// therefore give positions themselves.
TaskStep stepOf(const char* id, const char* title, bool completed = false,
                std::int64_t position = 0) {
  TaskStep step;
  step.id = id;
  step.title = title;
  step.completed = completed;
  step.position = position;
  return step;
}

// Every case reads local time in a zone with daylight saving, so that days
// of 23 and 25 hours are covered.
class ScreenLogicTest : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite, and again for the suite of a derived fixture,
  // which inherits it. The call to tzset makes the C library read the changed variable; without it
  // the old zone could stay in effect.
  static void SetUpTestSuite() {
    qputenv("TZ", "Europe/Berlin");
    tzset();
  }
  static QDateTime local(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
  }
  static Instant instant(const QDateTime& t) { return fromDateTime(t); }
  // Expected times are formatted by Qt's own Arabic locale, so the cases do not depend on how its
  // data writes digits or the half of the day.
  static QString time(const QDateTime& t) {
    return QLocale("ar").toString(t.time(), QLocale::ShortFormat);
  }
};

TEST_F(ScreenLogicTest, DateLabelNamesNearDaysAndDatesOtherwise) {
  const QLocale ar("ar");
  // One minute past midnight, so that distance in hours and distance in days disagree: 23:59 today
  // is almost 24 hours away and still "today", while 23:59 yesterday is two minutes back and
  // already "yesterday".
  const QDateTime now = local(2026, 3, 10, 0, 1);
  struct Case {
    QDateTime at;
    bool includeTime;
    QString expected;
  };
  const QDateTime today = local(2026, 3, 10, 23, 59);
  const QDateTime yesterday = local(2026, 3, 9, 23, 59);
  const QDateTime tomorrow = local(2026, 3, 11, 0, 0);
  // Two days off on either side is the first distance without a name of its own, so the date is
  // written out.
  const QDateTime later = local(2026, 3, 12, 8, 0);
  const QDateTime earlier = local(2026, 3, 8, 8, 0);
  const Case cases[] = {
      {today, true, "اليوم، " + time(today)},
      {today, false, "اليوم"},
      {yesterday, true, "أمس، " + time(yesterday)},
      {tomorrow, false, "غدًا"},
      {later, true, ar.toString(later.date(), "d MMM yyyy") + "، " + time(later)},
      {earlier, false, ar.toString(earlier.date(), "d MMM yyyy")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dateLabel(instant(c.at), now, c.includeTime), c.expected)
        << c.at.toString().toStdString();
  }
  // No instant gives the text for "no date", whatever the current time is.
  EXPECT_EQ(dateLabel(std::nullopt, now), "بدون موعد");
}

TEST_F(ScreenLogicTest, DateLabelCountsCalendarDaysAcrossDaylightSaving) {
  // 29 March 2026 has 23 hours in Berlin: the next midnight is 23 hours on,
  // yet it is still the next day.
  const QDateTime now = local(2026, 3, 29, 10, 0);
  EXPECT_EQ(dateLabel(instant(local(2026, 3, 30, 0, 30)), now, false), "غدًا");
  // Just nine and a half hours lie between these two times, because the clock skips an hour in the
  // night; the dates still differ by one, which is what counts.
  EXPECT_EQ(dateLabel(instant(local(2026, 3, 28, 23, 30)), now, false), "أمس");
}

TEST_F(ScreenLogicTest, TaskDateLabelUsesTheDueDayWithoutTime) {
  const QDateTime now = local(2026, 3, 10, 12, 0);
  TaskItem task;
  task.dueDate = "2026-03-10";
  EXPECT_EQ(taskDateLabel(task, now), "اليوم");
  task.dueAt = instant(local(2026, 3, 11, 9, 0));
  // The day is cleared when the instant is set, so the label below can come from the instant alone
  // and includes the time.
  task.dueDate.reset();
  EXPECT_EQ(taskDateLabel(task, now), "غدًا، " + time(local(2026, 3, 11, 9, 0)));
  EXPECT_EQ(taskDateLabel(TaskItem{}, now), "بدون موعد");
}

TEST_F(ScreenLogicTest, ReminderStateTable) {
  struct Case {
    bool enabled;
    std::string delivery;
    std::optional<std::string> status;
    QString expected;
  };
  const std::string confirmed = "scheduled_local";
  const std::string pending = "pending";
  // For a disabled reminder, "cancelled" alone confirms the cancellation; with another status or
  // none the label says it is still waiting, even where the delivery state is confirmed. For an
  // enabled one the device's status decides the label, except that "on_other_device" is worded by
  // the delivery state, and "unsupported" or no status falls back to the delivery state entirely.
  const Case cases[] = {
      {false, pending, "cancelled", "أُلغي على هذا الجهاز"},
      {false, pending, "scheduled", "الإلغاء محفوظ • ينتظر تأكيد الجهاز"},
      {false, confirmed, "fired", "الإلغاء محفوظ • ينتظر تأكيد الجهاز"},
      {false, pending, std::nullopt, "الإلغاء محفوظ • ينتظر تأكيد الجهاز"},
      {true, pending, "scheduled", "مجدول على هذا الجهاز"},
      {true, pending, "permission_required", "يحتاج إذن المنبّه"},
      {true, pending, "past_due", "فات الموعد ولم يصدر تنبيه"},
      {true, pending, "missed", "فات الموعد ولم يصدر تنبيه"},
      {true, confirmed, "on_other_device", "أكد الجهاز الآخر الجدولة"},
      {true, pending, "on_other_device", "بانتظار الجهاز الآخر"},
      {true, pending, "failed", "لم يؤكد الجهاز الجدولة"},
      {true, pending, "dismissed", "أُوقف المنبّه على الجهاز"},
      {true, pending, "snoozed", "أُجّل المنبّه للغفوة"},
      {true, pending, "fired", "صدر التنبيه على الجهاز"},
      {true, pending, "expired", "انتهت مهلة الأمر؛ لم يُطبّق"},
      {true, pending, "stale", "تغيّر المنبّه؛ لم يُطبّق الأمر القديم"},
      {true, pending, "not_active", "لا يوجد تنبيه نشط لتطبيق الأمر"},
      {true, confirmed, "unsupported", "أكد الجهاز الجدولة"},
      {true, pending, "unsupported", "محفوظ • لم تُؤكد الجدولة"},
      {true, confirmed, std::nullopt, "أكد الجهاز الجدولة"},
      {true, pending, std::nullopt, "محفوظ • لم تُؤكد الجدولة"},
  };
  for (const Case& c : cases) {
    ReminderItem reminder;
    reminder.enabled = c.enabled;
    reminder.deliveryState = c.delivery;
    EXPECT_EQ(reminderState(reminder, c.status), c.expected)
        << c.enabled << " " << c.delivery << " " << c.status.value_or("none");
  }
}

TEST_F(ScreenLogicTest, SyncIconTakesTheFirstRuleThatApplies) {
  struct Case {
    SyncFacts facts;
    QString icon;
  };
  // The rows follow the precedence: syncing wins over being signed out and over an error, being
  // signed out comes next, then an error, and the "done" icon is what remains.
  const Case cases[] = {
      {{.signedIn = false, .syncing = true}, "sync"},
      {{.signedIn = false}, "offline"},
      {{.signedIn = true, .syncing = true, .hasError = true}, "sync"},
      {{.signedIn = true, .hasError = true}, "cloud-off"},
      {{.signedIn = true}, "cloud-done"},
  };
  for (const Case& c : cases) EXPECT_EQ(syncIcon(c.facts), c.icon);
}

// Tasks in store order, seen on 10 March 2026 at 15:00 local time.
class VisibleTasksTest : public ScreenLogicTest {
 protected:
  void SetUp() override {
    // Applies the given change to a fresh task and appends it. The order of these calls is the
    // store order that the expected lists below rely on.
    auto add = [this](const char* id, auto change) {
      TaskItem task;
      task.id = id;
      task.title = std::string("Task ") + id;
      change(task);
      tasks.push_back(task);
    };
    add("dueToday", [](TaskItem& t) { t.dueDate = "2026-03-10"; });
    add("laterToday", [this](TaskItem& t) { t.dueAt = instant(local(2026, 3, 10, 23, 59)); });
    // The first instant of the next day, one minute after the task before it: together they pin
    // the border between "today" and "upcoming" at midnight.
    add("tomorrowMidnight", [this](TaskItem& t) { t.dueAt = instant(local(2026, 3, 11, 0, 0)); });
    add("overdue", [this](TaskItem& t) { t.dueAt = instant(local(2026, 3, 9, 18, 0)); });
    add("overdueDay", [](TaskItem& t) { t.dueDate = "2026-03-09"; });
    // The search words sit in the notes and in a step, not in the title, and the step is partly in
    // capitals to test matching without regard to case.
    add("undated", [](TaskItem& t) {
      t.notes = "Call the bank";
      t.subtasks.push_back(stepOf("s1", "Print the INVOICE"));
    });
    // Due today but completed, so it must not turn up under "today".
    add("done", [](TaskItem& t) {
      t.completed = true;
      t.dueDate = "2026-03-10";
    });
  }

  // Builds a new index on every call, so a test may change the tasks between calls. The index
  // returns positions in the task list, which are turned into ids here to make failures readable.
  std::vector<std::string> visible(TaskFilter filter, const QString& query = QString()) {
    const TaskIndex index(tasks);
    std::vector<std::string> ids;
    for (int i : index.visible(filter, query, now))
      ids.push_back(tasks[static_cast<std::size_t>(i)].id);
    return ids;
  }

  std::vector<TaskItem> tasks;
  // Initialised when a test's fixture object is constructed, which happens after SetUpTestSuite
  // has set the zone; 15:00 is therefore Berlin time.
  QDateTime now = local(2026, 3, 10, 15, 0);
};

TEST_F(VisibleTasksTest, FiltersKeepStoreOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(visible(TaskFilter::All),
            (V{"dueToday", "laterToday", "tomorrowMidnight", "overdue", "overdueDay", "undated"}));
  // Overdue and undated tasks belong to neither "today" nor "upcoming"; of these filters just
  // "all" shows them.
  EXPECT_EQ(visible(TaskFilter::Today), (V{"dueToday", "laterToday"}));
  EXPECT_EQ(visible(TaskFilter::Upcoming), (V{"tomorrowMidnight"}));
  EXPECT_EQ(visible(TaskFilter::Done), (V{"done"}));
}

TEST_F(VisibleTasksTest, SearchLooksAtTitleNotesAndStepsIgnoringCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(visible(TaskFilter::All, "invoice"), (V{"undated"}));
  // Notes and step titles are joined with one space.
  EXPECT_EQ(visible(TaskFilter::All, "BANK Print"), (V{"undated"}));
  // Fails to match without the space, so words from two fields cannot run together into a false
  // hit.
  EXPECT_EQ(visible(TaskFilter::All, "bankprint"), V{});
  // The filter holds during a search too: the task with the invoice is open, so it is not found
  // among the completed ones.
  EXPECT_EQ(visible(TaskFilter::Done, "invoice"), V{});
  EXPECT_EQ(visible(TaskFilter::All, "task done"), V{});  // completed tasks only under "done"
  EXPECT_EQ(visible(TaskFilter::Done, "task done"), (V{"done"}));

  // Letters beyond ASCII change case too; Arabic is matched as it is.
  tasks[0].title = "Réunion ÉCOLE مراجعة الفاتورة";
  EXPECT_EQ(visible(TaskFilter::All, "école"), (V{"dueToday"}));
  EXPECT_EQ(visible(TaskFilter::All, "RÉUNION"), (V{"dueToday"}));
  EXPECT_EQ(visible(TaskFilter::All, "الفاتورة"), (V{"dueToday"}));
}

TEST_F(VisibleTasksTest, OverdueIsOpenAndBeforeNowOrBeforeToday) {
  // A task due on a day without a time is not overdue during that day: "dueToday" passes as not
  // overdue at 15:00, "overdueDay" from the day before is.
  for (const TaskItem& task : tasks) {
    const bool expected = task.id == "overdue" || task.id == "overdueDay";
    EXPECT_EQ(isOverdue(task, now), expected) << task.id;
  }
  TaskItem earlierToday;
  // One minute before now on the same day. A task with an instant is measured against the clock,
  // not against the start of the day.
  earlierToday.dueAt = instant(local(2026, 3, 10, 14, 59));
  EXPECT_TRUE(isOverdue(earlierToday, now));
}

TEST(HostActionTest, ActionsAreDecidedFromTheMap) {
  using K = HostAction::Kind;
  const QString longText = QString(300, QChar(u'ع'));
  // A missing title and an empty one are different results: adding a task gives none, while
  // sharing without a text gives an empty title.
  struct Case {
    QVariantMap map;
    bool busy;
    K kind;
    bool setsBusy;
    QString taskId;
    std::optional<QString> title;
  };
  // While busy, neither a receipt nor a request to add a task leads to an action. When both
  // spellings of the task id are present, "taskId" wins, and opening a task without an id does
  // nothing. An unknown action or type refreshes the inbox, but an empty map does not. Opening the
  // composer or the details is what sets busy; the refreshes leave it alone.
  const Case cases[] = {
      {{}, false, K::None, false, {}, std::nullopt},
      {{{"type", "reminder_receipt"}}, false, K::RefreshAlarms, false, {}, std::nullopt},
      {{{"type", "reminder_receipt"}}, true, K::None, false, {}, std::nullopt},
      {{{"action", "add_task"}}, false, K::OpenComposer, true, {}, std::nullopt},
      {{{"action", "add_task"}}, true, K::None, false, {}, std::nullopt},
      {{{"action", "share_text"}, {"text", longText}},
       false,
       K::OpenComposer,
       true,
       {},
       longText.left(256)},
      {{{"action", "share_text"}}, false, K::OpenComposer, true, {}, QString()},
      {{{"action", "open_task"}, {"task_id", "t1"}},
       false,
       K::OpenDetails,
       true,
       "t1",
       std::nullopt},
      {{{"action", "open_task"}, {"taskId", "t2"}, {"task_id", "t1"}},
       false,
       K::OpenDetails,
       true,
       "t2",
       std::nullopt},
      {{{"action", "open_task"}}, false, K::None, false, {}, std::nullopt},
      {{{"action", "something_new"}}, false, K::RefreshInbox, false, {}, std::nullopt},
      {{{"type", "other"}}, false, K::RefreshInbox, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const HostAction action = decideAction(c.map, c.busy);
    EXPECT_EQ(action.kind, c.kind) << c.map.keys().join(',').toStdString();
    EXPECT_EQ(action.setsBusy, c.setsBusy);
    EXPECT_EQ(action.taskId, c.taskId);
    EXPECT_EQ(action.title, c.title);
  }
}

TEST(HostActionTest, SharedTextIsCutBeforeASplitSurrogatePair) {
  // The emoji takes units 256 and 257, so a plain cut at 256 would keep half of its surrogate
  // pair. The result stops at 255 units instead.
  const QString text = QString(255, QChar(u'a')) + QString::fromUtf8("😀") + "tail";
  EXPECT_EQ(firstUnits(text, 256), QString(255, QChar(u'a')));
  EXPECT_EQ(firstUnits("short", 256), "short");
}

// Texts cut at 256 units with a character across the cut: it goes whole.
TEST(FirstUnitsTest, ACutKeepsEveryCharacterWholeOrLeavesItOut) {
  // Leaves room for one more unit, and the string below leaves room for two, so the character
  // appended to either one straddles the limit.
  const QString a255(255, QChar(u'a'));
  const QString beh(254, QChar(0x0628));  // ب
  struct Case {
    const char* name;
    QString text;
    QString expected;
  };
  // A character counts with everything joined to it. The thumb with its skin tone is 4 units and
  // 253 + 4 = 257, so it goes. The flag is 4 units as well, and 254 + 4 = 258. The family is three
  // pairs and two joiners, 8 units, and 250 + 8 = 258. Of 256 letters followed by a mark, the last
  // letter goes too although it would fit, since its mark would not.
  const Case cases[] = {
      {"emoji across the cut", a255 + QString::fromUtf8("😀tail"), a255},
      {"emoji ending at the cut", QString(254, QChar(u'a')) + QString::fromUtf8("😀tail"),
       QString(254, QChar(u'a')) + QString::fromUtf8("😀")},
      {"letter with shadda and fatha", beh + QString::fromUtf8("بَّ") + QStringLiteral("x"), beh},
      {"letter with one mark across the cut", a255 + QString::fromUtf8("بّ"), a255},
      {"mark just after the cut", QString(256, QChar(0x0628)) + QString::fromUtf8("ّ"),
       QString(255, QChar(0x0628))},
      {"skin tone modifier", QString(253, QChar(u'a')) + QString::fromUtf8("👍🏽"),
       QString(253, QChar(u'a'))},
      {"flag", QString(254, QChar(u'a')) + QString::fromUtf8("🇾🇪"), QString(254, QChar(u'a'))},
      {"family joined by zero-width joiners",
       QString(250, QChar(u'a')) + QString::fromUtf8("👩‍👩‍👧"),
       QString(250, QChar(u'a'))},
      {"fits", QString::fromUtf8("بَّ😀"), QString::fromUtf8("بَّ😀")},
      {"exactly the limit", QString(256, QChar(0x0628)), QString(256, QChar(0x0628))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString cut = firstUnits(c.text, 256);
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(cut.size(), 256);
    // The cut may only drop text from the end; it must not alter or normalise what it keeps.
    EXPECT_TRUE(c.text.startsWith(cut));
  }
  // When even the first character is wider than the limit, nothing is left rather than half a
  // pair.
  EXPECT_EQ(firstUnits(QString::fromUtf8("😀"), 1), QString());
}

TEST(StepMoveTest, NeighbourFollowsPositionOrder) {
  TaskItem task;
  // Stored order differs from position order.
  task.subtasks = {stepOf("b", "B", false, 20), stepOf("a", "A", false, 10),
                   stepOf("c", "C", false, 30)};
  // The last argument is true for a move up. The first step by position has nothing above it, the
  // last has nothing below it, and an unknown id gives no move either.
  EXPECT_FALSE(stepMove(task, "a", true));
  EXPECT_FALSE(stepMove(task, "c", false));
  EXPECT_FALSE(stepMove(task, "gone", true));
  const auto down = stepMove(task, "a", false);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->step.id, "a");
  // In stored order the step after "a" is "c"; sorted by position, 10, 20, 30, it is "b".
  EXPECT_EQ(down->neighbour.id, "b");
  const auto up = stepMove(task, "c", true);
  ASSERT_TRUE(up);
  // The step stored just before "c" is "a", but by position it is "b" again.
  EXPECT_EQ(up->neighbour.id, "b");
}

TEST(ConfirmTest, OnlyCompletingWithUnfinishedStepsAsks) {
  TaskItem task;
  // A task without steps has nothing unfinished, so completing it does not ask.
  EXPECT_FALSE(needsCompletionConfirm(task, true));
  task.subtasks = {stepOf("a", "A", true)};
  EXPECT_FALSE(needsCompletionConfirm(task, true));
  task.subtasks.push_back(stepOf("b", "B"));
  EXPECT_TRUE(needsCompletionConfirm(task, true));
  task.completed = true;
  EXPECT_FALSE(needsCompletionConfirm(task, false));  // reopening never asks
}

// Counts beside dates use the locale's digits; in Arabic those are the
// Arabic-Indic ones that dates and times already come out in.
TEST(NumberFormatTest, ScreensComposeNumbersInTheLocaleDigits) {
  const QLocale ar("ar");
  struct Case {
    QString actual;
    QString expected;
  };
  // The large number is compared with Qt's own output, so its grouping follows the locale too. The
  // last row passes English: the digits change while the Arabic word stays, as the locale governs
  // numbers and not the wording.
  const Case cases[] = {
      {localNumber(0), "٠"},
      {localNumber(1234567890), ar.toString(1234567890)},
      {openCountLabel(4), "٤ نشطة"},
      {openCountLabel(0), "٠ نشطة"},
      {stepsLabel(1, 3), "١/٣ خطوات"},
      {stepsLabel(12, 20), "١٢/٢٠ خطوات"},
      {stepsCount(2, 5), "٢ / ٥"},
      {counterLabel(0, 256), "٠/٢٥٦"},
      {counterLabel(37, 256), "٣٧/٢٥٦"},
      {openCountLabel(4, QLocale("en")), "4 نشطة"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The time picker shows a time in the very form of the label that the chosen
// time then gets: the same clock (twelve hours with "ص" and "م" in Arabic)
// and the same digits.
TEST(NumberFormatTest, ClockFaceMatchesTheShortTimeForm) {
  struct Case {
    int hour, minute;
    QString hourText, minuteText, period;
  };
  // Hours 0 and 12 both show as twelve and differ by the period alone; 16 becomes 4 and 23 becomes
  // 11. The minutes are padded to two digits, the hour is not: 9:05 gives "٩" and "٠٥".
  const Case cases[] = {
      {0, 0, "١٢", "٠٠", "ص"},  {9, 5, "٩", "٠٥", "ص"},    {12, 30, "١٢", "٣٠", "م"},
      {16, 45, "٤", "٤٥", "م"}, {23, 59, "١١", "٥٩", "م"},
  };
  for (const Case& c : cases) {
    const ClockFace face = clockFace(c.hour, c.minute);
    EXPECT_TRUE(face.twelveHour);
    EXPECT_EQ(face.hour, c.hourText) << c.hour;
    EXPECT_EQ(face.minute, c.minuteText) << c.minute;
    EXPECT_EQ(face.period, c.period) << c.hour;
  }
  // Checked against Qt's short time format instead of fixed texts, with English for a twelve-hour
  // clock and German for a 24-hour one. The times include midnight, noon and a one-digit hour,
  // where the two clocks and their padding differ most.
  for (const char* name : {"ar", "en", "de"}) {
    const QLocale locale(name);
    for (const auto& [h, m] : {std::pair{0, 0}, {7, 5}, {12, 0}, {18, 30}, {23, 59}}) {
      const ClockFace face = clockFace(h, m, locale);
      const QString label = locale.toString(QTime(h, m), QLocale::ShortFormat);
      EXPECT_TRUE(label.contains(face.hour + ":" + face.minute)) << name << " " << h;
      EXPECT_TRUE(face.period.isEmpty() || label.contains(face.period)) << name << " " << h;
      // The period is empty exactly when the clock has 24 hours, so a screen can use either one to
      // decide whether to show it.
      EXPECT_EQ(face.twelveHour, !face.period.isEmpty());
    }
  }
}

// Applies row edits the way a list model reports them to its views.
std::vector<std::uint64_t> applyEdits(std::vector<std::uint64_t> rows,
                                      const std::vector<std::uint64_t>& after,
                                      const std::vector<RowEdit>& edits) {
  // The edits are applied in order, and each index refers to the rows as the edits before it have
  // left them.
  for (const RowEdit& e : edits) {
    switch (e.kind) {
      case RowEdit::Kind::Remove:
        EXPECT_LE(e.first, e.last);
        EXPECT_LT(e.last, static_cast<int>(rows.size()));
        // Both ends of a range are included, hence the + 1 for the iterator past the end.
        rows.erase(rows.begin() + e.first, rows.begin() + e.last + 1);
        break;
      case RowEdit::Kind::Move: {
        const std::uint64_t key = rows.at(static_cast<std::size_t>(e.first));
        rows.erase(rows.begin() + e.first);
        // The target index counts the rows after the moved one has been taken out. Moving row 0 of
        // {1, 2, 3, 4} to 3 gives {2, 3, 4, 1}.
        rows.insert(rows.begin() + e.to, key);
        break;
      }
      case RowEdit::Kind::Insert:
        EXPECT_LE(e.first, static_cast<int>(rows.size()));
        // The same indexes are used for the place in the rows and for the keys in the new list.
        // This works when the rows above the insertion already stand as in the new list, so
        // insertions have to come from top to bottom.
        rows.insert(rows.begin() + e.first, after.begin() + e.first, after.begin() + e.last + 1);
        break;
    }
  }
  return rows;
}

TEST(RowEditsTest, TurnTheOldRowsIntoTheNewWithFewEdits) {
  using Keys = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    Keys before, after;
    std::size_t edits;  // how many edits it takes
  };
  Keys many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i;
  Keys manyCompleted = many;  // the first row goes to the end
  std::rotate(manyCompleted.begin(), manyCompleted.begin() + 1, manyCompleted.end());
  Keys manyReopened = many;  // the last row goes to the top
  // Rotating through reverse iterators shifts the rows one place down and brings 299 to the front:
  // 299, 0, 1 and so on up to 298.
  std::rotate(manyReopened.rbegin(), manyReopened.rbegin() + 1, manyReopened.rend());
  // Adjacent rows removed or inserted count as one edit. Reversing four rows takes three moves,
  // since one row can stay. In "all at once", 3 and 5 go as two separate removals, turning the
  // remaining 1, 2, 4 into 4, 2, 1 takes two moves, and 6 and 7 are two insertions: six in all.
  const Case cases[] = {
      {"unchanged", {1, 2, 3}, {1, 2, 3}, 0},
      {"empty to rows", {}, {1, 2}, 1},
      {"rows to empty", {1, 2}, {}, 1},
      {"one removed", {1, 2, 3}, {1, 3}, 1},
      {"runs removed", {1, 2, 3, 4, 5, 6}, {3, 6}, 2},
      {"one inserted", {1, 3}, {1, 2, 3}, 1},
      {"inserted at both ends", {2, 3}, {1, 2, 3, 4}, 2},
      {"one moved down", {1, 2, 3, 4}, {2, 3, 4, 1}, 1},
      {"one moved up", {1, 2, 3, 4}, {4, 1, 2, 3}, 1},
      {"swapped neighbours", {1, 2, 3}, {2, 1, 3}, 1},
      {"reversed", {1, 2, 3, 4}, {4, 3, 2, 1}, 3},
      {"all at once", {1, 2, 3, 4, 5}, {6, 4, 2, 7, 1}, 6},
      {"completed far down", many, manyCompleted, 1},
      {"reopened", many, manyReopened, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edits = rowEdits(c.before, c.after);
    ASSERT_TRUE(edits);
    EXPECT_EQ(applyEdits(c.before, c.after, *edits), c.after);
    // The count is checked apart from the result, because removing and inserting every row would
    // also end in the right order, but would cost a view its row state.
    EXPECT_EQ(edits->size(), c.edits);
  }
}

TEST(RowEditsTest, RepeatedKeysOrANewOrderAskForAReset) {
  // A repeated key, in the old rows or in the new ones, makes it unclear which row is which, so no
  // edits are returned.
  EXPECT_FALSE(rowEdits({1, 1}, {1}));
  EXPECT_FALSE(rowEdits({1}, {2, 2}));
  std::vector<std::uint64_t> before(1000);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = i;
  const std::vector<std::uint64_t> after(before.rbegin(), before.rend());
  // Reversing 1000 rows needs 999 moves, as one row can stay. That is over a limit of 256 but
  // within the 1000 given below.
  EXPECT_FALSE(rowEdits(before, after, 256));
  const auto edits = rowEdits(before, after, 1000);
  ASSERT_TRUE(edits);
  EXPECT_EQ(applyEdits(before, after, *edits), after);
}

TEST_F(ScreenLogicTest, PickerStartsOnAnAllowedDay) {
  const QDateTime now = local(2026, 3, 10, 15, 20);
  const PickerSetup fresh = pickerSetup(std::nullopt, false, now);
  // With no time given, the picker starts one hour from now, here at 16:20.
  EXPECT_EQ(fresh.start, now.addSecs(3600));
  EXPECT_EQ(fresh.firstDay, QDate(2020, 1, 1));
  EXPECT_EQ(fresh.lastDay, QDate(2036, 1, 1));

  // Asking for future days puts the first day at today. The requested 9 March is too early, so the
  // selection moves to 10 March while the time stays 08:00: the limit applies to days, not to
  // times.
  const PickerSetup future = pickerSetup(local(2026, 3, 9, 8, 0), true, now);
  EXPECT_EQ(future.firstDay, QDate(2026, 3, 10));
  EXPECT_EQ(future.selectedDay, QDate(2026, 3, 10));
  EXPECT_EQ(future.start.time(), QTime(8, 0));

  // Without that restriction a past day within the range, which begins in 2020, stays selected.
  const PickerSetup past = pickerSetup(local(2025, 1, 2, 8, 0), false, now);
  EXPECT_EQ(past.selectedDay, QDate(2025, 1, 2));
}

}  // namespace
}  // namespace korvel::app::ui
