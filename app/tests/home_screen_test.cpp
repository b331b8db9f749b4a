#include <gtest/gtest.h>

#include <QDateTime>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include "support/await_task.h"
#include "support/ui_harness.h"
#include "ui/composer_state.h"

namespace korvel::app {
namespace {

using channel::Map;
using channel::Value;
using testing::await;
using testing::UiHarness;

std::string iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); }

// A stored task payload; `due` and `day` may be empty, `steps` is JSON list content.
std::string taskJson(const std::string& id, const std::string& title, const std::string& due,
                     const std::string& day, const std::string& steps = "",
                     bool completed = false) {
  const std::string now = iso(QDateTime::currentDateTime());
  return R"({"id":")" + id + R"(","title":")" + title + R"(","notes":"","status":")" +
         (completed ? "completed" : "open") + R"(","due_at":)" +
         (due.empty() ? "null" : "\"" + due + "\"") + R"(,"due_date":)" +
         (day.empty() ? "null" : "\"" + day + "\"") +
         R"(,"time_zone":"Asia/Aden","revision":0,"deleted":false,"created_at":")" + now +
         R"(","updated_at":")" + now + R"(","subtasks":[)" + steps + "]}";
}

std::string stepJson(const std::string& id, const std::string& title, int position) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","completed":false,"position":)" +
         std::to_string(position) + R"(,"revision":0})";
}

class HomeScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.start(); }

  // Titles of the visible task rows, in order.
  std::vector<std::string> rows() {
    auto* model = ui.controller()->tasks();
    std::vector<std::string> titles;
    for (int i = 0; i < model->rowCount(); ++i) {
      titles.push_back(
          model->data(model->index(i), ui::TaskListModel::TitleRole).toString().toStdString());
    }
    return titles;
  }
  QString text(const QString& name) {
    QQuickItem* item = ui.find(name);
    return item ? item->property("text").toString() : QString();
  }
  QObject* popup(const QString& name) {
    QObject* object = ui.findObject(name);
    return object && object->property("visible").toBool() ? object : nullptr;
  }
  QString message() { return text("messageText"); }
  bool opened(const QString& name) {
    return ui.waitFor([&] { return popup(name) != nullptr; });
  }
  bool closed(const QString& name) {
    return ui.waitFor([&] { return popup(name) == nullptr; });
  }
  int calls(const std::string& method) { return static_cast<int>(ui.host.callsOf(method).size()); }

  UiHarness ui;
};

TEST_F(HomeScreenTest, NavigationFollowsTheWidth) {
  ui.show(919, 700);
  EXPECT_TRUE(ui.find("navBar")->isVisible());
  EXPECT_FALSE(ui.find("navRail")->isVisible());

  ui.resize(920, 700);
  EXPECT_FALSE(ui.find("navBar")->isVisible());
  ASSERT_TRUE(ui.find("navRail")->isVisible());
  const qreal compact = ui.find("navRail")->width();

  ui.resize(1151, 700);
  EXPECT_GT(ui.find("navRail")->width(), compact);  // labels beside the icons

  // Choosing a destination switches the section.
  ui.click(ui.find("rail-1"));
  EXPECT_EQ(ui.controller()->section(), 1);
  EXPECT_TRUE(ui.find("reminderList")->isVisible());
}

TEST_F(HomeScreenTest, FiltersSearchAndOverdue) {
  const QDate today = ui.now().date();
  ui.seedTask(taskJson("a", "Due today", "", today.toString(Qt::ISODate).toStdString()));
  ui.seedTask(
      taskJson("b", "Tomorrow midnight", iso(QDateTime(today.addDays(1), QTime(0, 0))), ""));
  ui.seedTask(taskJson("c", "Overdue", iso(QDateTime(today.addDays(-1), QTime(9, 0))), ""));
  ui.seedTask(taskJson("d", "With steps", "", "", stepJson("s1", "Call the Plumber", 0)));
  ui.seedTask(taskJson("e", "Finished", "", "", "", true));
  ui.show(1280, 720);

  using V = std::vector<std::string>;
  EXPECT_EQ(text("openCountText"), "4 نشطة");
  EXPECT_EQ(rows(), (V{"Overdue", "Due today", "Tomorrow midnight", "With steps"}));
  // The overdue date is brick red, the others blue-grey.
  EXPECT_EQ(ui.find("taskDate-0")->property("color").value<QColor>(), QColor("#B44D34"));
  EXPECT_EQ(ui.find("taskDate-1")->property("color").value<QColor>(), QColor("#607D8B"));

  ui.click(ui.find("filter-today"));
  EXPECT_EQ(rows(), (V{"Due today"}));
  ui.click(ui.find("filter-upcoming"));
  EXPECT_EQ(rows(), (V{"Tomorrow midnight"}));
  ui.click(ui.find("filter-done"));
  EXPECT_EQ(rows(), (V{"Finished"}));
  ui.click(ui.find("filter-all"));

  // A word found only in a step title, typed in another case.
  ui.click(ui.find("search"));
  ui.typeText("  plumber ");
  EXPECT_EQ(ui.controller()->query(), "plumber");
  EXPECT_EQ(rows(), (V{"With steps"}));
  // The pill counts all open tasks whatever the filter and query.
  EXPECT_EQ(text("openCountText"), "4 نشطة");
}

