// One local change with 10,000 tasks and 1,000 reminders stored: from the
// store command to the reloaded lists (the first change announcement after
// the write). The native pass that follows the reload is left out of the
// figure, and finished before the next round.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "app_store.h"
#include "support/await_task.h"
#include "support/fake_secure_store.h"
#include "support/scripted_host.h"

using namespace korvel::app;

namespace {

// Builds the stored data without touching a database. The nullopt in each entry takes the place of
// a command to send, so the seeds are stored with nothing queued for a server.
std::vector<BatchEntry> seedEntries() {
  std::vector<BatchEntry> entries;
  const Instant base = *parseTime("2026-12-01T08:00:00Z");
  for (int i = 0; i < 10000; ++i) {
    TaskItem task;
    task.id = "task-" + std::to_string(i);
    task.title = "مهمة رقم " + std::to_string(i) + " لمراجعة التقرير الأسبوعي";
    task.notes = "ملاحظات قصيرة";
    task.completed = i % 5 == 0;
    // Every third task has no due time; the others repeat over 500 hours, so task 1 and task 502
    // fall due one and two hours after `base`.
    if (i % 3 != 0) task.dueAt = base + std::chrono::hours(i % 500);
    task.createdAt = task.updatedAt = base - std::chrono::minutes(i);
    for (int s = 0; s < 2; ++s)
      task.subtasks.push_back({task.id + "-s" + std::to_string(s), "خطوة", false, s, 0});
    entries.push_back({std::nullopt, task.toJson(), "task"});
  }
  for (int i = 0; i < 1000; ++i) {
    ReminderItem reminder;
    reminder.id = "reminder-" + std::to_string(i);
    reminder.title = "تذكير " + std::to_string(i);
    // One minute apart from 30 days after `base`, which is later than the last due time of any
    // task (499 hours).
    reminder.fireAt = base + std::chrono::hours(24 * 30) + std::chrono::minutes(i);
    entries.push_back({std::nullopt, reminder.toJson(), "reminder"});
  }
  return entries;
}

void BM_LocalChangeToReloadedLists(benchmark::State& state) {
  testing::ensureApplication();
  QTemporaryDir dir;
  // Must be set before open(), so that the database is made in the temporary directory and not
  // among the user's own data.
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  auto database = testing::await(LocalDatabase::open());
  testing::await(database->mutateMany("guest", seedEntries()));

  korvel::channel::InProcessMessenger messenger;
  testing::ScriptedHost host(messenger.hostSide());
  host.answerWith("scheduleReminder", korvel::channel::Map{{"status", "scheduled"}});
  QObject context;
  PlatformBridge bridge(messenger.applicationSide(), context);
  testing::FakeSecureStore secureStore;
  AppStore store(*database, StoreServices{bridge, secureStore});
  testing::await(store.initialize());

  int round = 0;
  for (auto _ : state) {
    // Each round leaves its task stored, so the expected size is counted anew: 10,001 in the first
    // round, 10,002 in the second.
    const std::size_t before = store.tasks().size();
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 reloadedNs = -1;
    const auto connection = QObject::connect(&store, &AppStore::changed, [&] {
      // Announcements made before the new task is listed are passed over, and later ones cannot
      // overwrite the time already taken.
      if (reloadedNs < 0 && store.tasks().size() == before + 1) {
        reloadedNs = clock.nsecsElapsed();
        loop.quit();
      }
    });
    clock.start();
    auto change = store.addTask("تغيير " + std::to_string(round++));
    // If the announcement came while addTask() was still running, quit() had no loop to end, and
    // exec() would wait for a second one.
    if (reloadedNs < 0) loop.exec();
    // The handler refers to this round's locals, and the rest of the change may announce again.
    QObject::disconnect(connection);
    state.SetIterationTime(static_cast<double>(reloadedNs) / 1e9);
    testing::await(std::move(change));  // the native pass, outside the figure
  }
  store.dispose();
  testing::await(database->close());
}
// Manual time makes the figure the value given to SetIterationTime, in seconds. Thirty fixed
// rounds keep the list between 10,000 and 10,030 tasks.
BENCHMARK(BM_LocalChangeToReloadedLists)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
