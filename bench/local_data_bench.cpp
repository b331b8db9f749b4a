// Local data budgets: reloading the lists from 10,000 tasks and 1,000
// reminders (20 ms in all, the UI thread busy at most 8 ms of it), and
// applying 100 change-feed pages of 100 changes (1 s in all; at most 3x its
// floor, the same upserts written bare with one transaction per page).
//
// The reload is measured four ways: the floor (a bare loop that only reads the
// payload rows), the database-thread work (reading, decoding into records,
// sorting), the same with the exact nlohmann reader for comparison, and the
// whole awaited `snapshot` from the UI thread, with the UI thread's own CPU
// time reported as the counters "ui_busy_ms" (calling, resuming, taking the
// new lists) and "ui_free_old_ms" (freeing the lists they replace).

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/local_database.h"
#include "korvel/sqlite/sqlite.h"
#include "models.h"
#include "support/await_task.h"

namespace korvel::app {
namespace {

// CPU time of the calling thread: what the UI thread spends itself, not the
// time it waits while the other thread runs on a busy machine.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  static duration now() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
  }
};
using Clock = ThreadClock;

constexpr int kTasks = 10'000;
constexpr int kReminders = 1'000;
const std::string kProfile = "acct";

using testing::await;

Instant day(int n) {
  return Instant(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(n));
}

// About 400 bytes of JSON each: Arabic title and notes, some with steps, half
// with a due time, a quarter with a due day, every tenth completed.
Json taskPayload(int i) {
  TaskItem task;
  task.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  task.title = "مراجعة تقرير المشروع رقم " + std::to_string(i);
  task.notes = "ملاحظات قصيرة عن المهمة وما يلزم لإنجازها قبل الموعد";
  task.completed = i % 10 == 0;
  if (i % 2 == 0) task.dueAt = day(i % 365) + std::chrono::hours(9);
  if (i % 4 == 1) task.dueDate = "2024-0" + std::to_string(1 + i % 9) + "-15";
  task.revision = i % 7;
  task.createdAt = day(i % 300) + std::chrono::microseconds(i);
  task.updatedAt = task.createdAt;
  for (int s = 0; s < i % 3; ++s) {
    task.subtasks.push_back({task.id + "-" + std::to_string(s), "خطوة", s == 0, s, 0});
  }
  return task.toJson();
}

Json reminderPayload(int i) {
  ReminderItem reminder;
  reminder.id = "00000000-0000-4000-9000-" + std::to_string(100000000000 + i);
  reminder.title = "تذكير بموعد الطبيب رقم " + std::to_string(i);
  reminder.fireAt = day(i % 365) + std::chrono::minutes(i);
  reminder.revision = i % 5;
  reminder.localRevision = i % 5 + 1;
  reminder.deviceId = "device";
  reminder.deleted = i % 50 == 0;
  return reminder.toJson();
}

