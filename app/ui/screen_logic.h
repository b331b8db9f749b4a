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
#include "ui/display_style.h"

namespace korvel::app::ui {

// Milliseconds since 1970 of an instant, and back as a local date-time.
[[nodiscard]] std::int64_t toMs(Instant instant);
[[nodiscard]] QDateTime toLocal(Instant instant);
[[nodiscard]] Instant fromDateTime(const QDateTime& dateTime);

// Arabic label of an instant or of its absence, relative to `now` (local):
// "اليوم", "غدًا", "أمس" or the medium date (with its Hijri date as the
// style says), then "، " and the time of day when `includeTime`.
[[nodiscard]] QString dateLabel(std::optional<Instant> instant, const QDateTime& now,
                                bool includeTime = true, const DisplayStyle& style = {});

// The date line of a task row: its due time with the time, else its due day
// without it, else "بدون موعد".
[[nodiscard]] QString taskDateLabel(const TaskItem& task, const QDateTime& now,
                                    const DisplayStyle& style = {});

// Numbers the screens compose themselves, in the style's digits, so a
// count sits beside a date in one digit system: a plain number; the open
// tasks' pill ("4 نشطة"); a row's steps ("1/3 خطوات"); the steps heading's
// count ("1 / 3"); a field's character counter ("12/256").
[[nodiscard]] QString localNumber(qint64 number, const DisplayStyle& style = {});
[[nodiscard]] QString openCountLabel(int open, const DisplayStyle& style = {});
[[nodiscard]] QString stepsLabel(int done, int total, const DisplayStyle& style = {});
[[nodiscard]] QString stepsCount(int done, int total, const DisplayStyle& style = {});
[[nodiscard]] QString counterLabel(int length, int maximum, const DisplayStyle& style = {});

// A time of day as the time picker shows it, in the same clock and digits as
// the locale's short time form that labels the chosen time: the hour (1 to
// 12 on a twelve-hour clock), the two-digit minute and the period ("ص", "م";
// empty on a 24-hour clock).
struct ClockFace {
  bool twelveHour = false;
  QString hour;
  QString minute;
  QString period;
};
[[nodiscard]] ClockFace clockFace(int hour, int minute, const DisplayStyle& style = {});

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

// The row edits that turn a list of row keys into another: removals, moves
// and insertions, so that a view keeps its place, its flick and its rows.
// Applied in order, each edit sees the list as the edits before it left it:
// `Remove` takes out rows first..last; `Move` takes out row `first` and puts
// it back so that it ends at row `to`; `Insert` puts new rows at first..last.
// None when keys repeat or when more than `maxMoves` rows change places (a
// new order, where one reset costs less than many moves).
struct RowEdit {
  enum class Kind { Remove, Move, Insert };
  Kind kind = Kind::Remove;
  int first = 0;
  int last = 0;
  int to = 0;
  bool operator==(const RowEdit&) const = default;
};
[[nodiscard]] std::optional<std::vector<RowEdit>> rowEdits(const std::vector<std::uint64_t>& before,
                                                           const std::vector<std::uint64_t>& after,
                                                           std::size_t maxMoves = 256);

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

// At most the first `limit` UTF-16 units of a text, cut where one character
// as the reader sees it ends: never inside a surrogate pair, a letter and its
// combining marks, or an emoji sequence.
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