TEST_F(HomeScreenTest, EmptyStates) {
  ui.show(1280, 720);
  QQuickItem* empty = ui.find("tasksEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->property("title").toString(), "أضف أول مهمة");
  EXPECT_EQ(empty->property("message").toString(), "اسم ووقت، والباقي تضيفه عندما تحتاجه.");

  ui.seedTask(taskJson("a", "Open one", "", ""));
  EXPECT_FALSE(ui.find("tasksEmpty")->isVisible());
  ui.click(ui.find("filter-done"));
  empty = ui.find("tasksEmpty");
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->property("title").toString(), "لا توجد مهام في هذا العرض");
  EXPECT_EQ(empty->property("message").toString(), "جرّب عرض الكل أو غيّر كلمات البحث.");
  EXPECT_EQ(empty->property("icon").toString(), "done-all");
}

TEST_F(HomeScreenTest, AConflictShowsTheNoticeThatLeadsToSettings) {
  ui.show(1280, 720);
  EXPECT_FALSE(ui.find("conflictNotice")->isVisible());

  // A queued edit the server refused.
  const std::string profile = ui.store->activeProfile();
  await(ui.database->mutate(profile, "task", Json::parse(taskJson("t1", "Refused", "", "")),
                            Json{{"command_id", "c1"}, {"type", "update_task"}}));
  const auto queued = await(ui.database->pending(profile));
  ASSERT_EQ(queued.size(), 1u);
  await(ui.database->recordConflict(profile, queued[0], "changed elsewhere", Json::object()));
  await(ui.store->refresh());

  QQuickItem* notice = ui.find("conflictNotice");
  ASSERT_TRUE(ui.waitFor([&] { return notice->isVisible(); }));
  EXPECT_EQ(text("conflictNoticeText"), "توجد تغييرات تحتاج مراجعتك في الإعدادات.");
  ui.click(notice);
  EXPECT_EQ(ui.controller()->section(), 3);
}

