#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeZone>
#include <optional>
#include <string>

#include "support/await_task.h"
#include "support/ui_harness.h"
#include "ui/composer_state.h"
#include "ui/phrase_proposal.h"

namespace korvel::app {
namespace {

using testing::await;
using testing::UiHarness;
using ui::TextSpan;

// ---- Byte offsets of the reader to positions in the field ----

TEST(PhraseSpanTest, BytesMapToUtf16Positions) {
  struct Case {
    const char* text;
    std::size_t begin, end;
    std::optional<TextSpan> expected;
  };
  // "بكرة" is 8 bytes and 4 units; "٥" 2 bytes and 1 unit; "😀" 4 bytes and
  // 2 units (a surrogate pair); "é" 2 bytes and 1 unit.
  const Case cases[] = {
      {"call mom tomorrow", 9, 17, TextSpan{9, 17}},
      {"اتصل بكرة", 9, 17, TextSpan{5, 9}},
      {"اتصل بكرة الساعة ٥", 9, 33, TextSpan{5, 18}},
      {"Call أحمد tomorrow", 14, 22, TextSpan{10, 18}},
      {"😀 بكرة", 5, 13, TextSpan{3, 7}},
      {"café at 5", 6, 10, TextSpan{5, 9}},
      {"بكرة", 0, 0, TextSpan{0, 0}},
      {"بكرة", 8, 8, TextSpan{4, 4}},
      // Refused: out of order, past the end, inside a character.
      {"بكرة", 4, 2, std::nullopt},
      {"بكرة", 0, 9, std::nullopt},
      {"بكرة", 1, 8, std::nullopt},
      {"بكرة", 0, 7, std::nullopt},
      {"😀 بكرة", 2, 13, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.begin) + "-" + std::to_string(c.end));
    const auto span = ui::utf16Span(QByteArray(c.text), c.begin, c.end);
    EXPECT_EQ(span, c.expected);
    if (span && c.expected) {
      // The same characters, whichever way they are counted.
      const QString text = QString::fromUtf8(c.text);
      EXPECT_EQ(text.mid(span->begin, span->end - span->begin).toUtf8(),
                QByteArray(c.text + c.begin, static_cast<qsizetype>(c.end - c.begin)));
    }
  }
}

// ---- The title once the phrase has gone ----

TEST(PhraseSpanTest, CuttingThePhraseLeavesACleanTitle) {
  struct Case {
    const char* title;
    const char* phrase;  // found once in the title
    const char* expected;
  };
  const Case cases[] = {
      {"اتصل بأحمد بكرة الساعة ٥ العصر", "بكرة الساعة ٥ العصر", "اتصل بأحمد"},
      {"بكرة الساعة ٥ اجتماع الفريق", "بكرة الساعة ٥", "اجتماع الفريق"},
      {"اجتماع بكرة مع الفريق", "بكرة", "اجتماع مع الفريق"},
      {"اجتماع  بكرة   مع الفريق", "بكرة", "اجتماع مع الفريق"},
      {"اجتماع بكرة، في المكتب", "بكرة", "اجتماع، في المكتب"},
      {"اجتماع، بكرة، في المكتب", "بكرة", "اجتماع، في المكتب"},
      {"اجتماع الفريق، بكرة", "بكرة", "اجتماع الفريق"},
      {"بكرة: اجتماع الفريق", "بكرة", "اجتماع الفريق"},
      {"بكرة - اشتري خبز", "بكرة", "اشتري خبز"},
      {"امتحان في ١٥ مارس", "في ١٥ مارس", "امتحان"},
      {"Call mom tomorrow at 5pm", "tomorrow at 5pm", "Call mom"},
      {"Call mom tomorrow.", "tomorrow", "Call mom."},
      {"Today: laundry", "Today", "laundry"},
      {"gym at 5:30 pm, then dinner", "at 5:30 pm", "gym, then dinner"},
      {"بكرة", "بكرة", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const QString title = QString::fromUtf8(c.title);
    const QString phrase = QString::fromUtf8(c.phrase);
    const int at = static_cast<int>(title.indexOf(phrase));
    ASSERT_GE(at, 0);
    EXPECT_EQ(ui::cutPhrase(title, {at, at + static_cast<int>(phrase.size())}),
              QString::fromUtf8(c.expected));
  }
  // A span that does not fit the title leaves it untouched.
  EXPECT_EQ(ui::cutPhrase("short", {2, 9}), "short");
  EXPECT_EQ(ui::cutPhrase("short", {3, 1}), "short");
}

// ---- The composers and the edit dialog on a real store ----

// A local time in the store's zone (the harness's store has no host zone and
// no account, so "Asia/Aden"), as the composers hold it: a local date-time.
QDateTime aden(int month, int day, int hour, int minute = 0) {
  return QDateTime(QDate(2026, month, day), QTime(hour, minute), QTimeZone("Asia/Aden"))
      .toLocalTime();
}

class PhraseProposalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.start();
    // The harness types at Wednesday 4 March 2026, 12:00 local time.
    ASSERT_EQ(ui.now().date(), QDate(2026, 3, 4));
  }

