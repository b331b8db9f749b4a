// Puts one task with a reminder into the guest profile of the database under
// %APPDATA%, as if the user had made them, so that the next start of the
// program hands the reminder to its host:
//   korvel-seed-reminder <reminder id> <task id> <fire time, epoch ms>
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

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 4) {
    std::fputs("usage: korvel-seed-reminder <reminder id> <task id> <fire time, epoch ms>\n",
               stderr);
    return 2;
  }
  TaskItem task;
  task.id = argv[2];
  task.title = "اتصل بأحمد";
  task.createdAt =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  task.updatedAt = task.createdAt;
  ReminderItem reminder;
  reminder.id = argv[1];
  reminder.title = task.title;
  reminder.taskId = task.id;
  reminder.fireAt = Instant(std::chrono::milliseconds(std::atoll(argv[3])));
  reminder.localRevision = 1;
  try {
    auto db = testing::await(LocalDatabase::open());
    std::vector<BatchEntry> entries;
    entries.push_back({std::nullopt, task.toJson(), "task"});
    entries.push_back({std::nullopt, reminder.toJson(), "reminder"});
    testing::await(db->mutateMany("guest", std::move(entries)));
    testing::await(db->close());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvel-seed-reminder: %s\n", error.what());
    return 1;
  }
  return 0;
}
