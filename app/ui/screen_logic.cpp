/*
 * Turns tasks, reminders, host messages and a given moment into what the screens show or do next:
 * Arabic labels, visible rows, row edits and dialog choices. The clock is never read here; callers
 * pass `now`, so one refresh can use the same moment throughout. Instants become milliseconds
 * since 1970 for comparing and local date-times for labels. The one object that keeps state is the
 * task index: it points at the caller's task vector, holds a date for each task, and builds its
 * search texts at the first non-empty query. Row edits are computed in three phases, each relying
 * on the list the previous one left.
 */
#include "ui/screen_logic.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace korvel::app::ui {

// Rounds down rather than toward zero, so instants before 1970 keep their order: half a
// millisecond before the epoch gives -1, not 0.
std::int64_t toMs(Instant instant) {
  using namespace std::chrono;
  return floor<milliseconds>(instant).time_since_epoch().count();
}

QDateTime toLocal(Instant instant) {
  return QDateTime::fromMSecsSinceEpoch(toMs(instant), Qt::LocalTime);
}

Instant fromDateTime(const QDateTime& dateTime) {
  return Instant(std::chrono::milliseconds(dateTime.toMSecsSinceEpoch()));
}

// The day word depends on calendar dates only: with `now` at 23:50, an instant twenty minutes
// later at 00:10 is already "غدًا". `now` must be in local time, since its date is compared with
// the instant's local date as it stands.
QString dateLabel(std::optional<Instant> instant, const QDateTime& now, bool includeTime,
                  const DisplayStyle& style) {
  if (!instant) return QStringLiteral("بدون موعد");
  const QDateTime local = toLocal(*instant);
  // Calendar days rather than elapsed time between midnights: a day that
  // daylight saving shortens to 23 hours still counts as a whole day.
  const qint64 distance = now.date().daysTo(local.date());
  QString day;
  if (distance == 0) {
    day = QStringLiteral("اليوم");
  } else if (distance == 1) {
    day = QStringLiteral("غدًا");
  } else if (distance == -1) {
    day = QStringLiteral("أمس");
  } else {
    day = style.date(local.date());
  }
  if (!includeTime) return day;
  return day + QStringLiteral("، ") + style.time(local.time());
}

// A due time wins over a due day when both are set. A due day that `displayDate()` can't turn into
// an instant ends up with the same label as no date, through the empty case of `dateLabel`.
QString taskDateLabel(const TaskItem& task, const QDateTime& now, const DisplayStyle& style) {
  if (task.dueAt) return dateLabel(task.dueAt, now, true, style);
  if (task.dueDate) return dateLabel(task.displayDate(), now, false, style);
  return QStringLiteral("بدون موعد");
}

QString localNumber(qint64 number, const DisplayStyle& style) { return style.number(number); }

QString openCountLabel(int open, const DisplayStyle& style) {
  return localNumber(open, style) + QStringLiteral(" نشطة");
}

QString stepsLabel(int done, int total, const DisplayStyle& style) {
  return localNumber(done, style) + u'/' + localNumber(total, style) + QStringLiteral(" خطوات");
}

QString stepsCount(int done, int total, const DisplayStyle& style) {
  return localNumber(done, style) + QStringLiteral(" / ") + localNumber(total, style);
}

QString counterLabel(int length, int maximum, const DisplayStyle& style) {
  return localNumber(length, style) + u'/' + localNumber(maximum, style);
}

ClockFace clockFace(int hour, int minute, const DisplayStyle& style) {
  const QLocale& locale = style.locale;
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  ClockFace face;
  // The AM/PM marker in a Qt time format is written with an "a" in either case, so its presence
  // tells a twelve-hour clock.
  face.twelveHour = format.contains(u'a', Qt::CaseInsensitive);
  // On a twelve-hour clock 0 and 12 both show as 12, and 13 shows as 1.
  const int shown = face.twelveHour ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
  // Pads with the locale's own zero, so the number is in one digit system before `withDigits` gets
  // it.
  const auto twoDigits = [&](int n) {
    return style.withDigits(locale.toString(n).rightJustified(2, locale.zeroDigit().at(0)));
  };
  // The hour keeps the width the locale's form gives it ("h" or "hh").
  face.hour = format.contains(QStringLiteral("hh"), Qt::CaseInsensitive)
                  ? twoDigits(shown)
                  : localNumber(shown, style);
  face.minute = twoDigits(minute);
  if (face.twelveHour) face.period = hour < 12 ? locale.amText() : locale.pmText();
  return face;
}