  QString text(const QString& name) { return ui.textOf(name.toUtf8().constData()); }
  bool shown(const QString& name) { return ui.shown(name.toUtf8().constData()); }
  QObject* popup(const QString& name) {
    QObject* object = ui.findObject(name);
    return object && object->property("visible").toBool() ? object : nullptr;
  }
  bool opened(const QString& name) {
    return ui.waitFor([&] { return popup(name) != nullptr; });
  }
  bool closed(const QString& name) {
    return ui.waitFor([&] { return popup(name) == nullptr; });
  }
  QQuickItem* input(const QString& field) {
    QQuickItem* item = ui.find(field);
    return item ? item->property("input").value<QQuickItem*>() : nullptr;
  }
  // Types at the end of a field's text.
  void typeInto(const QString& field, const QString& typed) {
    QQuickItem* edit = input(field);
    ASSERT_NE(edit, nullptr);
    edit->forceActiveFocus();
    edit->setProperty("cursorPosition", edit->property("length"));
    ui.typeText(typed);
  }
  void clear(const QString& field) {
    QQuickItem* edit = input(field);
    ASSERT_NE(edit, nullptr);
    edit->setProperty("text", QString());
  }
  // The stretch of the field's text drawn with the phrase mark, as text.
  QString marked(const QString& field) {
    auto* document = input(field)->property("textDocument").value<QQuickTextDocument*>();
    if (!document) return "<no document>";
    QString found;
    for (QTextBlock block = document->textDocument()->firstBlock(); block.isValid();
         block = block.next()) {
      for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        if (range.format.background().style() == Qt::NoBrush) continue;
        found += block.text().mid(range.start, range.length);
      }
    }
    return found;
  }
  QString label(const QDateTime& at) { return ui.controller()->dateLabel(at, true); }
  QString dayLabel(const QString& day) { return ui.controller()->dueLabel(QVariant(), day); }

  UiHarness ui;
};

