// Home screen budget: one change of the filter or the search text over
// 10,000 tasks, up to the reset visible-row model, within 8 ms.
//
// "Rebuild" is what a store change costs the screen (reading the date of
// every task and filtering once); "FirstSearch" the first search after it,
// which also prepares the lower-cased search texts; "Change" what each
// further keystroke or filter chip costs.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <memory>
#include <string>
#include <vector>

#include "models.h"
#include "ui/home_controller.h"
#include "ui/screen_logic.h"

namespace korvel::app::ui {
namespace {

std::vector<TaskItem> sampleTasks(int count) {
  std::vector<TaskItem> tasks;
  tasks.reserve(static_cast<std::size_t>(count));
  const Instant now = nowUtc();
  for (int i = 0; i < count; ++i) {
    TaskItem task;
    task.id = "task-" + std::to_string(i);
    task.title = "مراجعة تقرير المشروع رقم " + std::to_string(i) + " Quarterly Review";
    task.notes = i % 3 == 0 ? "ملاحظات طويلة عن الاجتماع مع الفريق والعميل حول الميزانية" : "";
    task.completed = i % 5 == 0;
    if (i % 4 == 0) task.dueAt = now + std::chrono::hours(i % 72 - 24);
    if (i % 4 == 1) task.dueDate = "2026-03-1" + std::to_string(i % 10);
    for (int s = 0; s < i % 4; ++s) {
      TaskStep step;
      step.id = task.id + "-s" + std::to_string(s);
      step.title = "خطوة فرعية " + std::to_string(s);
      step.position = s;
      task.subtasks.push_back(step);
    }
    tasks.push_back(std::move(task));
  }
  sortTasks(tasks);
  return tasks;
}

void Rebuild(benchmark::State& state) {
  const auto tasks = sampleTasks(10000);
  const QDateTime now = QDateTime::currentDateTime();
  for (auto _ : state) {
    TaskIndex index(tasks);
    benchmark::DoNotOptimize(index.visible(TaskFilter::All, QString(), now).size());
  }
}
BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond);

// The first search after a store change also prepares the search texts.
void FirstSearch(benchmark::State& state) {
  const auto tasks = sampleTasks(10000);
  const QDateTime now = QDateTime::currentDateTime();
  for (auto _ : state) {
    TaskIndex index(tasks);
    benchmark::DoNotOptimize(index.visible(TaskFilter::All, QStringLiteral("م"), now).size());
  }
}
BENCHMARK(FirstSearch)->Unit(benchmark::kMillisecond);

// One change: the visible positions under a filter and query, handed to the
// row model as a view would see it.
void Change(benchmark::State& state, TaskFilter filter, QString query) {
  const std::vector<TaskItem> tasks = sampleTasks(10000);
  const TaskIndex index(tasks);
  TaskListModel model;
  const QDateTime now = QDateTime::currentDateTime();
  std::size_t shown = 0;
  for (auto _ : state) {
    std::vector<int> rows = index.visible(filter, query, now);
    shown = rows.size();
    model.reset(&tasks, std::move(rows), {}, now);
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.counters["rows"] = static_cast<double>(shown);
}
BENCHMARK_CAPTURE(Change, all, TaskFilter::All, QString())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, today, TaskFilter::Today, QString())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, upcoming, TaskFilter::Upcoming, QString())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, done, TaskFilter::Done, QString())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, search_one_letter, TaskFilter::All, QStringLiteral("م"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, search_word, TaskFilter::All, QStringLiteral("الميزانية"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, search_latin_case, TaskFilter::All, QStringLiteral("REVIEW"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Change, search_missing, TaskFilter::Today, QStringLiteral("لا يوجد هذا النص"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::app::ui

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