// A disabled reminder is settled first: only "cancelled" counts as the device's confirmation, and
// every other status reads as still waiting. For an enabled one the device's status decides, and
// the stored `deliveryState` is consulted only for another device or when no status name matches,
// which includes a missing status.
QString reminderState(const ReminderItem& reminder, const std::optional<std::string>& status) {
  const std::string s = status.value_or(std::string());
  if (!reminder.enabled) {
    return s == "cancelled" ? QStringLiteral("أُلغي على هذا الجهاز")
                            : QStringLiteral("الإلغاء محفوظ • ينتظر تأكيد الجهاز");
  }
  const bool confirmed = reminder.deliveryState == "scheduled_local";
  if (s == "scheduled") return QStringLiteral("مجدول على هذا الجهاز");
  if (s == "permission_required") return QStringLiteral("يحتاج إذن المنبّه");
  if (s == "past_due" || s == "missed") return QStringLiteral("فات الموعد ولم يصدر تنبيه");
  if (s == "on_other_device") {
    return confirmed ? QStringLiteral("أكد الجهاز الآخر الجدولة")
                     : QStringLiteral("بانتظار الجهاز الآخر");
  }
  if (s == "failed") return QStringLiteral("لم يؤكد الجهاز الجدولة");
  if (s == "dismissed") return QStringLiteral("أُوقف المنبّه على الجهاز");
  if (s == "snoozed") return QStringLiteral("أُجّل المنبّه للغفوة");
  if (s == "fired") return QStringLiteral("صدر التنبيه على الجهاز");
  if (s == "expired") return QStringLiteral("انتهت مهلة الأمر؛ لم يُطبّق");
  if (s == "stale") return QStringLiteral("تغيّر المنبّه؛ لم يُطبّق الأمر القديم");
  if (s == "not_active") return QStringLiteral("لا يوجد تنبيه نشط لتطبيق الأمر");
  return confirmed ? QStringLiteral("أكد الجهاز الجدولة")
                   : QStringLiteral("محفوظ • لم تُؤكد الجدولة");
}

// The order is a precedence: a running sync hides both a missing sign-in and an error, and being
// signed out hides an error.
QString syncIcon(const SyncFacts& facts) {
  if (facts.syncing) return QStringLiteral("sync");
  if (!facts.signedIn) return QStringLiteral("offline");
  if (!facts.hasError) return QStringLiteral("cloud-done");
  return QStringLiteral("cloud-off");
}

// Both comparisons are strict. A task due at exactly `now` isn't overdue yet, and one due on a day
// without a time becomes overdue only when the next local day begins.
bool isOverdue(const TaskItem& task, const QDateTime& now) {
  if (task.completed) return false;
  if (task.dueAt) return toMs(*task.dueAt) < now.toMSecsSinceEpoch();
  if (task.dueDate) {
    const auto day = task.displayDate();
    return day && toLocal(*day).date() < now.date();
  }
  return false;
}

// Matching is exact and case-sensitive; unknown or empty text falls back to `All`.
TaskFilter parseFilter(const QString& text) {
  if (text == QLatin1String("today")) return TaskFilter::Today;
  if (text == QLatin1String("upcoming")) return TaskFilter::Upcoming;
  if (text == QLatin1String("done")) return TaskFilter::Done;
  return TaskFilter::All;
}

// Keeps a pointer, not a copy, so the vector must outlive the index. One entry is added per task,
// in order, because `visible` returns entry positions as task positions.
TaskIndex::TaskIndex(const std::vector<TaskItem>& tasks) : tasks_(&tasks) {
  entries_.reserve(tasks.size());
  // Many tasks share a due day; reading a day as local midnight is costly.
  std::unordered_map<std::string, std::optional<std::int64_t>> days;
  for (const TaskItem& task : tasks) {
    Entry entry;
    entry.completed = task.completed;
    if (task.dueAt) {
      entry.dateMs = toMs(*task.dueAt);
    } else if (task.dueDate) {
      // The new slot starts empty and stays so if the day can't be read, so a failed reading is
      // remembered too and isn't repeated for the next task with the same text.
      auto [it, added] = days.try_emplace(*task.dueDate);
      if (added) {
        if (auto day = task.displayDate()) it->second = toMs(*day);
      }
      entry.dateMs = it->second;
    }
    entries_.push_back(entry);
  }
}

