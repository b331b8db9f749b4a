#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJSEngine>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "korvel/timelang/hijri.h"
#include "korvel/timelang/prayer_times.h"
#include "support/await_task.h"
#include "support/ui_harness.h"
#include "time_preferences.h"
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
  // Whether a tool tip with this text is on screen (tool tips show in the
  // window's overlay, as text items).
  bool toolTipShown(const QString& tip) {
    std::function<bool(QQuickItem*)> shows = [&](QQuickItem* item) {
      if (!item->isVisible() || item->opacity() == 0) return false;
      if (item->property("text").toString() == tip &&
          QString(item->metaObject()->className()).startsWith("QQuickText")) {
        return true;
      }
      const QList<QQuickItem*> children = item->childItems();
      return std::any_of(children.begin(), children.end(), shows);
    };
    return shows(ui.window()->contentItem());
  }
  int calls(const std::string& method) { return static_cast<int>(ui.host.callsOf(method).size()); }
  // The text input inside one of the product's text fields.
  QQuickItem* input(const QString& field) {
    QQuickItem* item = ui.find(field);
    return item ? item->property("input").value<QQuickItem*>() : nullptr;
  }
  // Puts the caret at the end of a field's text, ready for typing.
  void focusEnd(const QString& field) {
    QQuickItem* edit = input(field);
    ASSERT_NE(edit, nullptr);
    edit->forceActiveFocus();
    edit->setProperty("cursorPosition", edit->property("length"));
  }
  // Centre of an item in window coordinates.
  static QPointF centre(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  }
  static QRectF sceneRect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }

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
  EXPECT_EQ(text("openCountText"), "٤ نشطة");
  EXPECT_EQ(rows(), (V{"Overdue", "Due today", "Tomorrow midnight", "With steps"}));
  auto* model = ui.controller()->tasks();
  EXPECT_EQ(model->data(model->index(3), ui::TaskListModel::StepsTextRole).toString(), "٠/١ خطوات");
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
  EXPECT_EQ(text("openCountText"), "٤ نشطة");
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

  // A burst of receipts (a start registering every reminder announces each)
  // reads the alarm states once more after the read already under way, not
  // once per receipt.
  const int beforeBurst = calls("getReminderSnapshot");
  for (int i = 0; i < 50; ++i) ui.sendEvent(Value(Map{{"type", "reminder_receipt"}}));
  ASSERT_TRUE(ui.waitFor([&] { return calls("getReminderSnapshot") > beforeBurst; }));
  ui.settle();
  EXPECT_LE(calls("getReminderSnapshot"), beforeBurst + 2);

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
    QQuickItem* button = ui.find(QString("stepMenu-%1").arg(row));
    ui.click(button);
    // The entry is clicked once the menu has finished opening, then the
    // menu has closed before the next step.
    QQuickItem* item = nullptr;
    QObject* owner = nullptr;
    ASSERT_TRUE(ui.waitFor([&] {
      item = ui.find(entry);
      owner = item ? item->property("menu").value<QObject*>() : nullptr;
      return owner && owner->property("opened").toBool();
    }));
    ui.click(item);
    ASSERT_TRUE(ui.waitFor([&] { return !owner->property("visible").toBool(); }));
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

// A store notification (a return to the foreground, a receipt, the end of a
// sync) while the edit dialog is open must not overwrite what was typed.
TEST_F(HomeScreenTest, EditDialogKeepsTypedTextAcrossStoreNotifications) {
  const std::string day = QDate::currentDate().addDays(3).toString(Qt::ISODate).toStdString();
  ui.seedTask(taskJson("t1", "Old title", "", day));
  ui.show(1280, 900);
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));
  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));

  focusEnd("editName");
  ui.typeText(" جديد");
  focusEnd("editNotes");
  ui.typeText("ملاحظة");
  ui.click(ui.find("editClearDue"));
  await(ui.store->refresh());
  QTest::qWait(50);
  EXPECT_EQ(text("editName"), "Old title جديد");
  EXPECT_EQ(text("editNotes"), "ملاحظة");
  EXPECT_EQ(text("editDue"), "بدون موعد");

  ui.click(ui.find("editSave"));
  ASSERT_TRUE(closed("editTaskDialog"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->tasks()[0].title == "Old title جديد"; }));
  EXPECT_EQ(ui.store->tasks()[0].notes, "ملاحظة");
  EXPECT_FALSE(ui.store->tasks()[0].dueDate);
}

