// Renders the screens with sample data to PNG files for review:
//   screens_render <output folder> <width> <height> [opengl|software]
// Run it on a real display (Xvfb): the offscreen platform draws no shadows.
// "software" draws with Qt Quick's software renderer, as on machines without
// a GPU; each file name ends with the renderer's name.

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scripted_server.h"
#include "support/await_task.h"
#include "support/fake_recorder.h"
#include "support/ui_harness.h"
#include "time_preferences.h"

using korvel::app::testing::UiHarness;
namespace app = korvel::app;
namespace channel = korvel::channel;

namespace {

// Converts to UTC before formatting, so the text carries milliseconds and ends in Z. 16:30 in
// Asia/Aden, three hours ahead, becomes 13:30:00.000Z of the same day.
std::string iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); }

// A fresh random id on each call. A caller that has to refer to the record later must keep the
// returned value, as main does with the report task.
std::string newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Builds the JSON by plain concatenation with no escaping, so the texts passed in must hold no
// double quotes or backslashes. An empty dueAt or dueDate becomes a bare null, anything else a
// quoted string. The steps argument is a comma-joined run of step() objects, and an empty one
// leaves the subtasks array as [].
std::string task(const std::string& id, const std::string& title, const std::string& notes,
                 bool completed, const std::string& dueAt, const std::string& dueDate,
                 const std::string& steps) {
  const std::string now = iso(QDateTime::currentDateTime());
  return R"({"id":")" + id + R"(","title":")" + title + R"(","notes":")" + notes +
         R"(","status":")" + (completed ? "completed" : "open") + R"(","due_at":)" +
         (dueAt.empty() ? "null" : "\"" + dueAt + "\"") + R"(,"due_date":)" +
         (dueDate.empty() ? "null" : "\"" + dueDate + "\"") +
         R"(,"time_zone":"Asia/Aden","revision":0,"deleted":false,"created_at":")" + now +
         R"(","updated_at":")" + now + R"(","subtasks":[)" + steps + "]}";
}

// The id is made here and not returned, so no caller can address a step by it. Positions are
// passed by hand and count from 0 in the seeded task.
std::string step(const std::string& title, bool done, int position) {
  return R"({"id":")" + newId() + R"(","title":")" + title + R"(","completed":)" +
         (done ? "true" : "false") + R"(,"position":)" + std::to_string(position) +
         R"(,"revision":0})";
}

// An empty taskId becomes null, which leaves the reminder on its own; otherwise it must be the id
// of a task, as with the report. The title is pasted in unescaped, as in task().
std::string reminder(const std::string& title, const std::string& taskId, const QDateTime& at,
                     bool enabled) {
  return R"({"id":")" + newId() + R"(","title":")" + title + R"(","task_id":)" +
         (taskId.empty() ? "null" : "\"" + taskId + "\"") + R"(,"fire_at":")" + iso(at) +
         R"(","enabled":)" + (enabled ? "true" : "false") +
         R"(,"revision":0,"_local_revision":1,"time_zone":"Asia/Aden","delivery_state":"pending"})";
}

// The error page is shown outside the harness, in an engine of its own, so this window sets the
// locale, font, mirroring and Material colours itself. ErrorPage comes from the Korvel.App import,
// which main makes reachable through the engine's import path.
const char* const kErrorWindow = R"(
import QtQuick
import QtQuick.Controls.Material
import Korvel.App

ApplicationWindow {
    visible: true
    color: "#F6F8F7"
    locale: Qt.locale("ar")
    font.family: "Noto Sans Arabic"
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    Material.theme: Material.Light
    Material.primary: "#147D72"
    Material.accent: "#147D72"
    ErrorPage {
        anchors.fill: parent
        text: "تعذر فتح قاعدة البيانات المحلية. تحقق من المساحة المتاحة ثم أعد المحاولة."
    }
}
)";

// Each picture goes through here. The wait runs the event loop, so property changes made just
// before the call reach the screen. A failed write ends the process, which is why callers check
// nothing.
void save(QQuickWindow* window, const QString& folder, const QString& name) {
  QTest::qWait(150);  // the last frame of any transition
  const QImage image = window->grabWindow();
  // The .png ending also selects the image format, since save() is given none.
  const QString path = QDir(folder).filePath(name + ".png");
  if (!image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(1);
  }
  std::printf("%s\n", qPrintable(path));
}