namespace {

// Lower-cases a text in place, the search texts and the query alike. Arabic
// letters have no case, so they skip the general Unicode lookup, which made
// preparing 10,000 texts three times slower. Letters outside the basic plane
// keep their case on both sides.
void lowerInPlace(QString& text) {
  // The non-const `data()` detaches a shared QString first, so lower-casing a copy of the query
  // leaves the caller's string alone. Each unit is replaced by one unit, so the length never
  // changes.
  char16_t* it = reinterpret_cast<char16_t*>(text.data());
  char16_t* const end = it + text.size();
  for (; it != end; ++it) {
    const char16_t c = *it;
    if (c < 0x80) {
      if (c >= u'A' && c <= u'Z') *it = static_cast<char16_t>(c + 32);
    } else if ((c >= 0x0600 && c <= 0x08FF) || (c >= 0xFB50 && c <= 0xFEFF) ||
               (c >= 0xD800 && c <= 0xDFFF)) {
      // Arabic blocks and surrogate halves: nothing to change.
    } else {
      *it = QChar::toLower(c);
    }
  }
}

}  // namespace

void TaskIndex::prepareTexts() const {
  // Equal sizes mark the texts as ready; an empty task list is ready from the start. The first
  // search fills `texts_` from a const method, so searches on one index must not overlap across
  // threads.
  if (tasks_ == nullptr || texts_.size() == entries_.size()) return;
  texts_.clear();
  texts_.reserve(tasks_->size());
  std::string joined;
  for (const TaskItem& task : *tasks_) {
    // The joining spaces stop a query from matching across two fields as if they were one word:
    // title "buy" and notes "milk" become "buy milk", which "ymi" doesn't match.
    joined = task.title;
    joined += ' ';
    joined += task.notes;
    for (const TaskStep& step : task.subtasks) {
      joined += ' ';
      joined += step.title;
    }
    QString text = QString::fromStdString(joined);
    lowerInPlace(text);
    texts_.push_back(std::move(text));
  }
}

// The cheap checks on flags and dates come before the text search, so `contains` runs only for
// tasks the filter already accepts. With an empty query the texts are neither built nor read.
std::vector<int> TaskIndex::visible(TaskFilter filter, const QString& query,
                                    const QDateTime& now) const {
  QString needle = query;
  lowerInPlace(needle);
  if (!needle.isEmpty()) prepareTexts();
  // "Today" is the local day of now; "upcoming" starts at the coming local
  // midnight. Both are compared as instants so no task date is converted.
  const QDate today = now.date();
  const std::int64_t todayStart = today.startOfDay().toMSecsSinceEpoch();
  // Asks for the start of the next date instead of adding 24 hours, which would miss midnight on
  // days when daylight saving changes.
  const std::int64_t tomorrowStart = today.addDays(1).startOfDay().toMSecsSinceEpoch();
  std::vector<int> shown;
  shown.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    // Done shows completed tasks only and the other filters open ones only, so `All` means all
    // open tasks.
    if (entry.completed != (filter == TaskFilter::Done)) continue;
    // The day runs from its start up to but not including the next start. An open task from
    // yesterday is therefore not in Today, and one without a readable date is in neither Today nor
    // Upcoming.
    if (filter == TaskFilter::Today &&
        (!entry.dateMs || *entry.dateMs < todayStart || *entry.dateMs >= tomorrowStart)) {
      continue;
    }
    if (filter == TaskFilter::Upcoming && (!entry.dateMs || *entry.dateMs < tomorrowStart)) {
      continue;
    }
    if (!needle.isEmpty() && !texts_[i].contains(needle)) continue;
    shown.push_back(static_cast<int>(i));
  }
  return shown;
}

QString firstUnits(const QString& text, int limit) {
  // Past this check and the next, `limit` lies strictly inside the text, as the boundary search
  // needs.
  if (text.size() <= limit) return text;
  if (limit <= 0) return {};
  // The last character boundary at or before the limit: a base letter keeps
  // its marks, an emoji its modifiers and joined parts, a pair its halves.
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  characters.setPosition(limit);
  int cut = limit;
  // Steps back only when the limit falls inside a character: "a" followed by a two-unit emoji, cut
  // at 2, gives 1 and leaves "a". If the first character alone is longer than the limit, the
  // result is empty.
  if (!characters.isAtBoundary()) {
    const qsizetype previous = characters.toPreviousBoundary();
    cut = previous < 0 ? 0 : static_cast<int>(previous);
  }
  // Never half a surrogate pair, whatever the boundary tables say.
  if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut);
}