TEST_F(HomeScreenTest, ComposerDraftAndOneTaskPerDoubleEnter) {
  await(ui.store->saveDraft("مسودة محفوظة"));
  ui.show(1280, 720);

  // No prepared name: the draft is offered.
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerName") == "مسودة محفوظة"; }));
  // "Later" keeps the draft; typing replaces it.
  ui.typeText(" جديدة");
  const QString typed = text("composerName");
  EXPECT_NE(typed, "مسودة محفوظة");
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));
  ui.settle();
  EXPECT_EQ(await(ui.store->loadDraft()), typed.toStdString());

  // Ctrl+N opens it again with the same text; a double Enter saves one task.
  ui.home()->forceActiveFocus();
  ui.pressKey(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(opened("taskComposer"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerName") == typed; }));
  ui.find("composerName")->property("input").value<QQuickItem*>()->forceActiveFocus();
  ui.pressKey(Qt::Key_Return);
  ui.pressKey(Qt::Key_Return);
  ASSERT_TRUE(closed("taskComposer"));
  ui.settle();  // a second save would have written by now
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(QString::fromStdString(ui.store->tasks()[0].title), typed.trimmed());
  // Only a save clears the draft.
  EXPECT_EQ(await(ui.store->loadDraft()), "");
}

// Callers such as the inbox get the created task back, or null.
TEST_F(HomeScreenTest, TheComposerGivesItsCallerTheCreatedTask) {
  ui.show(1280, 720);
  QJSEngine* engine = qmlEngine(ui.home());
  QObject sink;
  QJSEngine::setObjectOwnership(&sink, QJSEngine::CppOwnership);
  const QJSValue done =
      engine
          ->evaluate(
              "(function (sink) { return function (task) {"
              "  sink.objectName = task === null ? '<none>' : task.title + '|' + task.id"
              "} })")
          .call({engine->newQObject(&sink)});
  auto open = [&](const QString& title) {
    QMetaObject::invokeMethod(ui.home(), "showTaskComposer", Q_ARG(QVariant, title),
                              Q_ARG(QVariant, QVariant()),
                              Q_ARG(QVariant, QVariant::fromValue(done)));
    return opened("taskComposer");
  };

  ASSERT_TRUE(open("From the inbox"));
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(ui.waitFor([&] { return !sink.objectName().isEmpty(); }));
  EXPECT_EQ(sink.objectName().toStdString(), "<none>");

  sink.setObjectName(QString());
  ASSERT_TRUE(open("From the inbox"));
  ui.click(ui.find("composerSave"));
  ASSERT_TRUE(ui.waitFor([&] { return !sink.objectName().isEmpty(); }));
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(sink.objectName(), QString::fromStdString("From the inbox|" + ui.store->tasks()[0].id));
}

TEST_F(HomeScreenTest, TypedTextWinsOverALateDraft) {
  await(ui.store->saveDraft("old draft"));
  ui.show(1280, 720);
  ui::TaskComposerState state;
  state.setProperty("controller", QVariant::fromValue(ui.controller()));
  state.begin(QVariant(), QVariant());
  state.edit("typed first");  // before the draft has been read
  ui.settle();                // the draft's reply has arrived by now
  EXPECT_EQ(state.text(), "typed first");
}

TEST_F(HomeScreenTest, HostActions) {
  await(ui.store->saveDraft("draft"));
  ui.seedTask(taskJson("t1", "Linked", "", ""));
  ui.show(1280, 720);

  // "add_task" opens the composer; a receipt that arrives meanwhile is dropped.
  ui.sendEvent(Value(Map{{"action", "add_task"}}));
  ASSERT_TRUE(opened("taskComposer"));
  EXPECT_TRUE(ui.controller()->busy());
  const int snapshots = calls("getReminderSnapshot");
  ui.sendEvent(Value(Map{{"type", "reminder_receipt"}}));
  ui.sendEvent(Value(Map{{"action", "open_task"}, {"task_id", "t1"}}));
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));
  EXPECT_FALSE(ui.controller()->busy());

  // Once closed, a receipt refreshes the alarm states. Events arrive in
  // order: when this one has been handled, the two above were dropped.
  ui.sendEvent(Value(Map{{"type", "reminder_receipt"}}));
  ASSERT_TRUE(ui.waitFor([&] { return calls("getReminderSnapshot") > snapshots; }));
  ui.settle();
  EXPECT_EQ(calls("getReminderSnapshot"), snapshots + 1);
  EXPECT_EQ(popup("taskDetails"), nullptr);

  // "open_task" carrying only "task_id".
  ui.sendEvent(Value(Map{{"action", "open_task"}, {"task_id", "t1"}}));
  ASSERT_TRUE(opened("taskDetails"));
  EXPECT_EQ(text("detailsTitle"), "Linked");
  ui.click(ui.find("detailsClose"));
  ASSERT_TRUE(closed("taskDetails"));

  // A shared text of 300 units opens with its first 256; the draft stays.
  ui.sendEvent(Value(Map{{"action", "share_text"}, {"text", std::string(300, 'x')}}));
  ASSERT_TRUE(opened("taskComposer"));
  EXPECT_EQ(text("composerName"), QString(256, QChar(u'x')));
  ui.settle();
  EXPECT_EQ(await(ui.store->loadDraft()), "draft");
}