TEST_F(PhraseProposalTest, TaskComposerProposesAndAcceptsOnlyOnRequest) {
  ui.show(1280, 900);
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  auto* state = popup("taskComposer")->findChild<ui::TaskComposerState*>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(shown("composerProposal"));

  // Arabic with Arabic-Indic digits: marked in the field, proposed under it,
  // nothing set yet.
  typeInto("composerName", "اتصل بأحمد بكرة الساعة ٥ العصر");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  EXPECT_EQ(marked("composerName"), "بكرة الساعة ٥ العصر");
  const QDateTime five = aden(3, 5, 17);
  EXPECT_EQ(text("composerProposalText"), "موعد المهمة: " + label(five));
  EXPECT_EQ(text("composerDue"), "اختر اليوم والوقت");
  EXPECT_FALSE(state->due().isValid());

  ui.click(ui.find("composerProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return !shown("composerProposal"); }));
  EXPECT_EQ(text("composerName"), "اتصل بأحمد");
  EXPECT_EQ(state->due().toDateTime(), five);
  EXPECT_EQ(text("composerDue"), label(five));
  EXPECT_EQ(marked("composerName"), "");

  // Editing after accepting: the title changes freely and the time stays;
  // a new phrase is proposed again and replaces the time only when accepted.
  typeInto("composerName", " والفريق");
  EXPECT_FALSE(shown("composerProposal"));
  EXPECT_EQ(state->due().toDateTime(), five);
  typeInto("composerName", " الساعة ٩ م");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  const QDateTime nine = aden(3, 4, 21);
  EXPECT_EQ(text("composerProposalText"), "موعد المهمة: " + label(nine));
  EXPECT_EQ(state->due().toDateTime(), five);
  ui.click(ui.find("composerProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerDue") == label(nine); }));
  EXPECT_EQ(text("composerName"), "اتصل بأحمد والفريق");

  ui.click(ui.find("composerSave"));
  ASSERT_TRUE(closed("taskComposer"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->tasks().size() == 1; }));
  const TaskItem& task = ui.store->tasks()[0];
  EXPECT_EQ(task.title, "اتصل بأحمد والفريق");
  ASSERT_TRUE(task.dueAt);
  EXPECT_EQ(ui::toLocal(*task.dueAt), nine);
  EXPECT_FALSE(task.dueDate);
}