// Store notifications update the rows in place: a list scrolled far down
// stays where it is when a task is completed or the store refreshes.
TEST_F(HomeScreenTest, LongListKeepsItsPlaceAcrossChanges) {
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(100 + i);
    ui.seedTask(taskJson("t" + n, "Task " + n, "", ""));
  }
  ui.show(420, 800);
  QQuickItem* list = ui.find("taskList");
  ASSERT_NE(list, nullptr);
  list->setProperty("contentY", 2500);
  QTest::qWait(100);
  const qreal y = list->property("contentY").toReal();
  ASSERT_GT(y, 2000);

  await(ui.store->refresh());
  QTest::qWait(100);
  EXPECT_NEAR(list->property("contentY").toReal(), y, 1);

  // Tick a task in the middle of the view: it leaves the open tasks' run.
  int row = -1;
  QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, 200),
                            Q_ARG(qreal, y + 400));
  ASSERT_GE(row, 0);
  const QString id = ui.controller()
                         ->tasks()
                         ->data(ui.controller()->tasks()->index(row), ui::TaskListModel::IdRole)
                         .toString();
  ui.click(ui.find(QString("taskCheck-%1").arg(row)));
  ASSERT_TRUE(ui.waitFor([&] {
    for (const TaskItem& t : ui.store->tasks()) {
      if (QString::fromStdString(t.id) == id) return t.completed;
    }
    return false;
  }));
  QTest::qWait(100);
  EXPECT_NEAR(list->property("contentY").toReal(), y, 1);
}

TEST_F(HomeScreenTest, DetailsKeepTheStepMenuAndCloseCleanlyOnDelete) {
  ui.seedTask(taskJson("t1", "Steps", "", "",
                       stepJson("s1", "First", 0) + "," + stepJson("s2", "Second", 1)));
  ui.show(1280, 900);
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));

  // The pointer rests on the step's menu button: its tool tip shows until
  // the button opens its menu, and is gone once the menu shows.
  QQuickItem* menuButton = ui.find("stepMenu-1");
  ASSERT_NE(menuButton, nullptr);
  menuButton->setProperty("hoverEnabled", true);  // off by default offscreen
  ASSERT_TRUE(QQuickTest::qWaitForPolish(ui.window()));
  const QPointF centre =
      menuButton->mapToScene(QPointF(menuButton->width() / 2, menuButton->height() / 2));
  QTest::mouseMove(ui.window(), centre.toPoint());
  EXPECT_TRUE(ui.waitFor([&] { return toolTipShown("خيارات الخطوة"); }));
  ui.click(menuButton);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("stepEdit-1")->isVisible(); }));
  EXPECT_FALSE(toolTipShown("خيارات الخطوة"));

  // The open step menu survives a store notification.
  await(ui.store->refresh());
  QTest::qWait(100);
  QQuickItem* entry = ui.find("stepEdit-1");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isVisible());
  ui.pressKey(Qt::Key_Escape);
  QTest::qWait(100);

  // The user's own deletion closes the sheet without showing the
  // "unavailable" form first.
  QObject* sheet = popup("taskDetails");
  ASSERT_NE(sheet, nullptr);
  QObject sink;
  QJSEngine::setObjectOwnership(&sink, QJSEngine::CppOwnership);
  QJSEngine* engine = qmlEngine(ui.home());
  engine
      ->evaluate(
          "(function (sheet, sink) { sheet.titleChanged.connect(function () {"
          "  if (sheet.title === 'المهمة غير متاحة') sink.objectName = 'unavailable' }) })")
      .call({engine->newQObject(sheet), engine->newQObject(&sink)});
  ui.click(ui.find("deleteTask"));
  ASSERT_TRUE(opened("deleteConfirm"));
  ui.click(ui.find("confirmYes"));
  EXPECT_TRUE(closed("taskDetails"));
  EXPECT_EQ(sink.objectName(), QString());
  EXPECT_TRUE(ui.store->tasks().empty());
}