// Waits until the popup with this object name reports itself opened, its
// opening transition done; a popup that never opens stops the run.
void waitOpened(const UiHarness& ui, const char* name) {
  // The popup is looked up again on each poll, so one that is created only after the call is still
  // found. A popup is a QObject but not an item, hence findObject here where fields and buttons
  // use find.
  const bool open = ui.waitFor([&] {
    QObject* popup = ui.findObject(QString::fromLatin1(name));
    return popup != nullptr && popup->property("opened").toBool();
  });
  if (!open) {
    std::fprintf(stderr, "%s did not open\n", name);
    std::exit(1);
  }
}

// Types into one of the product's text fields, at the end of its text.
void typeInto(const UiHarness& ui, const char* field, const QString& text) {
  QQuickItem* item = ui.find(QString::fromLatin1(field));
  // The object name belongs to a wrapper item; its "input" property holds the editor that takes
  // the keys. A missing wrapper and a missing property both end as null and stop the run below.
  QQuickItem* input = item ? item->property("input").value<QQuickItem*>() : nullptr;
  if (!input) {
    std::fprintf(stderr, "no field %s\n", field);
    std::exit(1);
  }
  // typeText names no target, so the editor must hold the focus before any key is sent.
  input->forceActiveFocus();
  // With the cursor moved to the current length, the text is appended. Callers that add to an
  // existing title therefore start their text with a space.
  input->setProperty("cursorPosition", input->property("length"));
  ui.typeText(text);
}

// Waits until the date phrase typed into a title is marked and proposed.
void waitProposal(const UiHarness& ui, const char* bar) {
  if (!ui.waitFor([&] { return ui.shown(bar); })) {
    std::fprintf(stderr, "%s did not show\n", bar);
    std::exit(1);
  }
}

// Polls "visible" and not "opened", because "opened" is already false while the closing transition
// runs and the popup would still be in the next picture. A popup that no longer exists counts as
// closed. The result is dropped, so unlike waitOpened a timeout doesn't end the run.
void waitClosed(const UiHarness& ui, const char* name) {
  (void)ui.waitFor([&] {
    QObject* popup = ui.findObject(QString::fromLatin1(name));
    return popup == nullptr || !popup->property("visible").toBool();
  });
}