TEST_F(HomeScreenTest, StepsMoveAndDeletingClosesTheDetails) {
  ui.seedTask(taskJson("t1", "Steps", "", "",
                       stepJson("s1", "First", 0) + "," + stepJson("s2", "Second", 1) + "," +
                           stepJson("s3", "Third", 2)));
  ui.show(1280, 900);  // the whole sheet fits
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));
  EXPECT_EQ(text("stepTitle-0"), "First");

  auto order = [&] {
    std::vector<TaskStep> steps = ui.store->tasks()[0].subtasks;
    std::stable_sort(steps.begin(), steps.end(),
                     [](const TaskStep& a, const TaskStep& b) { return a.position < b.position; });
    std::string ids;
    for (const TaskStep& s : steps) ids += s.id + " ";
    return ids;
  };
  auto menu = [&](int row, const QString& entry) {
    ui.click(ui.find(QString("stepMenu-%1").arg(row)));
    QQuickItem* item = nullptr;
    ASSERT_TRUE(ui.waitFor([&] {
      item = ui.find(entry);
      return item && item->isVisible();
    }));
    ui.click(item);
    // The menu's closing transition would take the next click.
    const QPointer<QQuickItem> chosen(item);
    ASSERT_TRUE(ui.waitFor([&] { return chosen.isNull() || !chosen->isVisible(); }));
  };

  menu(0, "stepUp-0");  // the first step cannot go up
  ui.settle();
  EXPECT_EQ(order(), "s1 s2 s3 ");
  menu(2, "stepDown-2");  // nor the last one down
  ui.settle();
  EXPECT_EQ(order(), "s1 s2 s3 ");
  menu(0, "stepDown-0");
  EXPECT_TRUE(ui.waitFor([&] { return order() == "s2 s1 s3 "; }));
  EXPECT_TRUE(ui.waitFor([&] { return text("stepTitle-0") == "Second"; }));
  menu(2, "stepUp-2");
  EXPECT_TRUE(ui.waitFor([&] { return order() == "s2 s3 s1 "; }));

  ui.click(ui.find("deleteTask"));
  ASSERT_TRUE(opened("deleteConfirm"));
  ui.click(ui.find("confirmYes"));
  EXPECT_TRUE(closed("taskDetails"));
  EXPECT_TRUE(ui.store->tasks().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(HomeScreenTest, EditKeepsADueDayAndRemovesTheDueOnRequest) {
  const std::string day = ui.now().date().addDays(3).toString(Qt::ISODate).toStdString();
  ui.seedTask(taskJson("t1", "Day only", "", day));
  ui.show(1280, 900);
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));

  // Saved without touching the due button: the day stays, no time appears.
  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));
  ui.click(ui.find("editSave"));
  ASSERT_TRUE(closed("editTaskDialog"));
  ui.settle();
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(ui.store->tasks()[0].dueDate, day);
  EXPECT_FALSE(ui.store->tasks()[0].dueAt);

  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));
  ui.click(ui.find("editClearDue"));
  EXPECT_EQ(text("editDue"), "بدون موعد");
  ui.click(ui.find("editSave"));
  ASSERT_TRUE(closed("editTaskDialog"));
  EXPECT_TRUE(ui.waitFor([&] { return !ui.store->tasks()[0].dueDate; }));
  EXPECT_FALSE(ui.store->tasks()[0].dueAt);
  EXPECT_EQ(text("detailsDate"), "بدون موعد");
}

TEST_F(HomeScreenTest, DetailsOfAMissingTaskSayItIsUnavailable) {
  ui.show(1280, 720);
  ui.sendEvent(Value(Map{{"action", "open_task"}, {"taskId", "gone"}}));
  ASSERT_TRUE(opened("taskDetails"));
  EXPECT_EQ(popup("taskDetails")->property("title").toString(), "المهمة غير متاحة");
  ui.click(ui.find("detailsUnavailableClose"));
  ASSERT_TRUE(closed("taskDetails"));
  EXPECT_FALSE(ui.controller()->busy());
}

TEST_F(HomeScreenTest, CompletingAsksOnlyWithUnfinishedStepsAndCanBeUndone) {
  ui.seedTask(taskJson("t1", "With a step", "", "", stepJson("s1", "Open step", 0)));
  ui.show(1280, 720);
  auto completed = [&] { return !ui.store->tasks().empty() && ui.store->tasks()[0].completed; };

  // An open step: asked, and "back" leaves the task open.
  ui.click(ui.find("taskCheck-0"));
  ASSERT_TRUE(opened("completeConfirm"));
  ui.click(ui.find("confirmNo"));
  ASSERT_TRUE(closed("completeConfirm"));
  ui.settle();
  EXPECT_FALSE(completed());
  EXPECT_FALSE(ui.find("taskCheck-0")->property("checked").toBool());

  ui.click(ui.find("taskCheck-0"));
  ASSERT_TRUE(opened("completeConfirm"));
  ui.click(ui.find("confirmYes"));
  ASSERT_TRUE(ui.waitFor(completed));
  EXPECT_TRUE(ui.waitFor([&] { return message() == "أُكملت المهمة"; }));
  ASSERT_TRUE(closed("completeConfirm"));
  // The undo reopens it without asking.
  ui.click(ui.find("messageAction"));
  ASSERT_TRUE(ui.waitFor([&] { return !completed(); }));
  EXPECT_EQ(popup("completeConfirm"), nullptr);

  // Unticking a completed task asks nothing.
  await(ui.store->setCompleted(ui.store->tasks()[0], true));
  ui.click(ui.find("filter-done"));
  ui.click(ui.find("taskCheck-0"));
  ASSERT_TRUE(ui.waitFor([&] { return !completed(); }));
  EXPECT_EQ(popup("completeConfirm"), nullptr);
  EXPECT_TRUE(ui.waitFor([&] { return message() == "أُعيد فتح المهمة"; }));
}