// Right to left everywhere: in every dialog and field the label, the hint
// and an empty field's caret sit at the right edge; the details header reads
// title, edit, close from the right; row titles start at the right whatever
// their script.
TEST_F(HomeScreenTest, DialogsAndFieldsAreLaidOutRightToLeft) {
  ui.seedTask(taskJson("t1", "Latin title", "", "", stepJson("s1", "Latin step", 0)));
  ui.show(1280, 900);
  constexpr int kRight = 2;  // Qt::AlignRight as QML reports it

  EXPECT_EQ(ui.find("taskTitle-0")->property("effectiveHorizontalAlignment").toInt(), kRight);

  // Fields: the floating label's right edge and an empty field's caret lie
  // near the field's right edge.
  auto checkField = [&](const QString& name) {
    SCOPED_TRACE(name.toStdString());
    QQuickItem* field = ui.find(name);
    ASSERT_NE(field, nullptr);
    QQuickItem* edit = input(name);
    edit->forceActiveFocus();
    edit->setProperty("text", QString());
    QTest::qWait(30);
    const QRectF box = sceneRect(field);
    // The floating label, or the hint of a field without one.
    QQuickItem* label = field->property("labelItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    // Within the field's start margin (and its icon, for the search field).
    const qreal start = box.right() - (name == "search" ? 60 : 30);
    EXPECT_GT(sceneRect(label).right(), start) << "label";
    EXPECT_EQ(label->property("effectiveHorizontalAlignment").toInt(), kRight) << "label";
    const QRectF caret = edit->property("cursorRectangle").toRectF();
    EXPECT_GT(edit->mapToScene(caret.topLeft()).x(), start - 10) << "caret";
  };
  checkField("search");

  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  checkField("composerName");
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));

  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));
  const qreal heading = centre(ui.find("detailsHeading")).x();
  const qreal edit = centre(ui.find("detailsEdit")).x();
  const qreal close = centre(ui.find("detailsClose")).x();
  EXPECT_GT(heading, edit);
  EXPECT_GT(edit, close);
  EXPECT_EQ(ui.find("detailsTitle")->property("effectiveHorizontalAlignment").toInt(), kRight);
  EXPECT_EQ(ui.find("stepTitle-0")->property("effectiveHorizontalAlignment").toInt(), kRight);
  // The step's menu button sits to the left of its title.
  EXPECT_LT(centre(ui.find("stepMenu-0")).x(), centre(ui.find("stepTitle-0")).x());

  ui.click(ui.find("addStep"));
  ASSERT_TRUE(opened("stepDialog"));
  checkField("stepName");
  ui.click(ui.find("stepCancel"));
  ASSERT_TRUE(closed("stepDialog"));
  // A closed dialog goes.
  EXPECT_TRUE(ui.waitFor([&] { return ui.findObject("stepDialog") == nullptr; }));

  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));
  checkField("editName");
  checkField("editNotes");
}