// Settings of a signed-in account with one conflict and a connection, and
// the password dialog. The server is a scripted loopback one, so the store's
// sync cycles succeed without a network.
void renderSignedIn(const QString& folder, const QString& suffix, int width, int height) {
  // Declared before the harness and so destroyed after it: the store can still reach the server
  // while the harness is being torn down.
  app::testing::ScriptedServer server;
  // Chooses the body by request path. The sync path is matched by prefix, so it may carry a query,
  // while the other two must match exactly. Any other request gets an empty object, also with
  // status 200.
  server.respond([](const app::testing::RecordedRequest& request) {
    std::string body = "{}";
    if (request.target.starts_with("/v1/sync")) {
      // No changes and no further page, so the server adds nothing to the tasks seeded below.
      body = R"({"changes":[],"next_cursor":0,"has_more":false})";
    } else if (request.target == "/v1/integrations") {
      body = R"({"connections":[{"id":"c1","client_name":"ChatGPT","status":"active"}]})";
    } else if (request.target == "/v1/me/ai-entitlement") {
      body = R"({"voice_enabled":true,"configured":true,"remaining_microusd":500000})";
    }
    return std::vector<app::testing::AnswerStep>{
        {{}, app::testing::ScriptedServer::json(200, body)}};
  });
  UiHarness ui;
  // The voice dialog records into a small file of its own instead of the
  // audio input.
  ui.recorders =
      app::testing::FakeRecorder::factory(std::make_shared<app::testing::FakeRecorder::State>());
  // A host with a tray: the settings show the computer card.
  ui.host.answerWith("getCapabilities",
                     channel::Value(channel::Map{{"tray", channel::Value(true)},
                                                 {"startOnLogin", channel::Value(true)}}));
  // Three notifications with fewer and fewer fields: the first has title, text and app name, the
  // second only a long body and a package name, the third nothing but its id. Together they show
  // how a card looks when parts are absent.
  ui.host.answerWith(
      "getNotificationInbox",
      channel::List{
          channel::Value(channel::Map{
              {"id", channel::Value("c1")},
              {"title", channel::Value("فاتورة الإنترنت")},
              {"text", channel::Value("فاتورتك لشهر مارس جاهزة. آخر موعد للدفع يوم الخميس.")},
              {"appName", channel::Value("البنك")}}),
          channel::Value(channel::Map{
              {"id", channel::Value("c2")},
              {"body", channel::Value("هل يمكنك إرسال ملف العرض قبل اجتماع الغد؟ نحتاج إلى "
                                      "مراجعة الأرقام الأخيرة والتأكد من الجدول الزمني ومن "
                                      "أسماء الحضور قبل الساعة العاشرة صباحًا.")},
              {"packageName", channel::Value("com.example.mail")}}),
          channel::Value(channel::Map{{"id", channel::Value("c3")}})});
  // The sources thin out in the same way: the second has no "enabled" value, and the third has
  // only a name, under the key "package" instead of "packageName".
  ui.host.answerWith(
      "getNotificationSources",
      channel::List{channel::Value(channel::Map{{"packageName", channel::Value("a.bank")},
                                                {"label", channel::Value("البنك")},
                                                {"enabled", channel::Value(true)}}),
                    channel::Value(channel::Map{{"packageName", channel::Value("b.mail")},
                                                {"label", channel::Value("البريد")}}),
                    channel::Value(channel::Map{{"package", channel::Value("c.chat")}})});
  // The profile id is derived from the server's address, so it is computed at run time. The
  // session entry, the active profile, the account record and the seeded task must all use this
  // same value to belong to one account.
  const std::string profile = app::AppStore::accountProfileId(server.baseUrl(), "u1");
  ui.secureStore.entries[QString::fromStdString("session:" + profile)] = "render-token";
  ui.start([&](app::LocalDatabase& database) {
    using app::testing::await;
    await(database.setMeta("active_profile", profile));
    await(database.setMeta("server_url", server.baseUrl()));
    await(database.setMeta(
        "account:" + profile,
        R"({"id":"u1","email":"sara@example.org","display_name":"سارة أحمد","time_zone":"Asia/Aden"})"));
    app::Json envelope = app::Json::parse(
        R"({"schema_version":1,"command_id":"c-1","operation":"update_task","args":{}})");
    // Changing the task through mutate leaves a pending command, which the conflict below needs:
    // recordConflict takes an entry of the pending list, and back() requires that list not to be
    // empty.
    await(database.mutate(profile, "task",
                          app::Json::parse(task(newId(), "تجهيز العرض", "", false, "", "", "")),
                          envelope));
    const auto pending = await(database.pending(profile));
    // The server's copy has a different title from the local task, so the conflict card has two
    // versions to show.
    await(database.recordConflict(profile, pending.back(),
                                  "تغيرت المهمة على جهاز آخر قبل وصول تعديلك.",
                                  app::Json::parse(R"({"title":"تجهيز العرض النهائي"})")));
  });
  app::testing::await(ui.store->sync());
  app::testing::await(ui.store->refreshCapabilities());
  ui.show(width, height);
  // Sections go by number: 0 is the task list, 1 the reminders, 2 the inbox and 3 the settings.
  // The sync and the capabilities were awaited before the window was shown, so this picture
  // doesn't catch either halfway.
  ui.controller()->setSection(3);
  save(ui.window(), folder, "settings-account" + suffix);
  // The computer card under the account card.
  if (QQuickItem* computer = ui.find(QStringLiteral("computerCard"))) {
    QQuickItem* list = ui.find(QStringLiteral("settingsSection"));
    // Mapping to the list's contentItem gives the card's place within the scrolled content,
    // whatever the current scroll position. The 16 leaves a gap above it: a card at 420 scrolls
    // the list to 404.
    list->setProperty(
        "contentY",
        computer->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y() -
            16);
    save(ui.window(), folder, "settings-computer" + suffix);
    list->setProperty("contentY", 0);
  }
  // The furthest scroll position is the content's height less the visible height: 1500 in a view
  // of 800 gives 700. Content shorter than the view would give a negative number, which max turns
  // into 0.
  QQuickItem* settings = ui.find(QStringLiteral("settingsSection"));
  // The conflict card sits at the end of the list.
  settings->setProperty("contentY", std::max(0.0, settings->property("contentHeight").toDouble() -
                                                      settings->height()));
  save(ui.window(), folder, "settings-conflict" + suffix);
  QMetaObject::invokeMethod(settings, "showPasswordDialog");
  waitOpened(ui, "passwordDialog");
  save(ui.window(), folder, "password-dialog" + suffix);
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "passwordDialog");

  // The inbox with candidates, and the sources dialog.
  app::testing::await(ui.store->refreshInbox());
  ui.controller()->setSection(2);
  save(ui.window(), folder, "inbox-candidates" + suffix);
  QMetaObject::invokeMethod(ui.find(QStringLiteral("inboxSection")), "showSources");
  waitOpened(ui, "notificationSources");
  (void)ui.waitFor([&] { return ui.find(QStringLiteral("source-2")) != nullptr; });
  save(ui.window(), folder, "notification-sources" + suffix);
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "notificationSources");

  // The voice dialog with cloud voice: recording, then ready with consent.
  ui.controller()->setSection(0);
  // An untyped QML function takes each of its parameters as a QVariant, so the arguments are
  // wrapped that way and an empty QVariant stands for one left out.
  QMetaObject::invokeMethod(ui.home(), "showVoiceDialog", Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "voiceDialog");
  ui.click(ui.find(QStringLiteral("voiceRecord")));
  // Moves the harness's own timers by twelve seconds, so the recording shows a running time
  // without the run having to wait for it.
  ui.timers->advance(std::chrono::seconds(12));
  save(ui.window(), folder, "voice-recording" + suffix);
  // The same button ends the recording; the text and the consent belong to the state after it.
  ui.click(ui.find(QStringLiteral("voiceRecord")));
  ui.find(QStringLiteral("voiceText"))
      ->setProperty("text", QString("راجع الفاتورة غدًا الساعة الثالثة عصرًا"));
  ui.click(ui.find(QStringLiteral("voiceConsent")));
  save(ui.window(), folder, "voice-cloud" + suffix);
  ui.click(ui.find(QStringLiteral("voiceCancel")));
  waitClosed(ui, "voiceDialog");
}

}  // namespace