// Removes first, then reorders the survivors, then inserts. For [1,2,3,4] to [3,1,5,4]: Remove
// 1..1 leaves [1,3,4], Move 0 to 1 gives [3,1,4], and Insert 2..2 puts in 5.
std::optional<std::vector<RowEdit>> rowEdits(const std::vector<std::uint64_t>& before,
                                             const std::vector<std::uint64_t>& after,
                                             std::size_t maxMoves) {
  std::unordered_map<std::uint64_t, int> inAfter;
  inAfter.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // A key must name one row, since everything below looks rows up by key; a repeat in either
    // list gives no edits.
    if (!inAfter.try_emplace(after[i], static_cast<int>(i)).second) return std::nullopt;
  }
  std::unordered_map<std::uint64_t, int> inBefore;
  inBefore.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!inBefore.try_emplace(before[i], static_cast<int>(i)).second) return std::nullopt;
  }
  std::vector<RowEdit> edits;

  // Removals, from the end so that earlier row numbers stay valid.
  for (int i = static_cast<int>(before.size()) - 1; i >= 0;) {
    if (inAfter.contains(before[static_cast<std::size_t>(i)])) {
      --i;
      continue;
    }
    // Neighbouring removed rows become one edit: with rows 1 and 2 of four gone, `last` is 2, the
    // scan stops at 0, and the edit is Remove 1..2.
    const int last = i;
    while (i >= 0 && !inAfter.contains(before[static_cast<std::size_t>(i)])) --i;
    edits.push_back({RowEdit::Kind::Remove, i + 1, last, 0});
  }
  std::vector<std::uint64_t> current;  // the rows that stay, in their old order
  for (const std::uint64_t key : before) {
    if (inAfter.contains(key)) current.push_back(key);
  }
  std::vector<std::uint64_t> target;  // the same rows in their new order
  std::unordered_map<std::uint64_t, int> targetIndex;
  for (const std::uint64_t key : after) {
    if (!inBefore.contains(key)) continue;
    targetIndex.emplace(key, static_cast<int>(target.size()));
    target.push_back(key);
  }

  // Rows on a longest run already in the new order stay; every other row
  // moves, in the new order, to just after its new predecessor, which by
  // then is in its place.
  std::vector<int> wanted;
  wanted.reserve(current.size());
  // Each surviving row, in old order, as its position in the new order. Rows whose numbers already
  // rise need no move; [1,3,4] to [3,1,4] gives [1,0,2].
  for (const std::uint64_t key : current) wanted.push_back(targetIndex.at(key));
  std::vector<int> tails;  // index into `wanted` of the smallest tail of each run length
  std::vector<int> previous(wanted.size(), -1);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Finds the shortest run that this value can't extend and makes it that run's new, smaller
    // tail, or starts a longer run at the end. `previous` links each row to the one before it in
    // its run, so the longest can be walked back from the last tail. For [1,0,2] that run is 0, 2,
    // and only the row numbered 1 moves.
    const auto at = std::lower_bound(tails.begin(), tails.end(), wanted[i], [&](int t, int value) {
      return wanted[static_cast<std::size_t>(t)] < value;
    });
    if (at != tails.begin()) previous[i] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(static_cast<int>(i));
    } else {
      *at = static_cast<int>(i);
    }
  }
  std::vector<bool> stays(target.size(), false);
  for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = previous[static_cast<std::size_t>(i)])
    stays[static_cast<std::size_t>(wanted[static_cast<std::size_t>(i)])] = true;
  // Checked before any move is worked out, since each move searches and shifts `current` linearly.
  if (static_cast<std::size_t>(std::count(stays.begin(), stays.end(), false)) > maxMoves)
    return std::nullopt;
  const auto find = [&](std::uint64_t key) {
    return static_cast<int>(std::find(current.begin(), current.end(), key) - current.begin());
  };
  for (std::size_t j = 0; j < target.size(); ++j) {
    if (stays[j]) continue;
    const int from = find(target[j]);
    int to = 0;
    if (j > 0) {
      const int predecessor = find(target[j - 1]);
      // Taking out a row that stood before its predecessor shifts the predecessor down by one.
      // From 0 with the predecessor at 2, the row ends at 2; from 3 with the predecessor at 0, it
      // ends at 1.
      to = from < predecessor ? predecessor : predecessor + 1;
    }
    if (from == to) continue;
    const std::uint64_t key = current[static_cast<std::size_t>(from)];
    // `current` follows every move, so later positions are those the view will have when it
    // reaches that edit.
    current.erase(current.begin() + from);
    current.insert(current.begin() + to, key);
    edits.push_back({RowEdit::Kind::Move, from, from, to});
  }

  // Insertions in increasing order: each run lands where it belongs.
  for (std::size_t i = 0; i < after.size();) {
    if (inBefore.contains(after[i])) {
      ++i;
      continue;
    }
    const auto first = static_cast<int>(i);
    while (i < after.size() && !inBefore.contains(after[i])) ++i;
    // Positions in `after` can be used directly: the survivors are in final order and the earlier
    // runs are already in, so the rows before `first` are final.
    edits.push_back({RowEdit::Kind::Insert, first, static_cast<int>(i) - 1, 0});
  }
  return edits;
}