TEST_F(HomeScreenTest, TextFieldsFollowTheirLinesAndLimits) {
  ui.seedTask(taskJson("t1", "Task", "", ""));
  ui.show(1280, 900);
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));
  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));

  // An empty notes field starts three lines tall, the name field one.
  QQuickItem* notes = ui.find("editNotes");
  QQuickItem* name = ui.find("editName");
  const qreal line = input("editNotes")->property("font").value<QFont>().pixelSize() * 1.2;
  EXPECT_GE(notes->height() - name->height(), 2 * line);

  // After eight lines the caret is still inside the field's view.
  focusEnd("editNotes");
  for (int i = 0; i < 8; ++i) {
    ui.typeText(QString("سطر %1").arg(i));
    ui.pressKey(Qt::Key_Return);
  }
  ui.typeText("آخر");
  QTest::qWait(50);
  QQuickItem* edit = input("editNotes");
  QQuickItem* view = edit->parentItem()->parentItem();  // the field's Flickable
  const QRectF caret = edit->mapRectToItem(view, edit->property("cursorRectangle").toRectF());
  EXPECT_GE(caret.top(), -1);
  EXPECT_LE(caret.bottom(), view->height() + 1);
  ui.pressKey(Qt::Key_Escape);
  ASSERT_TRUE(closed("editTaskDialog"));

  // A one-line field keeps no pasted line breaks; the limit never splits a
  // surrogate pair.
  ui.click(ui.find("addStep"));
  ASSERT_TRUE(opened("stepDialog"));
  QQuickItem* step = input("stepName");
  QMetaObject::invokeMethod(step, "insert", Q_ARG(int, 0), Q_ARG(QString, "one\ntwo\r\nthree"));
  QTest::qWait(20);
  EXPECT_EQ(text("stepName"), "one two three");
  step->setProperty("text", QString(255, QChar(u'x')) + QString::fromUtf8("😀"));
  QTest::qWait(20);
  EXPECT_EQ(text("stepName"), QString(255, QChar(u'x')));
}

TEST_F(HomeScreenTest, MessageBarSitsAboveTheNavigationBar) {
  ui.show(420, 800);
  QMetaObject::invokeMethod(ui.home(), "showError", Q_ARG(QVariant, QString("رسالة")));
  QQuickItem* bar = ui.find("messageBar");
  ASSERT_TRUE(ui.waitFor([&] { return bar->isVisible(); }));
  EXPECT_LE(sceneRect(bar).bottom(), sceneRect(ui.find("navBar")).top());
}

// While a save runs the filled button is disabled and shows its progress
// ring in the button's colour: the button keeps its fill so the ring shows.
TEST_F(HomeScreenTest, BusyFilledButtonKeepsItsFillForTheRing) {
  ui.show(420, 800);
  QQmlComponent component(qmlEngine(ui.home()));
  component.setData("import Korvel.App\nKButton { text: \"حفظ\"; busy: true; enabled: false }",
                    QUrl(QStringLiteral("qrc:/korvel-test/BusyButton.qml")));
  std::unique_ptr<QObject> button(component.create());
  ASSERT_NE(button, nullptr) << component.errorString().toStdString();
  auto* background = button->property("background").value<QQuickItem*>();
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->property("color").value<QColor>(), QColor("#147D72"));
  auto* ring = button->findChild<QQuickItem*>(QStringLiteral("busyRing"));
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->property("visible").toBool());
}

TEST_F(HomeScreenTest, DatePickerIgnoresDaysOutsideTheMonth) {
  ui.show(1280, 900);
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  ui.click(ui.find("composerDue"));
  ASSERT_TRUE(opened("datePicker"));
  QObject* picker = ui.findObject("dateTimePicker");
  const QDate before = picker->property("chosenDay").toDate();
  // A blank cell of another month in the grid.
  QList<QQuickItem*> cells;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->property("inMonth").isValid() && !item->property("inMonth").toBool())
      cells.append(item);
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(ui.find("monthGrid"));
  ASSERT_FALSE(cells.isEmpty());
  ui.click(cells.first());
  EXPECT_EQ(picker->property("chosenDay").toDate(), before);
}

// ---- Time preferences on the screens ----