// One database file for the whole program, filled once.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<LocalDatabase> db;
  double averagePayloadBytes = 0;

  Fixture() {
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    db = await(LocalDatabase::open());
    std::vector<BatchEntry> entries;
    std::size_t bytes = 0;
    for (int i = 0; i < kTasks; ++i) {
      entries.push_back({std::nullopt, taskPayload(i), "task"});
      bytes += entries.back().payload.dump().size();
    }
    averagePayloadBytes = static_cast<double>(bytes) / kTasks;
    for (int i = 0; i < kReminders; ++i)
      entries.push_back({std::nullopt, reminderPayload(i), "reminder"});
    await(db->mutateMany(kProfile, std::move(entries)));
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The floor: read every payload row of both lists and touch its bytes.
void BM_ReloadFloorReadRowsOnly(benchmark::State& state) {
  fixture();
  sqlite::Connection db(LocalDatabase::filePath());
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const char* type : {"task", "reminder"}) {
      auto query = db.query("SELECT payload FROM entities WHERE profile=? AND type=?");
      query.bind(1, kProfile).bind(2, type);
      while (query.step()) bytes += query.columnText(0).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReloadFloorReadRowsOnly)->Unit(benchmark::kMillisecond);

// What the database thread does for a reload: read, decode, filter, sort.
template <bool kFast>
void reloadOnThisThread(benchmark::State& state) {
  fixture();
  sqlite::Connection db(LocalDatabase::filePath());
  PayloadReader reader;
  for (auto _ : state) {
    std::vector<TaskItem> tasks;
    std::vector<ReminderItem> reminders;
    {
      auto query = db.query("SELECT payload FROM entities WHERE profile=? AND type=?");
      query.bind(1, kProfile).bind(2, "task");
      while (query.step()) {
        tasks.push_back(kFast ? reader.task(query.columnText(0))
                              : TaskItem::fromJson(asJson(parseJson(query.columnText(0)))));
      }
    }
    {
      auto query = db.query("SELECT payload FROM entities WHERE profile=? AND type=?");
      query.bind(1, kProfile).bind(2, "reminder");
      while (query.step()) {
        reminders.push_back(kFast ? reader.reminder(query.columnText(0))
                                  : ReminderItem::fromJson(asJson(parseJson(query.columnText(0)))));
      }
    }
    std::erase_if(tasks, [](const TaskItem& task) { return task.deleted; });
    std::erase_if(reminders, [](const ReminderItem& reminder) { return reminder.deleted; });
    sortTasks(tasks);
    sortReminders(reminders);
    benchmark::DoNotOptimize(tasks.data());
    benchmark::DoNotOptimize(reminders.data());
  }
  state.counters["payload_bytes"] = fixture().averagePayloadBytes;
}

void BM_ReloadDecodeSortSimdjson(benchmark::State& state) { reloadOnThisThread<true>(state); }
BENCHMARK(BM_ReloadDecodeSortSimdjson)->Unit(benchmark::kMillisecond);

void BM_ReloadDecodeSortNlohmann(benchmark::State& state) { reloadOnThisThread<false>(state); }
BENCHMARK(BM_ReloadDecodeSortNlohmann)->Unit(benchmark::kMillisecond);

// The whole reload as the store runs it: awaited from the UI thread, the work
// on the database thread, the lists moved into the store's fields.
// Arg 0: the replaced lists are freed on the UI thread; arg 1: they are
// handed to `discard` and freed on the database thread.
void BM_ReloadSnapshotAwaited(benchmark::State& state) {
  auto& db = *fixture().db;
  const bool discard = state.range(0) == 1;
  std::vector<TaskItem> tasks;
  std::vector<ReminderItem> reminders;
  Clock::duration uiBusy{};
  Clock::duration uiFree{};
  for (auto _ : state) {
    auto reload = [&]() -> QCoro::Task<void> {
      const auto call = Clock::now();
      auto pending = db.snapshot(kProfile);
      uiBusy += Clock::now() - call;
      ProfileSnapshot snapshot = co_await std::move(pending);
      const auto resumed = Clock::now();
      ProfileSnapshot old;
      old.tasks = std::exchange(tasks, std::move(snapshot.tasks));
      old.reminders = std::exchange(reminders, std::move(snapshot.reminders));
      const auto handedOver = Clock::now();
      if (discard) {
        db.discard(std::move(old));  // not awaited: nothing waits for it
      } else {
        old = {};
      }
      uiBusy += handedOver - resumed;
      uiFree += Clock::now() - handedOver;
    };
    await(reload());
  }
  const auto perRun = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ui_busy_ms"] = perRun(uiBusy);
  state.counters["ui_free_old_ms"] = perRun(uiFree);
}
BENCHMARK(BM_ReloadSnapshotAwaited)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smallest database step awaited from the UI thread: whether a profile
// and epoch are the active ones, ten in a row (the sync cycle's checks).
void BM_ProfileCheckAwaited(benchmark::State& state) {
  auto& db = *fixture().db;
  for (auto _ : state) {
    auto checks = [&]() -> QCoro::Task<void> {
      for (int i = 0; i < 10; ++i) co_await db.isActiveProfile(kProfile, 1);
    };
    await(checks());
  }
}
BENCHMARK(BM_ProfileCheckAwaited)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A sync cycle's walk through an outbox of 200 new tasks, at 10,000 stored
// tasks: each step writes the previous command's acknowledgement and reads
// the next command, as the cycle does between two requests. Reported per
// step: the awaited time and the database thread's share is not split out.
// Arg: the commands queued when a walk starts, 200 of them sent per walk
// (as many as one cycle sends); the rest wait, as after a long time offline
// or the import of a large guest profile.
void BM_OutboxStepsOf200(benchmark::State& state) {
  auto& db = *fixture().db;
  await(db.setMeta("active_profile", kProfile));
  await(db.setMeta("activation_epoch", "1"));
  static int round = 0;
  const auto queue = [&db](int count) {
    std::vector<BatchEntry> entries;
    for (int i = 0; i < count; ++i) {
      TaskItem task;
      task.id = "outbox-" + std::to_string(round) + "-" + std::to_string(i);
      task.title = "مهمة للقياس";
      task.timeZone = "Asia/Aden";
      Json command = {{"schema_version", 1},
                      {"command_id", "command-" + task.id},
                      {"operation", "create_task"},
                      {"args", {{"id", task.id}, {"title", task.title}}},
                      {"execution_mode", "execute"}};
      entries.push_back({std::move(command), task.toJson(), "task"});
    }
    ++round;
    await(db.mutateMany(kProfile, std::move(entries)), 120000);
  };
  const int waiting = static_cast<int>(state.range(0)) - 200;
  if (waiting > 0) queue(waiting);
  for (auto _ : state) {
    state.PauseTiming();
    queue(200);
    state.ResumeTiming();
    auto walk = [&]() -> QCoro::Task<void> {
      std::optional<CommandOutcome> outcome;
      for (int sent = 0;; ++sent) {
        OutboxStep step = co_await db.outboxStep(kProfile, 1, {}, outcome);
        if (!step.current) throw std::runtime_error("the profile is not active");
        if (!step.next || sent == 200) break;
        Json copy = asJson(field(step.next->body, "args"));
        copy["revision"] = 1;
        outcome.emplace();
        outcome->command = std::move(*step.next);
        outcome->acknowledgement = Json{{"command_id", outcome->command.id},
                                        {"entity_id", outcome->command.entityId},
                                        {"revision", 1},
                                        {"status", "applied"},
                                        {"task", std::move(copy)}};
      }
    };
    await(walk());
  }
  state.counters["steps"] = 201;
}
BENCHMARK(BM_OutboxStepsOf200)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One local change at that size: a task and its command written in one
// transaction, awaited from the UI thread (the store then reloads the lists).
void BM_MutateOneTaskWithCommand(benchmark::State& state) {
  auto& db = *fixture().db;
  static int n = 0;  // command ids stay unique across the runs of this benchmark
  for (auto _ : state) {
    Json payload = taskPayload(n % kTasks);
    payload["title"] = "تعديل " + std::to_string(n);
    Json command = {
        {"schema_version", 1},
        {"command_id", "bench-" + std::to_string(n)},
        {"operation", "update_task"},
        {"args", {{"title", payload["title"]}}},
        {"target", {{"entity_id", payload["id"]}, {"base_revision", payload["revision"]}}},
        {"execution_mode", "execute"}};
    ++n;
    await(db.mutate(kProfile, "task", std::move(payload), std::move(command)));
  }
}
BENCHMARK(BM_MutateOneTaskWithCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 pages of 100 changes (every tenth a reminder), with rising cursors.
std::vector<Json> feedPages(std::int64_t revision, std::int64_t& cursor) {
  std::vector<Json> pages;
  for (int p = 0; p < 100; ++p) {
    Json changes = Json::array();
    for (int c = 0; c < 100; ++c) {
      const int i = p * 100 + c;
      const bool isTask = i % 10 != 0;
      Json payload = isTask ? taskPayload(i) : reminderPayload(i);
      const std::string id = payload["id"];
      changes.push_back({{"entity_type", isTask ? "task" : "reminder"},
                         {"entity_id", id},
                         {"payload", std::move(payload)},
                         {"revision", revision},
                         {"deleted", false},
                         {"cursor", ++cursor}});
    }
    pages.push_back(std::move(changes));
  }
  return pages;
}

// The pages awaited one after another, as the sync cycle applies them.
// Arg 0: every change creates its entity (a new profile each run); arg 1:
// every change replaces a stored copy with a newer revision.
void BM_ApplyChanges100Pages(benchmark::State& state) {
  auto& db = *fixture().db;
  const bool update = state.range(0) == 1;
  std::int64_t cursor = 0;
  std::int64_t run = 0;
  if (update) {
    for (auto& page : feedPages(++run, cursor))
      await(db.applyChanges("feed", std::move(page), cursor));
  }
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const std::string profile = update ? "feed" : "feed-" + std::to_string(run);
    auto pages = feedPages(run, cursor);
    state.ResumeTiming();
    for (auto& page : pages) await(db.applyChanges(profile, std::move(page), cursor));
  }
}
BENCHMARK(BM_ApplyChanges100Pages)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The floor of the above: the same rows upserted bare on this thread, one
// transaction per page, with the payload texts made beforehand. Same args.
void BM_ApplyChanges100PagesFloor(benchmark::State& state) {
  fixture();
  const bool update = state.range(0) == 1;
  sqlite::Connection db(LocalDatabase::filePath());
  db.execute("PRAGMA busy_timeout = 5000");
  std::int64_t cursor = 0;
  std::int64_t run = 1000;
  const auto write = [&db](const std::string& profile, const std::vector<Json>& pages) {
    for (const Json& page : pages) {
      sqlite::Transaction transaction(db);
      for (const Json& change : page) {
        auto query = db.query(
            "INSERT OR REPLACE INTO entities (profile, type, id, revision, payload) "
            "VALUES (?, ?, ?, ?, ?)");
        query.bind(1, profile)
            .bind(2, change["entity_type"].get<std::string>())
            .bind(3, change["entity_id"].get<std::string>())
            .bind(4, change["revision"].get<std::int64_t>())
            .bind(5, change["payload"].dump());
        query.run();
      }
      transaction.commit();
    }
  };
  if (update) write("floor", feedPages(++run, cursor));
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const std::string profile = update ? "floor" : "floor-" + std::to_string(run);
    const auto pages = feedPages(run, cursor);
    state.ResumeTiming();
    write(profile, pages);
  }
}
BENCHMARK(BM_ApplyChanges100PagesFloor)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace korvel::app