// While busy, any message is dropped, receipts included, and nothing is kept for later. A receipt
// is recognised by `type` before `action` is looked at, so a message carrying both only refreshes
// the alarms.
HostAction decideAction(const QVariantMap& map, bool busy) {
  HostAction result;
  if (busy || map.isEmpty()) return result;
  if (map.value(QStringLiteral("type")).toString() == QLatin1String("reminder_receipt")) {
    result.kind = HostAction::Kind::RefreshAlarms;
    return result;
  }
  const QString action = map.value(QStringLiteral("action")).toString();
  if (action == QLatin1String("share_text")) {
    const QVariant text = map.value(QStringLiteral("text"));
    result.kind = HostAction::Kind::OpenComposer;
    // Missing text still sets a title, an empty one, whereas "add_task" leaves the title unset.
    result.title = firstUnits(text.isNull() ? QString() : text.toString(), 256);
    result.setsBusy = true;
  } else if (action == QLatin1String("add_task")) {
    result.kind = HostAction::Kind::OpenComposer;
    result.setsBusy = true;
  } else if (action == QLatin1String("open_task")) {
    // The second spelling is tried only when the first key is absent; a `taskId` that is present
    // but empty doesn't fall back to it.
    const QVariant id = map.contains(QStringLiteral("taskId"))
                            ? map.value(QStringLiteral("taskId"))
                            : map.value(QStringLiteral("task_id"));
    result.setsBusy = true;
    if (!id.isNull() && !id.toString().isEmpty()) {
      result.kind = HostAction::Kind::OpenDetails;
      result.taskId = id.toString();
    } else {
      // Nothing to open: busy is set and cleared at once.
      result.kind = HostAction::Kind::None;
      result.setsBusy = false;
    }
  } else {
    // Also reached when `action` is missing; the screen isn't made busy.
    result.kind = HostAction::Kind::RefreshInbox;
  }
  return result;
}

std::optional<StepMove> stepMove(const TaskItem& task, const std::string& stepId, bool up) {
  std::vector<TaskStep> steps = task.subtasks;
  // Sorts a copy, so the task stays as it is. The stable sort keeps stored order between steps of
  // equal position, giving the same neighbour each time.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TaskStep& a, const TaskStep& b) { return a.position < b.position; });
  const auto it =
      std::find_if(steps.begin(), steps.end(), [&](const TaskStep& s) { return s.id == stepId; });
  if (it == steps.end()) return std::nullopt;
  const auto index = it - steps.begin();
  // The index is signed, so moving the first step up gives -1 and is refused below; moving the
  // last of three down gives 3, which is refused as well.
  const auto other = up ? index - 1 : index + 1;
  if (other < 0 || other >= static_cast<std::ptrdiff_t>(steps.size())) return std::nullopt;
  return StepMove{*it, steps[static_cast<std::size_t>(other)]};
}

// Asks only on a change from open to completed. A task without steps never asks, as `any_of` is
// false for an empty list.
bool needsCompletionConfirm(const TaskItem& task, bool completed) {
  if (!completed || task.completed) return false;
  return std::any_of(task.subtasks.begin(), task.subtasks.end(),
                     [](const TaskStep& s) { return !s.completed; });
}

PickerSetup pickerSetup(std::optional<QDateTime> initial, bool futureOnly, const QDateTime& now) {
  PickerSetup setup;
  // Without an initial value the picker starts an hour ahead, which can be the next day: at 23:30
  // it starts at 00:30 tomorrow.
  setup.start = initial ? initial->toLocalTime() : now.addSecs(3600);
  setup.firstDay = futureOnly ? now.date() : QDate(2020, 1, 1);
  setup.lastDay = QDate(now.date().year() + 10, 1, 1);
  // Only the selected day is brought within the bounds; `start` keeps its own date. With
  // `futureOnly` and an initial value in the past, today is selected while `start` still holds the
  // old moment.
  setup.selectedDay = std::clamp(setup.start.date(), setup.firstDay, setup.lastDay);
  return setup;
}

}  // namespace korvel::app::ui