class TimeDisplayTest : public HomeScreenTest {
 protected:
  void prefer(const TimePreferences& preferences) {
    await(ui.store->setTimePreferences(preferences));
  }
  static TimePreferences westernBeside() {
    TimePreferences prefs;
    prefs.digits = timelang::DigitSet::Western;
    prefs.hijri = HijriDisplay::Beside;
    return prefs;
  }
  // A role of the visible row with this title.
  QString role(const char* title, int role) {
    auto* model = ui.controller()->tasks();
    for (int i = 0; i < model->rowCount(); ++i) {
      if (model->data(model->index(i), ui::TaskListModel::TitleRole).toString() ==
          QLatin1String(title)) {
        return model->data(model->index(i), role).toString();
      }
    }
    ADD_FAILURE() << "no row " << title;
    return {};
  }
  QString rowDate(const char* title) { return role(title, ui::TaskListModel::DateTextRole); }
  // The first item named `name` inside `parent`.
  static QQuickItem* inside(QQuickItem* parent, const QString& name) {
    if (parent == nullptr) return nullptr;
    for (QQuickItem* child : parent->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = inside(child, name)) return found;
    }
    return nullptr;
  }
  void openPicker() {
    ui.click(ui.find("add-task"));
    ASSERT_TRUE(opened("taskComposer"));
    ui.click(ui.find("composerDue"));
    ASSERT_TRUE(opened("datePicker"));
  }
};

TEST_F(TimeDisplayTest, DigitsAndHijriDatesReachTheListsDetailsAndCounters) {
  ui.seedTask(taskJson("a", "Pay the rent", "", "2026-03-15", stepJson("s1", "Transfer", 0)));
  ui.seedTask(taskJson("b", "Call", iso(QDateTime(ui.now().date().addDays(1), QTime(9, 5))), ""));
  ui.show(1280, 800);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rowDate("Pay the rent"), QStringLiteral("١٥ مارس ٢٠٢٦"));
  EXPECT_EQ(text("openCountText"), QStringLiteral("٢ نشطة"));

  prefer(westernBeside());
  // 15 March 2026 is 26 Ramadan 1447; a relative day takes no Hijri date.
  EXPECT_EQ(rowDate("Pay the rent"), QStringLiteral("15 مارس 2026 · 26 رمضان 1447 هـ"));
  EXPECT_TRUE(rowDate("Call").startsWith(QStringLiteral("غدًا، 9:05")))
      << rowDate("Call").toStdString();
  EXPECT_EQ(text("taskDate-1"), rowDate("Pay the rent"));
  EXPECT_EQ(text("openCountText"), QStringLiteral("2 نشطة"));
  EXPECT_EQ(role("Pay the rent", ui::TaskListModel::StepsTextRole), QStringLiteral("0/1 خطوات"));
  const QVariantMap details = ui.controller()->task(QStringLiteral("a"));
  EXPECT_EQ(details.value("dateText").toString(), rowDate("Pay the rent"));
  EXPECT_EQ(details.value("stepsCount").toString(), QStringLiteral("0 / 1"));

  TimePreferences first = westernBeside();
  first.digits = timelang::DigitSet::ArabicIndic;
  first.hijri = HijriDisplay::HijriFirst;
  prefer(first);
  EXPECT_EQ(rowDate("Pay the rent"), QStringLiteral("٢٦ رمضان ١٤٤٧ هـ · ١٥ مارس ٢٠٢٦"));

  // The text fields' counters follow the digits too.
  prefer(westernBeside());
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  focusEnd("composerName");
  ui.typeText(QStringLiteral("abc"));
  QQuickItem* counter = inside(ui.find("composerName"), QStringLiteral("fieldCounter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(ui.waitFor([&] { return counter->property("text").toString().startsWith("3/"); }))
      << counter->property("text").toString().toStdString();
  prefer(TimePreferences());
  EXPECT_TRUE(ui.waitFor([&] {
    return counter->property("text").toString().startsWith(QStringLiteral("٣/"));
  })) << counter->property("text").toString().toStdString();
}

TEST_F(TimeDisplayTest, DatePickerPagesHijriMonths) {
  ui.show(1280, 900);
  // Without Hijri dates there is only the Gregorian grid.
  openPicker();
  EXPECT_FALSE(ui.shown("calendarSwitch"));
  EXPECT_EQ(text("monthTitle"), QStringLiteral("مارس ٢٠٢٦"));
  ui.click(ui.find("dateCancel"));
  ASSERT_TRUE(closed("datePicker"));
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));

  prefer(westernBeside());
  openPicker();
  QObject* picker = ui.findObject("dateTimePicker");
  // The harness's today, 4 March 2026, is 15 Ramadan 1447.
  EXPECT_EQ(text("chosenDayTitle"), QStringLiteral("الأربعاء 4 مارس · 15 رمضان 1447 هـ"));
  ASSERT_TRUE(ui.shown("calendarSwitch"));
  ui.click(ui.find("calendarHijri"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("hijriGrid"); }));
  EXPECT_FALSE(ui.shown("monthGrid"));
  EXPECT_EQ(text("monthTitle"), QStringLiteral("رمضان 1447 هـ"));
  ui.click(ui.find("nextMonth"));
  EXPECT_EQ(text("monthTitle"), QStringLiteral("شوال 1447 هـ"));
  QQuickItem* third = ui.find("hijriDay-3");
  ASSERT_NE(third, nullptr);
  ui.click(third);
  const auto civil = timelang::toCivil({1447, 10, 3});
  ASSERT_TRUE(civil);
  EXPECT_EQ(picker->property("chosenDay").toDate(), QDate(civil->year, civil->month, civil->day));
  EXPECT_TRUE(text("chosenDayTitle").endsWith(QStringLiteral("3 شوال 1447 هـ")));
  // Back over the year's end: Muharram 1447 is nine months before Shawwal.
  for (int i = 0; i < 9; ++i) ui.click(ui.find("previousMonth"));
  EXPECT_EQ(text("monthTitle"), QStringLiteral("محرم 1447 هـ"));
  ui.click(ui.find("previousMonth"));
  EXPECT_EQ(text("monthTitle"), QStringLiteral("ذو الحجة 1446 هـ"));
  // A day before today stays unchosen in a picker that allows the past only
  // from 2020: tapping a day of that month chooses it.
  ui.click(ui.find("hijriDay-1"));
  const auto first = timelang::toCivil({1446, 12, 1});
  EXPECT_EQ(picker->property("chosenDay").toDate(), QDate(first->year, first->month, first->day));
  // The Gregorian grid again, with the Hijri day small in each cell.
  ui.click(ui.find("calendarGregorian"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("monthGrid"); }));
  EXPECT_FALSE(ui.shown("hijriGrid"));
}

