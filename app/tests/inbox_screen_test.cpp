// The inbox screen and the notification sources dialog offscreen on a real
// store, with a scripted host that offers candidates and source apps (or,
// like the Windows host, none).
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "support/await_task.h"
#include "support/ui_harness.h"
#include "ui/inbox_screen.h"

namespace korvel::app {
namespace {

using channel::List;
using channel::Map;
using channel::Value;
using testing::await;

// Used both as the failure the scripted host returns and as the text expected in the dialog, so
// the comparison shows that a host's message reaches the user word for word.
constexpr const char* kWindowsRefusal =
    "هذه الوظيفة غير متاحة على Windows؛ استخدم الإدخال المكتوب أو الصوت السحابي المتاح لحسابك.";

// Each test scripts the host's answers first and then calls `open()`, so the page meets them on
// its first read. `inbox` is declared before `ui` and so outlives it: the answers installed in
// `ui.host` refer back to `inbox`.
class InboxScreenTest : public ::testing::Test {
 protected:
  // The host's inbox, answered as it stands at each call; a delete takes
  // the candidate out.
  void offerCandidates(List candidates) {
    inbox = std::move(candidates);
    // The answer reads the member at call time, not a copy taken here, so a delete shows in the
    // next read. Calling this method again also replaces an answer that `failWith` had set for the
    // delete.
    ui.host.answer("getNotificationInbox", [this](const Value&) {
      return channel::MethodResult(channel::Success{Value(inbox)});
    });
    ui.host.answer("deleteNotificationCandidate", [this](const Value& arguments) {
      const std::string id = *arguments.as<Map>()->at("id").as<std::string>();
      // A candidate may carry its key as `id` or as `capture_id`, while the delete call sends it
      // as `id` in both cases. A candidate with just `capture_id` "c1" is therefore removed by a
      // delete for `id` "c1".
      std::erase_if(inbox, [&](const Value& candidate) {
        const Map& map = *candidate.as<Map>();
        const auto found = map.find("id");
        const auto capture = map.find("capture_id");
        return (found != map.end() && *found->second.as<std::string>() == id) ||
               (capture != map.end() && *capture->second.as<std::string>() == id);
      });
      return channel::MethodResult(channel::Success{Value()});
    });
  }

  void open() {
    ui.start();
    ui.show(1280, 800);
    ui.controller()->setSection(2);
    QTest::qWait(50);
  }

  // An item that does not exist counts as not shown, so the waits can poll for one that the page
  // has yet to create.
  bool shown(const QString& name) {
    QQuickItem* item = ui.find(name);
    return item != nullptr && item->isVisible();
  }
  // A missing item gives an empty string, which makes a comparison with the expected text fail
  // instead of the test crashing on a null pointer.
  QString text(const QString& name) {
    QQuickItem* item = ui.find(name);
    return item ? item->property("text").toString() : QString();
  }
  QQuickItem* card(int index) { return ui.find(QStringLiteral("candidate-%1").arg(index)); }
  // A named item inside one card.
  QQuickItem* inCard(int index, const char* name) {
    QQuickItem* root = card(index);
    if (root == nullptr) return nullptr;
    // The same object names repeat in each card, so the search stays below this card's root. It
    // goes breadth first through the visual children, and a missing card or name gives null.
    QList<QQuickItem*> todo{root};
    while (!todo.isEmpty()) {
      QQuickItem* item = todo.takeFirst();
      if (item->objectName() == QLatin1String(name)) return item;
      todo.append(item->childItems());
    }
    return nullptr;
  }
  // A closed popup and one that was never created both give null, so the same call serves to wait
  // for opening and for closing. Qt Quick popups are not items, hence the search by object and the
  // `visible` property.
  QObject* popup(const char* name) {
    QObject* object = ui.findObject(QString::fromLatin1(name));
    return object && object->property("visible").toBool() ? object : nullptr;
  }
  // A hidden or missing list counts as zero rows, whatever its `count` property still says.
  int rows() {
    QQuickItem* list = ui.find(QStringLiteral("inboxList"));
    return list && list->isVisible() ? list->property("count").toInt() : 0;
  }

