// The keyboard focus ring on the home screen: every control that Tab
// reaches shows it, and a control that a click focused does not.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QQuickItem>
#include <QSet>
#include <string>

#include "support/ui_harness.h"

namespace korvel::app {
namespace {

using testing::UiHarness;

std::string taskJson(const std::string& id, const std::string& title) {
  const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","notes":"","status":"open","due_at":null,"due_date":null,)"
         R"("time_zone":"Asia/Aden","revision":0,"deleted":false,"created_at":")" +
         now + R"(","updated_at":")" + now + R"(","subtasks":[]})";
}

// The focus rings drawn inside an item, shown or not (the visual tree: a
// list's delegates are not the list's QObject children).
QList<QQuickItem*> ringsIn(QQuickItem* item) {
  QList<QQuickItem*> rings;
  for (QQuickItem* child : item->childItems()) {
    if (child->objectName() == QLatin1String("focusRing")) rings.append(child);
    rings.append(ringsIn(child));
  }
  return rings;
}
bool showsRing(QQuickItem* item) {
  for (QQuickItem* ring : ringsIn(item)) {
    if (ring->isVisible() && ring->opacity() > 0) return true;
  }
  return false;
}
// What describes a focused item in a failure: its name or its type.
std::string describe(QQuickItem* item) {
  const QString name = item->objectName();
  return (name.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : name)
      .toStdString();
}

class FocusRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.start();
    ui.seedTask(taskJson("a", "Pay the invoice"));
    ui.show(1280, 720);
    ui.settle();
  }
  QQuickItem* focused() const { return ui.window()->activeFocusItem(); }

  UiHarness ui;
};

TEST_F(FocusRingTest, EveryControlThatTabReachesShowsTheRingAndOnlyIt) {
  // Around the whole chain once: Tab until the first control comes back.
  QSet<QQuickItem*> seen;
  QQuickItem* first = nullptr;
  for (int step = 0; step < 80; ++step) {
    ui.pressKey(Qt::Key_Tab);
    QQuickItem* item = focused();
    ASSERT_NE(item, nullptr) << "Tab left nothing focused at step " << step;
    if (item == first) break;
    if (first == nullptr) first = item;
    seen.insert(item);
    // Text fields draw their own focused border in the accent colour.
    if (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) continue;
    EXPECT_TRUE(showsRing(item)) << describe(item) << " has the keyboard focus but no ring";
    // No other ring on the screen is shown at the same time.
    int shown = 0;
    for (QQuickItem* ring : ringsIn(ui.window()->contentItem())) {
      if (ring->isVisible()) ++shown;
    }
    EXPECT_EQ(shown, 1) << "rings shown with " << describe(item) << " focused";
  }
  // The chain reaches the controls that matter, not only a few.
  for (const char* name : {"add-task", "rail-3", "taskOpen-0", "taskCheck-0"}) {
    EXPECT_TRUE(seen.contains(ui.find(name))) << name << " is not reached by Tab";
  }
}

TEST_F(FocusRingTest, BacktabShowsTheRingAndAClickDoesNot) {
  // Shift+Tab from the start reaches the end of the chain, ring shown.
  ui.pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_NE(focused(), nullptr);
  EXPECT_TRUE(showsRing(focused())) << describe(focused());

  // Controls focused by a click: focus yes, ring no.
  for (const char* name : {"rail-1", "rail-0", "taskCheck-0"}) {
    QQuickItem* control = ui.find(name);
    ASSERT_NE(control, nullptr) << name;
    ASSERT_FALSE(ringsIn(control).isEmpty()) << name << " draws no ring at all";
    ui.click(control);
    ui.settle();
    EXPECT_TRUE(control->hasActiveFocus()) << name << " did not take the focus";
    EXPECT_FALSE(showsRing(control)) << name << " shows the ring after a click";
  }
}

}  // namespace
}  // namespace korvel::app