TEST_F(TimeDisplayTest, TimePickerOffersTheChosenDaysPrayerTimes) {
  ui.show(1280, 900);
  openPicker();
  ui.click(ui.find("dateNext"));
  ASSERT_TRUE(opened("timePicker"));
  EXPECT_FALSE(ui.shown("prayerTimes"));
  ui.click(ui.find("timeCancel"));
  ASSERT_TRUE(closed("timePicker"));
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));

  TimePreferences prefs = westernBeside();
  PrayerPreferences riyadh;
  riyadh.city = "Asia/Riyadh";
  riyadh.place.latitude = 24.6333;
  riyadh.place.longitude = 46.7167;
  prefs.prayer = riyadh;
  prefer(prefs);
  openPicker();
  QObject* picker = ui.findObject("dateTimePicker");
  const QDate day = picker->property("chosenDay").toDate();
  ui.click(ui.find("dateNext"));
  ASSERT_TRUE(opened("timePicker"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.shown("prayerTimes"); }));

  // The same day's times straight from the calculation, in the app's zone.
  timelang::PrayerSettings settings = prefs.prayerContext()->settings;
  settings.inRamadan = timelang::toHijri({day.year(), day.month(), day.day()})->month == 9;
  using namespace std::chrono;
  const auto times = timelang::prayerTimes(
      year_month_day{year(day.year()), month(static_cast<unsigned>(day.month())),
                     std::chrono::day(static_cast<unsigned>(day.day()))},
      riyadh.place, settings, ui.store->timeZone());
  ASSERT_TRUE(times.ok());
  struct Expected {
    timelang::Prayer prayer;
    const char* name;
  };
  const Expected expected[] = {{timelang::Prayer::Fajr, "الفجر"},
                               {timelang::Prayer::Dhuhr, "الظهر"},
                               {timelang::Prayer::Asr, "العصر"},
                               {timelang::Prayer::Maghrib, "المغرب"},
                               {timelang::Prayer::Isha, "العشاء"}};
  for (int i = 0; i < 5; ++i) {
    QQuickItem* chip = ui.find(QStringLiteral("prayer-%1").arg(i));
    ASSERT_NE(chip, nullptr) << i;
    const auto at = round<minutes>(times.value()[expected[i].prayer].at->time_since_epoch());
    const QTime local =
        QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(at).count()).time();
    ui.click(chip);
    EXPECT_EQ(picker->property("hour").toInt(), local.hour()) << expected[i].name;
    EXPECT_EQ(picker->property("minute").toInt(), local.minute()) << expected[i].name;
    // The face shows the chosen time in the chosen digits.
    EXPECT_EQ(text("timeMinute"), QStringLiteral("%1").arg(local.minute(), 2, 10, QChar(u'0')));
  }
  // Maghrib chosen: the due time is that time, in Western digits.
  ui.click(ui.find("prayer-3"));
  const QTime maghrib(picker->property("hour").toInt(), picker->property("minute").toInt());
  ui.click(ui.find("timeConfirm"));
  ASSERT_TRUE(closed("timePicker"));
  const QString time =
      ui::DisplayStyle(QLocale(QStringLiteral("ar")), timelang::DigitSet::Western).time(maghrib);
  EXPECT_TRUE(time.contains(QString::number(maghrib.minute() % 10))) << time.toStdString();
  EXPECT_TRUE(ui.waitFor([&] { return text("composerDue").endsWith(QStringLiteral("، ") + time); }))
      << text("composerDue").toStdString();
}

