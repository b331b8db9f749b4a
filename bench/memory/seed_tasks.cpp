// Fills the guest profile of the database under $XDG_DATA_HOME with tasks
// (Arabic titles and notes, some steps, half of them with a due time) and one
// reminder for every tenth task (none with --no-reminders), for the memory
// and start-up benchmarks:
//   seed_tasks <tasks> [--no-reminders]

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/local_database.h"
#include "models.h"
#include "support/await_task.h"

using namespace korvel::app;

namespace {

Instant day(int n) {
  return Instant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::days(n));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const bool reminders = !(argc > 2 && std::string(argv[2]) == "--no-reminders");
  auto db = testing::await(LocalDatabase::open());
  std::vector<BatchEntry> entries;
  for (int i = 0; i < count; ++i) {
    TaskItem task;
    task.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    task.title = "مراجعة تقرير المشروع رقم " + std::to_string(i);
    task.notes = i % 3 == 0 ? "ملاحظات قصيرة عن المهمة وما يلزم لإنجازها قبل الموعد" : "";
    task.completed = i % 10 == 0;
    if (i % 2 == 0) task.dueAt = day(i % 365) + std::chrono::hours(9);
    if (i % 4 == 1) task.dueDate = "2026-0" + std::to_string(1 + i % 9) + "-15";
    task.createdAt = day(i % 300) + std::chrono::microseconds(i);
    task.updatedAt = task.createdAt;
    for (int s = 0; s < i % 3; ++s)
      task.subtasks.push_back({task.id + "-" + std::to_string(s), "خطوة", s == 0, s, 0});
    entries.push_back({std::nullopt, task.toJson(), "task"});
    if (reminders && i % 10 == 0) {
      ReminderItem reminder;
      reminder.id = "00000000-0000-4000-9000-" + std::to_string(100000000000 + i);
      reminder.title = "تذكير " + task.title;
      reminder.taskId = task.id;
      reminder.fireAt = day(400 + i % 365);
      reminder.localRevision = 1;
      entries.push_back({std::nullopt, reminder.toJson(), "reminder"});
    }
  }
  testing::await(db->mutateMany("guest", std::move(entries)));
  testing::await(db->close());
  std::printf("seeded %d tasks\n", count);
  return 0;
}
