#pragma once

// The rules that decide what the screens show, kept apart from QML so that
// they can be tested as plain functions: date and reminder-state lines, the
// sync line, which tasks are visible, overdue tasks, host actions, step moves
// and the date-picker bounds.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models.h"

namespace korvel::app::ui {

// Milliseconds since 1970 of an instant, and back as a local date-time.
[[nodiscard]] std::int64_t toMs(Instant instant);
[[nodiscard]] QDateTime toLocal(Instant instant);
[[nodiscard]] Instant fromDateTime(const QDateTime& dateTime);

// Arabic label of an instant or of its absence, relative to `now` (local):
// "اليوم", "غدًا", "أمس" or the medium date, then "، " and the time of day
// when `includeTime`.
[[nodiscard]] QString dateLabel(std::optional<Instant> instant, const QDateTime& now,
                                bool includeTime = true, const QLocale& locale = QLocale("ar"));

// The date line of a task row: its due time with the time, else its due day
// without it, else "بدون موعد".
[[nodiscard]] QString taskDateLabel(const TaskItem& task, const QDateTime& now,
                                    const QLocale& locale = QLocale("ar"));

// Where a reminder stands on the devices, from the host's status text (none
// when the host reported nothing for it).
[[nodiscard]] QString reminderState(const ReminderItem& reminder,
                                    const std::optional<std::string>& status);

// What the top bar's sync icon shows (its text is the store's `syncLabel`).
struct SyncFacts {
  bool signedIn = false;
  bool syncing = false;
  bool hasError = false;
};
// The top bar's icon name: "sync", "offline", "cloud-done" or "cloud-off".
[[nodiscard]] QString syncIcon(const SyncFacts& facts);

// An open task whose due time is before now, or whose due day is before
// today's date.
[[nodiscard]] bool isOverdue(const TaskItem& task, const QDateTime& now);

enum class TaskFilter { All, Today, Upcoming, Done };
[[nodiscard]] TaskFilter parseFilter(const QString& text);

// What the task filter looks at, prepared once per store change so that each
// keystroke in the search field costs a plain scan: the display date of every
// task, and the lower-cased search text (title, notes and step titles joined
// with spaces), which is made on the first search after a change since most
// changes happen while nobody searches. Refers to `tasks`, which must stay
// unchanged while the index is used.
class TaskIndex {
 public:
  TaskIndex() = default;
  explicit TaskIndex(const std::vector<TaskItem>& tasks);

  // Positions (in `tasks` order) of the tasks visible under the filter and
  // the query (trimmed by the caller), seen at local time `now`.
  [[nodiscard]] std::vector<int> visible(TaskFilter filter, const QString& query,
                                         const QDateTime& now) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    bool completed = false;
    std::optional<std::int64_t> dateMs;
  };
  void prepareTexts() const;

  const std::vector<TaskItem>* tasks_ = nullptr;
  std::vector<Entry> entries_;
  mutable std::vector<QString> texts_;
};

// One event or pending action of the host, as the home screen acts on it.
struct HostAction {
  enum class Kind {
    None,           // nothing to do (empty, or dropped while busy)
    RefreshAlarms,  // a reminder receipt arrived
    OpenComposer,   // "add_task" or "share_text"
    OpenDetails,    // "open_task"
    RefreshInbox,   // any other action
  };
  Kind kind = Kind::None;
  std::optional<QString> title;  // prepared name of the composer
  QString taskId;
  bool setsBusy = false;  // the screen stays busy until the dialog closes
};
[[nodiscard]] HostAction decideAction(const QVariantMap& map, bool busy);

// The first `limit` UTF-16 units of a text, never splitting a surrogate pair.
[[nodiscard]] QString firstUnits(const QString& text, int limit);

// A step move: the neighbour one place earlier (up) or later (down) in
// position order, or none at either end or when the step is gone.
struct StepMove {
  TaskStep step;
  TaskStep neighbour;
};
[[nodiscard]] std::optional<StepMove> stepMove(const TaskItem& task, const std::string& stepId,
                                               bool up);

// Completing a task with unfinished steps needs the user's confirmation;
// reopening never does.
[[nodiscard]] bool needsCompletionConfirm(const TaskItem& task, bool completed);

// Bounds and start of the date-time picker.
struct PickerSetup {
  QDateTime start;  // local
  QDate firstDay;
  QDate lastDay;
  QDate selectedDay;
};
[[nodiscard]] PickerSetup pickerSetup(std::optional<QDateTime> initial, bool futureOnly,
                                      const QDateTime& now);

}  // namespace korvel::app::ui