TEST_F(HomeScreenTest, ReminderComposerStartsFromTheTask) {
  const QDateTime due = ui.now().addDays(2);
  ui.seedTask(taskJson("t1", "Timed", iso(due), ""));
  ui.seedTask(taskJson("t2", "Untimed", "", ""));
  ui.show(1280, 900);

  ui.controller()->setFilter("all");
  ui.click(ui.find("taskOpen-0"));  // "Timed" comes first: it has a date
  ASSERT_TRUE(opened("taskDetails"));
  ui.click(ui.find("detailsAddReminder"));
  ASSERT_TRUE(opened("reminderComposer"));
  EXPECT_EQ(text("reminderName"), "Timed");
  EXPECT_EQ(text("reminderTime"), ui.controller()->dateLabel(due, true));
  ui.click(ui.find("reminderCancel"));
  ASSERT_TRUE(closed("reminderComposer"));
  ui.click(ui.find("detailsClose"));
  ASSERT_TRUE(closed("taskDetails"));

  ui.click(ui.find("taskOpen-1"));
  ASSERT_TRUE(opened("taskDetails"));
  ui.click(ui.find("detailsAddReminder"));
  ASSERT_TRUE(opened("reminderComposer"));
  EXPECT_EQ(text("reminderName"), "Untimed");
  EXPECT_EQ(text("reminderTime"), "اختر وقت المنبّه");
}

TEST_F(HomeScreenTest, ReminderComposerAsksTheHostBeforeEverySave) {
  ui.show(1280, 720);
  ui.controller()->setSection(1);
  ui.click(ui.find("add-reminder"));
  ASSERT_TRUE(opened("reminderComposer"));

  // No time: refused at once, the host is not asked.
  ui.click(ui.find("reminderSave"));
  EXPECT_EQ(message(), "اختر وقت المنبّه.");
  EXPECT_EQ(calls("requestNotifications"), 0);

  // A past time: both requests go out, then the store refuses.
  QObject* composer = popup("reminderComposer");
  auto* state = composer->findChild<ui::ReminderComposerState*>();
  ASSERT_NE(state, nullptr);
  state->setTime(ui.now().addSecs(-60));
  ui.click(ui.find("reminderName"));
  ui.typeText("Water");
  ui.click(ui.find("reminderSave"));
  EXPECT_TRUE(ui.waitFor([&] { return message() == "اختر وقتًا قادمًا للمنبّه."; }));
  EXPECT_EQ(calls("requestNotifications"), 1);
  EXPECT_EQ(calls("requestExactAlarm"), 1);

  // A future time saves; an edit asks again.
  state->setTime(ui.now().addSecs(3600));
  ui.click(ui.find("reminderSave"));
  ASSERT_TRUE(closed("reminderComposer"));
  ASSERT_EQ(ui.store->reminders().size(), 1u);
  EXPECT_EQ(ui.store->reminders()[0].title, "Water");
  ui.click(ui.find("reminder-0"));
  ASSERT_TRUE(opened("reminderComposer"));
  ui.click(ui.find("reminderSave"));
  ASSERT_TRUE(closed("reminderComposer"));
  EXPECT_EQ(calls("requestNotifications"), 3);
  EXPECT_EQ(calls("requestExactAlarm"), 3);

  // The order: the requests of the refused save and of the one that went
  // through, notifications first, all before the reminder reached the host.
  const auto methods = ui.host.methods();
  const auto scheduled = std::find(methods.begin(), methods.end(), "scheduleReminder");
  ASSERT_NE(scheduled, methods.end());
  std::vector<std::string> before;
  std::copy_if(methods.begin(), scheduled, std::back_inserter(before), [](const std::string& m) {
    return m == "requestNotifications" || m == "requestExactAlarm";
  });
  EXPECT_EQ(before, (std::vector<std::string>{"requestNotifications", "requestExactAlarm",
                                              "requestNotifications", "requestExactAlarm"}));
}

}  // namespace
}  // namespace korvel::app