// The time and date settings with prayer times on (Riyadh), then the task
// list with Hijri dates beside the Gregorian ones in Western digits, the
// date picker on its Hijri month and the time picker with the day's prayer
// times; the defaults again afterwards.
void renderTimePreferences(UiHarness& ui, const QString& folder, const QString& suffix) {
  // Only the fields set here differ from the defaults; the prayer method and the Asr school keep
  // theirs.
  app::TimePreferences prefs;
  prefs.digits = korvel::timelang::DigitSet::Western;
  prefs.hijri = app::HijriDisplay::Beside;
  app::PrayerPreferences riyadh;
  riyadh.city = "Asia/Riyadh";
  riyadh.place.latitude = 24.6333;
  riyadh.place.longitude = 46.7167;
  prefs.prayer = riyadh;
  app::testing::await(ui.store->setTimePreferences(prefs));
  ui.controller()->setSection(3);
  QQuickItem* list = ui.find(QStringLiteral("settingsSection"));
  QQuickItem* card = ui.find(QStringLiteral("timeCard"));
  list->setProperty(
      "contentY",
      card->mapToItem(list->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y() - 16);
  save(ui.window(), folder, "settings-time" + suffix);
  // The card's end: the method and the Asr school.
  const qreal bottom = card->mapToItem(list->property("contentItem").value<QQuickItem*>(),
                                       QPointF(0, card->height()))
                           .y();
  // Puts the card's lower edge 16 above the bottom of the view. An edge at 1400 in a view of 800
  // gives 1400 + 16 - 800 = 616; a card that already ends within the first view gives 0.
  list->setProperty("contentY", std::max(0.0, bottom + 16 - list->height()));
  save(ui.window(), folder, "settings-time-method" + suffix);
  list->setProperty("contentY", 0);

  ui.controller()->setSection(0);
  // The harness is the caller's, so the tasks listed here are those main has seeded.
  save(ui.window(), folder, "home-tasks-hijri" + suffix);
  QMetaObject::invokeMethod(ui.home(), "showTaskComposer", Q_ARG(QVariant, QVariant()),
                            Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "taskComposer");
  ui.click(ui.find(QStringLiteral("composerDue")));
  waitOpened(ui, "datePicker");
  save(ui.window(), folder, "date-picker-gregorian-hijri" + suffix);
  ui.click(ui.find(QStringLiteral("calendarHijri")));
  (void)ui.waitFor([&] { return ui.shown("hijriGrid"); });
  save(ui.window(), folder, "date-picker-hijri" + suffix);
  // Moves on from the date to the time picker. Cancelling that one leaves the composer open, so
  // the composer needs an Escape of its own.
  ui.click(ui.find(QStringLiteral("dateNext")));
  waitOpened(ui, "timePicker");
  save(ui.window(), folder, "time-picker-prayer" + suffix);
  ui.click(ui.find(QStringLiteral("timeCancel")));
  waitClosed(ui, "timePicker");
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "taskComposer");
  app::testing::await(ui.store->setTimePreferences(app::TimePreferences()));
}