// A prayer time chosen in the picker lands on the chosen day at that hour
// and minute: a time that falls on another local day is not offered rather
// than set a day away. Anchorage's prayers reckoned for a day of the app's
// zone (Aden, three hours ahead of UTC) straddle the days of a machine on
// UTC; an Isha after midnight in a short summer night does the same.
TEST_F(TimeDisplayTest, OfferedPrayerTimesAreTimesOfTheChosenDay) {
  ui.show(1280, 800);
  TimePreferences prefs;
  PrayerPreferences anchorage;
  anchorage.place.latitude = 61.2181;
  anchorage.place.longitude = -149.9003;
  anchorage.method = timelang::PrayerMethod::NorthAmerica;
  prefs.prayer = anchorage;
  prefer(prefs);
  const QDate day(2026, 6, 21);
  using namespace std::chrono;
  std::vector<std::int64_t> instants;
  for (int offset = -1; offset <= 1; ++offset) {
    const QDate near = day.addDays(offset);
    const auto times = timelang::prayerTimes(
        year_month_day{year(near.year()), month(static_cast<unsigned>(near.month())),
                       std::chrono::day(static_cast<unsigned>(near.day()))},
        anchorage.place, prefs.prayerContext()->settings, ui.store->timeZone());
    ASSERT_TRUE(times.ok());
    for (const auto& time : times.value().times) {
      if (time.at) instants.push_back(round<minutes>(time.at->time_since_epoch()).count() * 60000);
    }
  }
  const QVariantList offered = ui.controller()->prayerTimes(day.startOfDay());
  EXPECT_FALSE(offered.isEmpty());
  for (const QVariant& entry : offered) {
    const QVariantMap map = entry.toMap();
    const std::int64_t chosen =
        QDateTime(day, QTime(map.value("hour").toInt(), map.value("minute").toInt()))
            .toMSecsSinceEpoch();
    EXPECT_NE(std::find(instants.begin(), instants.end(), chosen), instants.end())
        << map.value("name").toString().toStdString() << " "
        << map.value("text").toString().toStdString();
  }
}

}  // namespace
}  // namespace korvel::app