TEST_F(PhraseProposalTest, TaskComposerKeepsTheTitleAsTypedAndTakesADayAsTheDueDay) {
  ui.show(1280, 900);
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  auto* state = popup("taskComposer")->findChild<ui::TaskComposerState*>();
  // A time the user set by hand stays until a proposal is accepted.
  const QDateTime byHand = aden(3, 10, 8);
  state->setDue(byHand);

  typeInto("composerName", "ادفع الفاتورة بكرة");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  EXPECT_EQ(text("composerProposalText"), "موعد المهمة: " + dayLabel("2026-03-05"));
  EXPECT_EQ(text("composerDue"), label(byHand));

  // Kept as typed: gone, and not back while the phrase stays in the title.
  ui.click(ui.find("composerProposalKeep"));
  ASSERT_TRUE(ui.waitFor([&] { return !shown("composerProposal"); }));
  EXPECT_EQ(text("composerName"), "ادفع الفاتورة بكرة");
  typeInto("composerName", " للكهرباء");
  EXPECT_FALSE(shown("composerProposal"));
  EXPECT_EQ(state->due().toDateTime(), byHand);

  // A second, different phrase after it is proposed.
  typeInto("composerName", " يوم الأحد");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  EXPECT_EQ(marked("composerName"), "يوم الأحد");
  EXPECT_EQ(text("composerProposalText"), "موعد المهمة: " + dayLabel("2026-03-08"));
  // Accepting a day replaces the time by hand with the due day.
  ui.click(ui.find("composerProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return !shown("composerProposal"); }));
  EXPECT_EQ(text("composerName"), "ادفع الفاتورة بكرة للكهرباء");
  EXPECT_FALSE(state->due().isValid());
  EXPECT_EQ(state->dueDay(), "2026-03-08");
  EXPECT_EQ(text("composerDue"), dayLabel("2026-03-08"));

  // Once the kept phrase has left the title, typing it again proposes it.
  clear("composerName");
  typeInto("composerName", "ادفع الفاتورة بكرة");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  ui.click(ui.find("composerProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return state->dueDay() == "2026-03-05"; }));

  ui.click(ui.find("composerSave"));
  ASSERT_TRUE(closed("taskComposer"));
  ASSERT_TRUE(ui.waitFor(
      [&] { return ui.store->tasks().size() == 1 && ui.store->tasks()[0].dueDate.has_value(); }));
  EXPECT_EQ(ui.store->tasks()[0].title, "ادفع الفاتورة");
  EXPECT_EQ(ui.store->tasks()[0].dueDate, "2026-03-05");
  EXPECT_FALSE(ui.store->tasks()[0].dueAt);
}

TEST_F(PhraseProposalTest, ReminderComposerProposesAFiringTime) {
  ui.show(1280, 900);
  ui.controller()->setSection(1);
  ui.click(ui.find("add-reminder"));
  ASSERT_TRUE(opened("reminderComposer"));
  auto* state = popup("reminderComposer")->findChild<ui::ReminderComposerState*>();
  ASSERT_NE(state, nullptr);

  // English, with the clock time read in the store's zone.
  typeInto("reminderName", "Water the plants tomorrow at 5pm");
  ASSERT_TRUE(ui.waitFor([&] { return shown("reminderProposal"); }));
  EXPECT_EQ(marked("reminderName"), "tomorrow at 5pm");
  const QDateTime five = aden(3, 5, 17);
  EXPECT_EQ(text("reminderProposalText"), "وقت المنبّه: " + label(five));
  EXPECT_EQ(text("reminderTime"), "اختر وقت المنبّه");
  ui.click(ui.find("reminderProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("reminderTime") == label(five); }));
  EXPECT_EQ(text("reminderName"), "Water the plants");

  // A day alone rings at nine in the morning of that day; kept as typed, the
  // time chosen before stays.
  clear("reminderName");
  typeInto("reminderName", "دواء باچر");
  ASSERT_TRUE(ui.waitFor([&] { return shown("reminderProposal"); }));
  EXPECT_EQ(text("reminderProposalText"), "وقت المنبّه: " + label(aden(3, 5, 9)));
  ui.click(ui.find("reminderProposalKeep"));
  ASSERT_TRUE(ui.waitFor([&] { return !shown("reminderProposal"); }));
  EXPECT_EQ(state->time().toDateTime(), five);
  EXPECT_EQ(text("reminderName"), "دواء باچر");

  // Today's nine o'clock has passed: nothing to propose for "today".
  clear("reminderName");
  typeInto("reminderName", "دواء اليوم");
  ui.settle();
  EXPECT_FALSE(shown("reminderProposal"));

  clear("reminderName");
  typeInto("reminderName", "دواء بكرة الساعة ٨ الصبح");
  ASSERT_TRUE(ui.waitFor([&] { return shown("reminderProposal"); }));
  ui.click(ui.find("reminderProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("reminderName") == "دواء"; }));
  ui.click(ui.find("reminderSave"));
  ASSERT_TRUE(closed("reminderComposer"));
  ASSERT_EQ(ui.store->reminders().size(), 1u);
  EXPECT_EQ(ui.store->reminders()[0].title, "دواء");
  EXPECT_EQ(ui::toLocal(ui.store->reminders()[0].fireAt), aden(3, 5, 8));
}

TEST_F(PhraseProposalTest, EditDialogProposesOnlyWhatIsTypedInIt) {
  ui.seedTask(R"({"id":"t1","title":"اتصل بأحمد بكرة","notes":"","status":"open","due_at":null,)"
              R"("due_date":"2026-03-20","time_zone":"Asia/Aden","revision":0,"deleted":false,)"
              R"("created_at":"2026-03-01T09:00:00.000Z","updated_at":"2026-03-01T09:00:00.000Z",)"
              R"("subtasks":[]})");
  ui.show(1280, 900);
  ui.click(ui.find("taskOpen-0"));
  ASSERT_TRUE(opened("taskDetails"));
  ui.click(ui.find("detailsEdit"));
  ASSERT_TRUE(opened("editTaskDialog"));

  // The stored name's "بكرة" was written days ago: not proposed now.
  EXPECT_EQ(text("editName"), "اتصل بأحمد بكرة");
  ui.settle();
  EXPECT_FALSE(shown("editProposal"));
  EXPECT_EQ(marked("editName"), "");

  // Typing a time onto it makes a new phrase, which is proposed.
  typeInto("editName", " الساعة ٥ العصر");
  ASSERT_TRUE(ui.waitFor([&] { return shown("editProposal"); }));
  const QDateTime five = aden(3, 5, 17);
  EXPECT_EQ(marked("editName"), "بكرة الساعة ٥ العصر");
  EXPECT_EQ(text("editProposalText"), "موعد المهمة: " + label(five));
  EXPECT_EQ(text("editDue"), dayLabel("2026-03-20"));
  ui.click(ui.find("editProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("editDue") == label(five); }));
  EXPECT_EQ(text("editName"), "اتصل بأحمد");

  // A day alone becomes the due day again.
  typeInto("editName", " يوم الأحد");
  ASSERT_TRUE(ui.waitFor([&] { return shown("editProposal"); }));
  ui.click(ui.find("editProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("editDue") == dayLabel("2026-03-08"); }));
  typeInto("editName", " غدًا");
  ASSERT_TRUE(ui.waitFor([&] { return shown("editProposal"); }));
  ui.click(ui.find("editProposalKeep"));
  ASSERT_TRUE(ui.waitFor([&] { return !shown("editProposal"); }));

  ui.click(ui.find("editSave"));
  ASSERT_TRUE(closed("editTaskDialog"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.store->tasks()[0].title == "اتصل بأحمد غدًا"; }));
  EXPECT_EQ(ui.store->tasks()[0].dueDate, "2026-03-08");
  EXPECT_FALSE(ui.store->tasks()[0].dueAt);
}

// What the reader refuses, and what is not typed now, proposes nothing in
// any of the three dialogs.
TEST_F(PhraseProposalTest, NoProposalForRefusedPhrasesOrStartingText) {
  await(ui.store->saveDraft("مسودة بكرة الساعة ٥"));
  ui.show(1280, 900);
  const char* const refused[] = {
      "اشتري ٥ تفاحات",  // a number, no time
      "الساعة ٢٥",       // no such hour
      "٣٠ فبراير",       // no such day
      "بعد العصر",       // prayer times are off
      "run at 17am",
      "1 March 2020",  // past
  };
  auto check = [&](const QString& field, const QString& bar) {
    for (const char* typed : refused) {
      SCOPED_TRACE(typed);
      clear(field);
      typeInto(field, QString::fromUtf8(typed));
      ui.settle();
      EXPECT_FALSE(shown(bar));
      EXPECT_EQ(marked(field), "");
    }
  };

  // The draft offered on opening was typed another day.
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerName") == "مسودة بكرة الساعة ٥"; }));
  ui.settle();
  EXPECT_FALSE(shown("composerProposal"));
  check("composerName", "composerProposal");
  ui.click(ui.find("composerLater"));
  ASSERT_TRUE(closed("taskComposer"));

  ui.controller()->setSection(1);
  ui.click(ui.find("add-reminder"));
  ASSERT_TRUE(opened("reminderComposer"));
  check("reminderName", "reminderProposal");
  ui.click(ui.find("reminderCancel"));
  ASSERT_TRUE(closed("reminderComposer"));

  // A shared text longer than the field, cut to fit when it arrives.
  ui.controller()->setSection(0);
  ui.sendEvent(channel::Value(channel::Map{
      {"action", "share_text"}, {"text", "Meeting tomorrow at 5pm " + std::string(280, 'x')}}));
  ASSERT_TRUE(opened("taskComposer"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerName").size() == 256; }));
  ui.settle();
  EXPECT_FALSE(shown("composerProposal"));
}

// With a place to pray set, prayer times are read in titles; without one the
// same phrase proposes nothing (see above).
TEST_F(PhraseProposalTest, PrayerPhrasesFollowThePrayerSettings) {
  TimePreferences preferences = ui.store->timePreferences();
  PrayerPreferences aden;
  aden.city = "Asia/Aden";
  aden.place = {12.7855, 45.0187, std::nullopt};
  aden.method = timelang::PrayerMethod::UmmAlQura;
  preferences.prayer = aden;
  await(ui.store->setTimePreferences(preferences));
  ui.show(1280, 900);
  ui.click(ui.find("add-task"));
  ASSERT_TRUE(opened("taskComposer"));

  typeInto("composerName", "زيارة الجيران بعد المغرب");
  ASSERT_TRUE(ui.waitFor([&] { return shown("composerProposal"); }));
  EXPECT_EQ(marked("composerName"), "بعد المغرب");
  // Typed at 15:00 in Aden: today's Maghrib.
  const auto times =
      timelang::prayerTimes(std::chrono::year_month_day{std::chrono::year{2026},
                                                        std::chrono::month{3}, std::chrono::day{4}},
                            aden.place, {aden.method}, "Asia/Aden");
  ASSERT_TRUE(times.ok());
  const auto maghrib = times.value()[timelang::Prayer::Maghrib].at;
  ASSERT_TRUE(maghrib);
  const QDateTime expected =
      QDateTime::fromMSecsSinceEpoch(maghrib->time_since_epoch().count()).toLocalTime();
  EXPECT_EQ(text("composerProposalText"), "موعد المهمة: " + label(expected));
  ui.click(ui.find("composerProposalAccept"));
  ASSERT_TRUE(ui.waitFor([&] { return text("composerName") == "زيارة الجيران"; }));
  EXPECT_EQ(text("composerDue"), label(expected));
}

// The reader's spans, little words included, found in the field's positions
// and cut out of the title, in Arabic, English and mixed titles.
TEST_F(PhraseProposalTest, AcceptingCutsTheReadPhraseOutOfTheTitle) {
  ui.show(1280, 900);
  struct Case {
    const char* title;
    const char* phrase;
    const char* rest;
  };
  const Case cases[] = {
      {"امتحان في ١٥ مارس", "في ١٥ مارس", "امتحان"},
      {"اجتماع الساعة ٥ مع الفريق", "الساعة ٥", "اجتماع مع الفريق"},
      {"بكرة: اجتماع الفريق", "بكرة", "اجتماع الفريق"},
      {"اتصل بخالد وبكرة", "وبكرة", "اتصل بخالد"},
      {"مراجعة التقرير tomorrow at 9am", "tomorrow at 9am", "مراجعة التقرير"},
      {"Call mom tomorrow at 5pm", "tomorrow at 5pm", "Call mom"},
      {"dentist on Monday", "on Monday", "dentist"},
      {"gym at 5:30 pm, then dinner", "at 5:30 pm", "gym, then dinner"},
      {"😀 حفلة الخميس الجاي", "الخميس الجاي", "😀 حفلة"},
      // Nothing but the phrase: the title stays as typed.
      {"بكرة", "بكرة", "بكرة"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ui::PhraseProposal proposal;
    proposal.setProperty("controller", QVariant::fromValue(ui.controller()));
    QString accepted;
    QObject::connect(
        &proposal, &ui::PhraseProposal::accepted,
        [&](const QString& title, const QVariant&, const QString&) { accepted = title; });
    const QString title = QString::fromUtf8(c.title);
    proposal.read(title);
    ASSERT_TRUE(proposal.shown());
    const auto at = title.indexOf(QString::fromUtf8(c.phrase));
    EXPECT_EQ(proposal.begin(), at);
    EXPECT_EQ(proposal.end(), at + QString::fromUtf8(c.phrase).size());
    EXPECT_EQ(proposal.phrase(), QString::fromUtf8(c.phrase));
    proposal.accept();
    EXPECT_EQ(accepted, QString::fromUtf8(c.rest));
    EXPECT_FALSE(proposal.shown());
  }
}

// A title longer than the field allows is not read at all.
TEST_F(PhraseProposalTest, LongTextsAreNotRead) {
  ui.show(1280, 900);
  ui::PhraseProposal proposal;
  proposal.setProperty("controller", QVariant::fromValue(ui.controller()));
  proposal.setProperty("maximumLength", 20);
  proposal.read("call tomorrow");
  EXPECT_TRUE(proposal.shown());
  proposal.read("call tomorrow and remember the milk");
  EXPECT_FALSE(proposal.shown());

  // A starting text too long for the field still has its phrases set aside:
  // the field cuts it to fit and reports the rest as typed.
  proposal.start("call tomorrow and remember the milk");
  proposal.read("call tomorrow and re");
  EXPECT_FALSE(proposal.shown());
}

}  // namespace
}  // namespace korvel::app