int main(int argc, char** argv) {
  // The program's name and three required arguments make four; the renderer is optional. A usage
  // error returns 2, while a failed render returns or exits with 1.
  if (argc < 4) {
    std::fprintf(stderr, "usage: screens_render <folder> <width> <height> [opengl|software]\n");
    return 2;
  }
  // The store here has no zone from a host and reads typed times in its
  // default one; the screens show them in the process's zone. A device's
  // host reports the zone its clock shows, so the renders use the same one.
  qputenv("TZ", "Asia/Aden");
  const bool software = argc > 4 && std::strcmp(argv[4], "software") == 0;
  // The graphics API has to be chosen before the first Quick window is created, so this comes
  // ahead of both harnesses.
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  // For example, "home-tasks" at 1280 by 800 with the software renderer is saved as
  // home-tasks-1280x800-software.png, so runs with other sizes or renderers can share a folder.
  const QString suffix =
      QStringLiteral("-%1x%2-%3").arg(width).arg(height).arg(software ? "software" : "opengl");
  // Creates missing parent folders too and accepts one that exists. A folder that can't be made
  // shows up at the first save, which stops the run.
  QDir().mkpath(folder);

  UiHarness ui;
  ui.start();
  // Due times are counted from the moment of the run, so the list has its overdue, current and
  // coming tasks on whatever day it is rendered.
  const QDateTime now = QDateTime::currentDateTime();
  const QDate today = now.date();
  // Kept because the linked reminder, the details dialog and the reminder composer all refer to
  // this task.
  const std::string report = newId();
  ui.seedTask(task(report, "مراجعة تقرير الربع الأول", "أرسل الملاحظات إلى الفريق قبل الاجتماع.",
                   false, iso(QDateTime(today, QTime(16, 30))), "",
                   step("قراءة الملخص", true, 0) + "," + step("تدقيق الأرقام", false, 1) + "," +
                       step("كتابة الملاحظات", false, 2)));
  // Yesterday at 9:00 is past at any hour of the run, so this task is overdue in each render.
  ui.seedTask(task(newId(), "دفع فاتورة الكهرباء", "", false,
                   iso(QDateTime(today.addDays(-1), QTime(9, 0))), "", ""));
  // Has a due date but no time: dueAt stays empty and the day goes into dueDate as a plain ISO
  // date.
  ui.seedTask(task(newId(), "شراء هدية لعيد ميلاد سارة", "", false, "",
                   today.addDays(1).toString(Qt::ISODate).toStdString(), ""));
  ui.seedTask(task(newId(), "تجديد اشتراك النادي", "", false,
                   iso(QDateTime(today.addDays(5), QTime(18, 0))), "", ""));
  // A Latin title without a due date, to show left-to-right text in the mirrored list.
  ui.seedTask(task(newId(), "Weekly review with the team", "", false, "", "", ""));
  ui.seedTask(task(newId(), "ترتيب المكتب", "", true, "", "", ""));
  // One reminder linked to the report task, one standing alone and one switched off.
  ui.seedReminder(reminder("اجتماع الفريق", report, now.addSecs(3 * 3600), true));
  ui.seedReminder(reminder("موعد الطبيب", "", now.addDays(2), true));
  ui.seedReminder(reminder("سقي النباتات", "", now.addDays(3), false));

  QQuickWindow* window = ui.show(width, height);
  save(window, folder, "home-tasks" + suffix);

  // The undo bar after ticking a task, with its action.
  QMetaObject::invokeMethod(ui.find(QStringLiteral("messageBar")), "showAction",
                            Q_ARG(QVariant, QString("أُكملت المهمة")),
                            Q_ARG(QVariant, QString("تراجع")), Q_ARG(QVariant, QVariant()));
  save(window, folder, "message-bar" + suffix);
  QMetaObject::invokeMethod(ui.find(QStringLiteral("messageBar")), "hide");

  // Keyboard focus, as Tab leaves it: the ring on the add button, then on a
  // task's row.
  for (const auto& [name, file] :
       {std::pair{"add-task", "home-focus-add"}, std::pair{"taskOpen-1", "home-focus-row"}}) {
    // The focus reason matters: Qt Quick Controls show their visual focus only for keyboard
    // reasons such as Tab, so focus set without one would draw no ring.
    ui.find(QString::fromLatin1(name))->forceActiveFocus(Qt::TabFocusReason);
    ui.settle();
    save(window, folder, file + suffix);
  }

  ui.controller()->setSection(1);
  save(window, folder, "home-reminders" + suffix);
  ui.controller()->setSection(0);

  QMetaObject::invokeMethod(ui.home(), "showTaskDetails",
                            Q_ARG(QVariant, QString::fromStdString(report)),
                            Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "taskDetails");
  save(window, folder, "task-details" + suffix);

  ui.click(ui.find(QStringLiteral("stepMenu-1")));
  (void)ui.waitFor([&] {
    // The menu is reached through one of its entries, by the entry's "menu" property, so the wait
    // also covers the time before that entry exists.
    QQuickItem* entry = ui.find(QStringLiteral("stepEdit-1"));
    QObject* menu = entry ? entry->property("menu").value<QObject*>() : nullptr;
    return menu != nullptr && menu->property("opened").toBool();
  });
  save(window, folder, "step-menu" + suffix);
  ui.pressKey(Qt::Key_Escape);
  // The menu isn't looked up by a name of its own, so a fixed wait stands in for waitClosed and
  // lets it fade before the next click.
  QTest::qWait(300);

  ui.click(ui.find(QStringLiteral("detailsEdit")));
  waitOpened(ui, "editTaskDialog");
  save(window, folder, "task-edit" + suffix);
  typeInto(ui, "editName", " يوم الخميس");
  waitProposal(ui, "editProposal");
  save(window, folder, "task-edit-phrase" + suffix);
  // Escape closes only the topmost popup. The details dialog stays open beneath and supplies the
  // addStep button used next.
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "editTaskDialog");

  ui.click(ui.find(QStringLiteral("addStep")));
  waitOpened(ui, "stepDialog");
  save(window, folder, "step-dialog" + suffix);
  ui.pressKey(Qt::Key_Escape);
  // Waiting between the two Escapes keeps the second from reaching a step dialog that is still
  // closing; it is meant for the details dialog.
  waitClosed(ui, "stepDialog");
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "taskDetails");

  QMetaObject::invokeMethod(ui.home(), "showTaskComposer", Q_ARG(QVariant, QVariant()),
                            Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "taskComposer");
  save(window, folder, "task-composer" + suffix);
  // The ring on a dialog's button.
  ui.find(QStringLiteral("composerSave"))->forceActiveFocus(Qt::TabFocusReason);
  ui.settle();
  save(window, folder, "task-composer-focus" + suffix);
  // A date phrase typed into the name: marked, and its time proposed.
  typeInto(ui, "composerName", "اتصل بأحمد بكرة الساعة ٥ العصر");
  waitProposal(ui, "composerProposal");
  save(window, folder, "task-composer-phrase" + suffix);
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "taskComposer");

  // The fourth argument ties the new reminder to the report task; the others are left empty.
  QMetaObject::invokeMethod(ui.home(), "showReminderComposer", Q_ARG(QVariant, QVariant()),
                            Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, QString()),
                            Q_ARG(QVariant, QString::fromStdString(report)),
                            Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "reminderComposer");
  save(window, folder, "reminder-composer" + suffix);
  typeInto(ui, "reminderName", " tomorrow at 9am");
  waitProposal(ui, "reminderProposal");
  save(window, folder, "reminder-composer-phrase" + suffix);
  ui.click(ui.find(QStringLiteral("reminderTime")));
  waitOpened(ui, "datePicker");
  save(window, folder, "date-picker" + suffix);
  ui.click(ui.find(QStringLiteral("dateNext")));
  waitOpened(ui, "timePicker");
  save(window, folder, "time-picker" + suffix);
  // Both the time picker and the composer under it close before the settings.
  ui.click(ui.find(QStringLiteral("timeCancel")));
  waitClosed(ui, "timePicker");
  ui.click(ui.find(QStringLiteral("reminderCancel")));
  waitClosed(ui, "reminderComposer");

  // The quiet inbox, and the voice dialog without cloud voice.
  ui.controller()->setSection(2);
  // This harness's host was given no notifications, unlike the one in renderSignedIn, so the inbox
  // has nothing to list.
  save(window, folder, "inbox-empty" + suffix);
  ui.controller()->setSection(0);
  QMetaObject::invokeMethod(ui.home(), "showVoiceDialog", Q_ARG(QVariant, QVariant()));
  waitOpened(ui, "voiceDialog");
  save(window, folder, "voice-guest" + suffix);
  ui.click(ui.find(QStringLiteral("voiceCancel")));
  waitClosed(ui, "voiceDialog");

  // Settings in guest mode, and the account dialog in both modes.
  ui.controller()->setSection(3);
  save(window, folder, "settings-guest" + suffix);
  QQuickItem* settings = ui.find(QStringLiteral("settingsSection"));
  QMetaObject::invokeMethod(settings, "showAccountDialog");
  waitOpened(ui, "accountDialog");
  save(window, folder, "account-sign-in" + suffix);
  // Switches the open dialog to its other mode in place, so no second waitOpened is needed.
  ui.findObject(QStringLiteral("accountDialog"))->setProperty("createAccount", true);
  save(window, folder, "account-new" + suffix);
  ui.pressKey(Qt::Key_Escape);
  waitClosed(ui, "accountDialog");
  renderTimePreferences(ui, folder, suffix);
  // Works with a harness, store and server of its own, so the signed-in account never touches the
  // guest data used up to here.
  renderSignedIn(folder, suffix, width, height);

  // The start-up error page, in a window of its own.
  QQmlEngine engine;
  // Lets "import Korvel.App" in kErrorWindow be found among the built-in resources.
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The source comes from memory; the URL serves as its base address and as its name in error
  // messages.
  component.setData(kErrorWindow, QUrl(QStringLiteral("qrc:/korvel-render/ErrorWindow.qml")));
  // Null when the QML fails to load or its root isn't a window. Declared after the engine and the
  // component, the window is destroyed before them, as objects made by an engine should be.
  std::unique_ptr<QQuickWindow> errorWindow(qobject_cast<QQuickWindow*>(component.create()));
  if (!errorWindow) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }
  errorWindow->resize(width, height);
  errorWindow->show();
  (void)QTest::qWaitForWindowExposed(errorWindow.get());
  save(errorWindow.get(), folder, "error-page" + suffix);
  return 0;
}