  List inbox;
  testing::UiHarness ui;
};

// No answer is scripted for the inbox here: the page has to settle on its empty state by itself,
// with the button to the sources dialog still offered.
TEST_F(InboxScreenTest, AHostWithoutCandidatesShowsTheQuietInbox) {
  open();
  EXPECT_EQ(text("inboxTitle"), QStringLiteral("الوارد من التطبيقات"));
  ASSERT_TRUE(shown("inboxEmpty"));
  EXPECT_EQ(ui.find("inboxEmpty")->property("title").toString(), QStringLiteral("الوارد هادئ"));
  EXPECT_FALSE(shown("inboxList"));
  EXPECT_EQ(text("inboxSources"), QStringLiteral("اختر التطبيقات وصلاحية القراءة"));
}

TEST_F(InboxScreenTest, CandidatesReadTheirFallbackKeys) {
  // 300 letters, more than the 256 a task title takes from a body, so a body shortened too early
  // would show as a difference.
  const QString longBody(300, QChar(0x0628));
  offerCandidates({
      Value(Map{{"id", Value("c1")},
                {"title", Value("فاتورة")},
                {"text", Value("ادفعها")},
                {"appName", Value("البنك")},
                {"body", Value("لا")}}),
      Value(Map{{"capture_id", Value("c2")},
                {"body", Value(longBody.toStdString())},
                {"app_name", Value("البريد")}}),
      Value(Map{{"id", Value("c3")},
                {"title", Value("عنوان فقط")},
                {"packageName", Value("org.example.chat")}}),
      Value(Map{{"id", Value("c4")}}),
  });
  open();
  ASSERT_TRUE(ui.waitFor([&] { return rows() == 4; }));
  EXPECT_FALSE(shown("inboxEmpty"));

  struct Row {
    const char* app;
    QString title, body;
    bool reviewable;
  };
  // The first candidate has both `text` and `body`, and `text` wins. The app name falls from
  // `appName` to `app_name` to `packageName` and ends at a general word. The last candidate has
  // neither title nor body, so there is nothing to review and its button is disabled.
  const Row expected[] = {
      {"البنك", QStringLiteral("فاتورة"), QStringLiteral("ادفعها"), true},
      {"البريد", QString(), longBody, true},
      {"org.example.chat", QStringLiteral("عنوان فقط"), QString(), true},
      {"تطبيق", QString(), QString(), false},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(card(i), nullptr);
    EXPECT_EQ(inCard(i, "candidateApp")->property("text").toString(),
              QString::fromUtf8(expected[i].app));
    EXPECT_EQ(inCard(i, "candidateTitle")->isVisible(), !expected[i].title.isEmpty());
    EXPECT_EQ(inCard(i, "candidateTitle")->property("text").toString(), expected[i].title);
    EXPECT_EQ(inCard(i, "candidateBody")->isVisible(), !expected[i].body.isEmpty());
    EXPECT_EQ(inCard(i, "candidateBody")->property("text").toString(), expected[i].body);
    EXPECT_EQ(inCard(i, "candidateReview")->isEnabled(), expected[i].reviewable);
  }
  // The whole body stays in the `text` property, as checked above; the card limits what is drawn
  // by lines, not by cutting the string.
  EXPECT_EQ(inCard(1, "candidateBody")->property("maximumLineCount").toInt(), 6);
}

TEST_F(InboxScreenTest, ReviewingConvertsAndRemovingDeletes) {
  const QString longBody(300, QChar(0x0628));
  offerCandidates({
      Value(Map{{"capture_id", Value("c1")},
                {"title", Value("عنوان")},
                {"body", Value(longBody.toStdString())}}),
      Value(Map{{"id", Value("c2")}}),
  });
  open();
  ASSERT_TRUE(ui.waitFor([&] { return rows() == 2; }));

  // The composer starts from the first 256 units of the body; cancelling
  // keeps the candidate.
  ui.click(inCard(0, "candidateReview"));
  ASSERT_TRUE(ui.waitFor([&] { return popup("taskComposer") != nullptr; }));
  // The body has 300 letters and the name gets the first 256 of them. The candidate's own title is
  // not used while it has a body.
  EXPECT_EQ(text("composerName"), longBody.left(256));
  ui.click(ui.find(QStringLiteral("composerLater")));
  ASSERT_TRUE(ui.waitFor([&] { return popup("taskComposer") == nullptr; }));
  // Gives a delete sent by mistake time to reach the host before the test checks that there was
  // none.
  QTest::qWait(50);
  EXPECT_TRUE(ui.host.callsOf("deleteNotificationCandidate").empty());
  EXPECT_EQ(rows(), 2);

  // Saving makes the task and takes the candidate out by its id.
  ui.click(inCard(0, "candidateReview"));
  ASSERT_TRUE(ui.waitFor([&] { return popup("taskComposer") != nullptr; }));
  ui.click(ui.find(QStringLiteral("composerSave")));
  ASSERT_TRUE(ui.waitFor([&] { return rows() == 1; }));
  ASSERT_EQ(ui.store->tasks().size(), 1u);
  EXPECT_EQ(QString::fromStdString(ui.store->tasks()[0].title), longBody.left(256));
  auto deletes = ui.host.callsOf("deleteNotificationCandidate");
  ASSERT_EQ(deletes.size(), 1u);
  // The candidate had just a `capture_id`, yet the call passes its value under `id`.
  EXPECT_EQ(deletes[0].arguments, Value(Map{{"id", Value("c1")}}));

  // A refused delete is shown and the candidate stays.
  ui.host.failWith("deleteNotificationCandidate", "platform_error", "تعذر الحذف");
  ui.click(inCard(0, "candidateRemove"));
  ASSERT_TRUE(ui.waitFor([&] { return text("messageText") == "تعذر الحذف"; }));
  EXPECT_EQ(rows(), 1);

  // A candidate without title or body can still be removed.
  offerCandidates(inbox);
  // Offering the remaining list again has put a working delete answer back in place of the
  // failure, so this second press on the same card succeeds.
  ui.click(inCard(0, "candidateRemove"));
  ASSERT_TRUE(ui.waitFor([&] { return shown("inboxEmpty"); }));
  EXPECT_EQ(ui.host.callsOf("deleteNotificationCandidate").back().arguments,
            Value(Map{{"id", Value("c2")}}));
}

// A long notification's first title ends where a character ends.
TEST(CandidateTitleTest, ALongTextIsCutWhereACharacterEnds) {
  // 255 letters of one UTF-16 unit each leave room for exactly one more unit before the limit of
  // 256. The emoji needs two, so a plain cut would keep half of it. The letter with its mark also
  // needs two, and a plain cut would drop the mark. Both cases must end at 255.
  const QString lead(255, QChar(0x0628));
  struct Case {
    const char* name;
    Json candidate;
    QString expected;
  };
  const Case cases[] = {
      {"emoji across the cut in the body",
       Json{{"id", "c1"},
            {"title", "عنوان"},
            {"text", (lead + QString::fromUtf8("😀 بعده")).toStdString()}},
       lead},
      {"letter and its mark across the cut in the title",
       Json{{"id", "c2"}, {"title", (lead + QString::fromUtf8("تّ")).toStdString()}}, lead},
      {"short body", Json{{"id", "c3"}, {"title", "عنوان"}, {"body", "اشترِ 🍞"}},
       QString::fromUtf8("اشترِ 🍞")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui::candidateView(c.candidate).reviewTitle(), c.expected);
  }
}

// The three sources spell their keys differently: the package is `packageName`, `package_name` or
// `package`, and the name is `label`, `appName` or, failing both, the package itself. The second
// has `selected` true and `enabled` false and appears checked, so `selected` takes precedence.
TEST_F(InboxScreenTest, SourcesDialogChoosesAppsAndSaves) {
  ui.host.answerWith(
      "getNotificationSources",
      List{Value(Map{{"packageName", Value("a.bank")},
                     {"label", Value("البنك")},
                     {"enabled", Value(true)}}),
           Value(Map{{"package_name", Value("c.mail")},
                     {"selected", Value(true)},
                     {"enabled", Value(false)}}),
           Value(Map{{"package", Value("e.chat")}, {"appName", Value("المحادثة")}})});
  ui.host.answerWith("setNotificationSources", Value());
  ui.host.answerWith("openNotificationAccess", Value());
  open();
  ui.click(ui.find(QStringLiteral("inboxSources")));
  ASSERT_TRUE(ui.waitFor([&] { return shown("source-2"); }));
  EXPECT_EQ(text("source-0"), QStringLiteral("البنك"));
  EXPECT_EQ(text("source-1"), QStringLiteral("c.mail"));
  EXPECT_EQ(text("source-2"), QStringLiteral("المحادثة"));
  EXPECT_TRUE(ui.find("source-0")->property("checked").toBool());
  EXPECT_TRUE(ui.find("source-1")->property("checked").toBool());
  EXPECT_FALSE(ui.find("source-2")->property("checked").toBool());
  EXPECT_EQ(text("sourcesSave"), QStringLiteral("حفظ الاختيار"));

  ui.click(ui.find(QStringLiteral("openNotificationAccess")));
  ASSERT_TRUE(ui.waitFor([&] { return ui.host.callsOf("openNotificationAccess").size() == 1; }));

  ui.click(ui.find(QStringLiteral("source-0")));
  ui.click(ui.find(QStringLiteral("source-2")));
  // Counted before saving, so that the final check sees the one inbox read which saving sets off.
  const auto inboxReads = ui.host.callsOf("getNotificationInbox").size();
  ui.click(ui.find(QStringLiteral("sourcesSave")));
  ASSERT_TRUE(ui.waitFor([&] { return popup("notificationSources") == nullptr; }));
  const auto saves = ui.host.callsOf("setNotificationSources");
  ASSERT_EQ(saves.size(), 1u);
  // "a.bank" was unchecked, "e.chat" was checked and "c.mail" was left alone. The call carries the
  // full new selection in list order, not the differences.
  EXPECT_EQ(saves[0].arguments,
            Value(Map{{"packages", Value(List{Value("c.mail"), Value("e.chat")})}}));
  EXPECT_EQ(ui.host.callsOf("getNotificationInbox").size(), inboxReads + 1);
}

TEST_F(InboxScreenTest, SourcesDialogShowsTheHostsRefusalInPlaceOfTheEmptyList) {
  struct Case {
    const char* name;
    std::function<void()> sources;
    const char* empty;
  };
  // The cases share one store and run in this order: the first needs the sources call without a
  // script, and the failure set by the second stays in force afterwards.
  const Case cases[] = {
      {"no answer", [] {}, "لا توجد تطبيقات متاحة. هذه الميزة تعمل على Android."},
      {"failing", [&] { ui.host.failWith("getNotificationSources", "platform_error", "x"); },
       "تعذر قراءة قائمة التطبيقات."},
  };
  ui.host.failWith("setNotificationSources", "unsupported", kWindowsRefusal);
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sources();
    ui.click(ui.find(QStringLiteral("inboxSources")));
    ASSERT_TRUE(ui.waitFor([&] { return shown("sourcesEmpty"); }));
    EXPECT_EQ(text("sourcesEmpty"), QString::fromUtf8(c.empty));
    // Saving stays possible with an empty list, which is how the refusal of
    // `setNotificationSources` can be provoked here.
    ASSERT_TRUE(ui.find("sourcesSave")->isEnabled());
    ui.click(ui.find(QStringLiteral("sourcesSave")));
    ASSERT_TRUE(ui.waitFor([&] { return text("sourcesEmpty") == kWindowsRefusal; }));
    // A refused save leaves the dialog open with both buttons usable. It has to be closed by hand
    // before the next case opens it anew.
    EXPECT_TRUE(popup("notificationSources"));
    EXPECT_TRUE(ui.find("sourcesSave")->isEnabled());
    EXPECT_TRUE(ui.find("sourcesCancel")->isEnabled());
    ui.click(ui.find(QStringLiteral("sourcesCancel")));
    ASSERT_TRUE(ui.waitFor([&] { return popup("notificationSources") == nullptr; }));
  }
}

}  // namespace
}  // namespace korvel::app
