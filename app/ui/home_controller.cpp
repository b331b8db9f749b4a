/*
 * Turns the store's tasks and reminders into list models and ready-made values for QML, and
 * carries the user's commands back to the store. A store change runs rebuild, which takes the
 * style, indexes the tasks, remakes the reminder rows and lets refilter hand the visible positions
 * to the task model, whose rows point into the store's list. Commands look a record up by id,
 * start a coroutine and report through a Done. Events from the host and its pending action meet in
 * handleAction. Coroutines outlive their callers, so a QPointer is tested before the controller is
 * used again.
 */
#include "ui/home_controller.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "korvel/timelang/hijri.h"
#include "korvel/timelang/prayer_times.h"
#include "ui/display_format.h"

#include "platform/channel_values.h"
#include "platform/qt_task_runner.h"

namespace korvel::app::ui {

namespace {

QString messageOf(const std::exception& error) { return failureText(error); }

// Undefined, null and unreadable values from QML all become nullopt, so callers test one thing for
// "no time given"; a valid one is brought to local time.
std::optional<QDateTime> dateTimeOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QDateTime dateTime = value.toDateTime();
  if (!dateTime.isValid()) return std::nullopt;
  return dateTime.toLocalTime();
}

// Goes through JSON text to reach Qt's types. Anything but an object, such as a host's null
// answer, gives an empty map, which pendingActionNow takes as nothing to do.
QVariantMap toVariantMap(const Json& json) {
  if (!json.is_object()) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object().toVariantMap();
}

QVariant taskResult(const TaskItem& task) { return QString::fromStdString(task.id); }

// The record of `records` with this id, or null.
template <class Record>
const Record* findById(const std::vector<Record>& records, const QString& id) {
  const std::string key = id.toStdString();
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == key; });
  // The pointer leads into the caller's vector, so it holds only until that list changes; code
  // that waits must look the record up again.
  return found == records.end() ? nullptr : &*found;
}

// An empty Done is allowed: background work passes {} and its outcome is dropped here.
void deliver(const HomeController::Done& done, bool ok, const QString& message,
             const QVariant& result) {
  if (done) done(ok, message, result);
}

}  // namespace

// ---- KeyedListModel ----

std::uint64_t KeyedListModel::keyOf(std::string_view id) {
  // The value serves to compare rows within one run; std::hash does not promise the same result in
  // another run, so it must not be stored.
  return std::hash<std::string_view>{}(id);
}

// Turns the shown list into the next one through remove, move and insert steps, so that a view can
// keep its delegates and scroll position. rows and keys_ run in parallel: a step changes both
// between the same begin and end calls. When rowEdits offers no steps it returns false with
// nothing touched, and the caller must reset the model instead.
template <class Row>
bool KeyedListModel::edit(std::vector<Row>& rows, std::vector<Row> next,
                          std::vector<std::uint64_t> keys) {
  const auto edits = rowEdits(keys_, keys);
  if (!edits) return false;
  // The rows that stay already read their new content, so that a view
  // asking during the edits never sees a row of the replaced list.
  std::unordered_map<std::uint64_t, std::size_t> position;
  position.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) position.emplace(keys[i], i);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const auto found = position.find(keys_[i]);
    // A key missing from the next list belongs to a row about to be removed, which keeps what it
    // holds: old content for reminders, -1 for tasks.
    if (found != position.end()) rows[i] = next[found->second];
  }
  for (const RowEdit& e : *edits) {
    switch (e.kind) {
      case RowEdit::Kind::Remove:
        beginRemoveRows({}, e.first, e.last);
        // Both ends of an edit are inclusive, while erase wants the end past the last: first 2 and
        // last 4 remove three rows, [2, 5).
        rows.erase(rows.begin() + e.first, rows.begin() + e.last + 1);
        keys_.erase(keys_.begin() + e.first, keys_.begin() + e.last + 1);
        endRemoveRows();
        break;
      case RowEdit::Kind::Move:
        // Qt names the row before which the moved row lands.
        beginMoveRows({}, e.first, e.first, {}, e.to > e.first ? e.to + 1 : e.to);
        if (e.to > e.first) {
          // Moving down shifts the rows between up by one: from 1 to 3, A B C D becomes A C D B,
          // and Qt was told 4, the row after the landing place.
          std::rotate(rows.begin() + e.first, rows.begin() + e.first + 1, rows.begin() + e.to + 1);
          std::rotate(keys_.begin() + e.first, keys_.begin() + e.first + 1,
                      keys_.begin() + e.to + 1);
        } else {
          std::rotate(rows.begin() + e.to, rows.begin() + e.first, rows.begin() + e.first + 1);
          std::rotate(keys_.begin() + e.to, keys_.begin() + e.first, keys_.begin() + e.first + 1);
        }
        endMoveRows();
        break;
      case RowEdit::Kind::Insert:
        beginInsertRows({}, e.first, e.last);
        // The same positions serve in rows and in next, so an insert edit must already count in
        // the final list.
        rows.insert(rows.begin() + e.first, next.begin() + e.first, next.begin() + e.last + 1);
        keys_.insert(keys_.begin() + e.first, keys.begin() + e.first, keys.begin() + e.last + 1);
        endInsertRows();
        break;
    }
  }
  rows = std::move(next);
  keys_ = std::move(keys);
  // Rows that stayed may carry new text or state without having moved, so the whole list is
  // announced as changed; without roles named, views read them all again.
  if (!rows.empty()) emit dataChanged(index(0), index(static_cast<int>(rows.size()) - 1));
  return true;
}

// ---- TaskListModel ----

int TaskListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count() || tasks_ == nullptr) return {};
  const int row = rows_[static_cast<std::size_t>(index.row())];
  // Catches the -1 that update puts into leaving rows as well as a position past the list's end.
  if (row < 0 || static_cast<std::size_t>(row) >= tasks_->size()) return {};
  const TaskItem& task = (*tasks_)[static_cast<std::size_t>(row)];
  switch (role) {
    case IdRole:
      return QString::fromStdString(task.id);
    case TitleRole:
      return QString::fromStdString(task.title);
    case CompletedRole:
      return task.completed;
    case DateTextRole:
      return taskDateLabel(task, now_, style_);
    case OverdueRole:
      return isOverdue(task, now_);
    case StepsTextRole: {
      if (task.subtasks.empty()) return QString();
      const auto done = std::count_if(task.subtasks.begin(), task.subtasks.end(),
                                      [](const TaskStep& s) { return s.completed; });
      return stepsLabel(static_cast<int>(done), static_cast<int>(task.subtasks.size()), style_);
    }
    case HasAlarmRole:
      return withAlarm_.contains(QString::fromStdString(task.id));
    default:
      return {};
  }
}

QHash<int, QByteArray> TaskListModel::roleNames() const {
  return {{IdRole, "taskId"},         {TitleRole, "title"},     {CompletedRole, "completed"},
          {DateTextRole, "dateText"}, {OverdueRole, "overdue"}, {StepsTextRole, "stepsText"},
          {HasAlarmRole, "hasAlarm"}};
}

// Replaces the rows outright; update falls back to it too. rows are positions in *tasks, which is
// kept as a pointer, so that list must stay alive until another call replaces it.
void TaskListModel::reset(const std::vector<TaskItem>* tasks, std::vector<int> rows,
                          QSet<QString> withAlarm, QDateTime now) {
  const int before = count();
  beginResetModel();
  tasks_ = tasks;
  keys_.clear();
  keys_.reserve(rows.size());
  // keys_ is refilled even here, since the next update compares against it. With tasks null, rows
  // has to be empty for this loop.
  for (const int row : rows) keys_.push_back(keyOf((*tasks)[static_cast<std::size_t>(row)].id));
  rows_ = std::move(rows);
  withAlarm_ = std::move(withAlarm);
  now_ = std::move(now);
  endResetModel();
  if (before != count()) emit countChanged();
}

// Takes what reset takes but reaches it through edit. The pointer, the alarm set and the time
// switch first, so data answers from the new list while the edits run.
void TaskListModel::update(const std::vector<TaskItem>* tasks, std::vector<int> rows,
                           QSet<QString> withAlarm, QDateTime now) {
  if (tasks == nullptr) return reset(tasks, {}, {}, std::move(now));
  std::vector<std::uint64_t> keys;
  keys.reserve(rows.size());
  for (const int row : rows) keys.push_back(keyOf((*tasks)[static_cast<std::size_t>(row)].id));
  const int before = count();
  tasks_ = tasks;
  withAlarm_ = std::move(withAlarm);
  now_ = now;
  // Rows on their way out point nowhere until they are removed.
  std::fill(rows_.begin(), rows_.end(), -1);
  // rows goes in as a copy because a refused edit still needs it for the reset below.
  if (!edit(rows_, rows, std::move(keys))) {
    reset(tasks, std::move(rows), withAlarm_, std::move(now));
    return;
  }
  if (before != count()) emit countChanged();
}

// ---- ReminderListModel ----

int ReminderListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant ReminderListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return row.id;
    case TitleRole:
      return row.title;
    case EnabledRole:
      return row.enabled;
    case DateTextRole:
      return row.dateText;
    case StateTextRole:
      return row.stateText;
    default:
      return {};
  }
}

QHash<int, QByteArray> ReminderListModel::roleNames() const {
  return {{IdRole, "reminderId"},
          {TitleRole, "title"},
          {EnabledRole, "enabled"},
          {DateTextRole, "dateText"},
          {StateTextRole, "stateText"}};
}

// Rows here own their texts, ready-made by rebuild, so nothing points into the store and old rows
// need no blanking before the edits. Rows and keys go in as copies for the fallback.
void ReminderListModel::update(std::vector<Row> rows) {
  const int before = count();
  std::vector<std::uint64_t> keys;
  keys.reserve(rows.size());
  for (const Row& row : rows) keys.push_back(keyOf(row.id.toStdString()));
  if (!edit(rows_, rows, keys)) {
    beginResetModel();
    rows_ = std::move(rows);
    keys_ = std::move(keys);
    endResetModel();
  }
  if (before != count()) emit countChanged();
}

// ---- HomeController ----

HomeController::HomeController(QObject* parent) : QObject(parent) {
  // Only a return to the foreground counts, not the first activation at start.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive) {
              leftForeground_ = true;
            } else if (leftForeground_ && completed_) {
              leftForeground_ = false;
              resumed();
            }
          });
}

HomeController::~HomeController() {
  if (subscription_) subscription_->cancel();
}

// Disconnects the old store before taking the new one, so its later changes cannot trigger a
// rebuild. A null store is valid, and rebuild then empties the models.
void HomeController::setStore(AppStore* store) {
  if (store_ == store) return;
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) {
    connect(store_, &AppStore::changed, this, &HomeController::rebuild);
    // The rows point into the store's list: drop them with the store.
    connect(store_, &QObject::destroyed, this, &HomeController::rebuild);
  }
  emit storeChanged();
  rebuild();
}

void HomeController::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  // The old subscription must go before the new messenger comes, since listen does nothing while
  // one exists.
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  messenger_ = messenger;
  bridge_ = messenger_ ? std::make_unique<PlatformBridge>(*messenger_, *this) : nullptr;
  emit messengerChanged();
  if (completed_) listen();
}

void HomeController::componentComplete() {
  completed_ = true;
  listen();
}

// Needs both a messenger and a completed component, which may come in either order: setMessenger
// and componentComplete both lead here, and the later of the two starts the stream.
void HomeController::listen() {
  if (messenger_ == nullptr || subscription_) return;
  channel::EventCallbacks callbacks;
  QPointer<HomeController> self(this);
  callbacks.onEvent = [self](const channel::Value& event) {
    if (self) self->handleAction(toVariantMap(toJson(event)));
  };
  // Errors on the event channel change nothing on screen.
  callbacks.onError = [](const channel::MethodError&) {};
  subscription_ =
      channel::EventChannel(*messenger_, "korvel/events")
          .listen(channel::Value(), std::move(callbacks), std::make_shared<QtTaskRunner>(*this));
}

void HomeController::setSection(int section) {
  if (section_ == section) return;
  section_ = section;
  emit sectionChanged();
}

void HomeController::setFilter(const QString& filter) {
  if (filter_ == filter) return;
  filter_ = filter;
  emit filterChanged();
  refilter();
}

void HomeController::setQuery(const QString& query) {
  const QString trimmed = query.trimmed();
  if (query_ == trimmed) return;
  query_ = trimmed;
  emit queryChanged();
  refilter();
}

bool HomeController::hasAnyTask() const { return hasAnyTask_; }

bool HomeController::hasConflicts() const { return store_ && !store_->conflictList().empty(); }

namespace {
SyncFacts factsOf(const AppStore* store) {
  SyncFacts facts;
  if (store == nullptr) return facts;
  facts.signedIn = store->user().has_value();
  facts.syncing = store->syncing();
  facts.hasError = store->lastError().has_value();
  return facts;
}
}  // namespace

QString HomeController::syncLabelText() const { return store_ ? store_->syncLabel() : QString(); }
QString HomeController::syncIconName() const { return syncIcon(factsOf(store_)); }

// Derives what is shown from the store, on each of its changes and when the store itself is set or
// destroyed. The style comes first because the labels below are written with it; the task rows
// come last because refilter needs index_ and withAlarm_ from this pass.
void HomeController::rebuild() {
  style_ = store_ ? DisplayStyle::of(store_->timePreferences()) : DisplayStyle();
  taskModel_.setStyle(style_);
  // The text fields' counters read the style from the module's singleton.
  if (QQmlEngine* engine = qmlEngine(this)) {
    const int type = qmlTypeId("Korvel.App", 1, 0, "Display");
    if (auto* display = engine->singletonInstance<DisplayFormat*>(type)) display->setStyle(style_);
  }
  if (store_) {
    const std::vector<TaskItem>& tasks = store_->tasks();
    hasAnyTask_ = !tasks.empty();
    // The index hands out positions in this very list, so it must be made anew before refilter
    // pairs it with store_->tasks().
    index_ = TaskIndex(tasks);
    withAlarm_.clear();
    for (const ReminderItem& reminder : store_->reminders()) {
      if (reminder.enabled && reminder.taskId)
        withAlarm_.insert(QString::fromStdString(*reminder.taskId));
    }
    openCount_ = static_cast<int>(
        std::count_if(tasks.begin(), tasks.end(), [](const TaskItem& t) { return !t.completed; }));
    const QDateTime now = clock_();
    std::vector<ReminderListModel::Row> rows;
    for (const ReminderItem& reminder : store_->reminders()) {
      const auto status = store_->alarmStates().find(reminder.id);
      rows.push_back({QString::fromStdString(reminder.id), QString::fromStdString(reminder.title),
                      ui::dateLabel(reminder.fireAt, now, true, style_),
                      reminderState(reminder, status == store_->alarmStates().end()
                                                  ? std::nullopt
                                                  : std::optional<std::string>(status->second)),
                      reminder.enabled});
    }
    reminderModel_.update(std::move(rows));
  } else {
    hasAnyTask_ = false;
    index_ = TaskIndex();
    openCount_ = 0;
    reminderModel_.update({});
  }
  // false asks for row edits where they are possible, since a model reset makes a view build its
  // delegates anew.
  refilter(false);
  ++revision_;
  emit refreshed();
}

// Picks the visible positions by filter, query and the present time. The same `now` goes to the
// model, so that filtering and the overdue state agree on one moment.
void HomeController::refilter(bool reset) {
  const QDateTime now = clock_();
  std::vector<int> rows = index_.visible(parseFilter(filter_), query_, now);
  const std::vector<TaskItem>* tasks = store_ ? &store_->tasks() : nullptr;
  if (reset) {
    taskModel_.reset(tasks, std::move(rows), withAlarm_, now);
  } else {
    taskModel_.update(tasks, std::move(rows), withAlarm_, now);
  }
}

// ---- Host actions ----

void HomeController::handleAction(const QVariantMap& map) {
  // decideAction gets busy_ so that it can weigh an action still open. Once set, busy_ stays until
  // actionFinished, and it is signalled before the action itself.
  const HostAction action = decideAction(map, busy_);
  if (action.setsBusy) {
    busy_ = true;
    emit busyChanged();
  }
  switch (action.kind) {
    case HostAction::Kind::None:
      break;
    case HostAction::Kind::RefreshAlarms:
      if (store_) run(refreshAlarms(), {});
      break;
    case HostAction::Kind::RefreshInbox:
      if (store_) run(store_->refreshInbox(), {});
      break;
    case HostAction::Kind::OpenComposer:
      emit composerRequested(action.title ? QVariant(*action.title) : QVariant());
      break;
    case HostAction::Kind::OpenDetails:
      emit detailsRequested(action.taskId);
      break;
  }
}

void HomeController::actionFinished() {
  if (!busy_) return;
  busy_ = false;
  emit busyChanged();
}

void HomeController::requestPendingAction() {
  if (bridge_) pendingActionNow();
}

QCoro::Task<void> HomeController::pendingActionNow() {
  QPointer<HomeController> self(this);
  channel::Value answer;
  try {
    answer = co_await bridge_->call(QStringLiteral("getPendingAction"));
  } catch (const std::exception&) {
    co_return;  // a failed request leads to nothing
  }
  if (!self) co_return;
  const QVariantMap map = toVariantMap(toJson(answer));
  if (!map.isEmpty()) self->handleAction(map);
}

void HomeController::resumed() {
  if (!store_) return;
  // These start side by side: run does not wait, so no order of completion may be relied on, and
  // without a Done their failures stay silent.
  run(store_->sync(), {});
  run(store_->refreshInbox(), {});
  // The host's state may have changed meanwhile (start on login switched
  // from the tray's menu, a permission granted in the system's settings).
  run(store_->refreshCapabilities(), {});
  requestPendingAction();
}

// ---- Reading ----

const TaskItem* HomeController::findTask(const QString& id) const {
  return store_ ? findById(store_->tasks(), id) : nullptr;
}

const ReminderItem* HomeController::findReminder(const QString& id) const {
  return store_ ? findById(store_->reminders(), id) : nullptr;
}

QVariantMap HomeController::reminderRow(const ReminderItem& reminder) const {
  const auto status = store_->alarmStates().find(reminder.id);
  QVariantMap row;
  row[QStringLiteral("id")] = QString::fromStdString(reminder.id);
  row[QStringLiteral("title")] = QString::fromStdString(reminder.title);
  row[QStringLiteral("enabled")] = reminder.enabled;
  row[QStringLiteral("taskId")] =
      reminder.taskId ? QVariant(QString::fromStdString(*reminder.taskId)) : QVariant();
  row[QStringLiteral("fireAt")] = toLocal(reminder.fireAt);
  row[QStringLiteral("dateText")] = ui::dateLabel(reminder.fireAt, clock_(), true, style_);
  row[QStringLiteral("stateText")] = reminderState(
      reminder, status == store_->alarmStates().end() ? std::nullopt
                                                      : std::optional<std::string>(status->second));
  return row;
}

// `found` is set in either case; the other keys are there only for a known task. Once findTask has
// succeeded store_ is known to be set, which the reminder loop relies on.
QVariantMap HomeController::task(const QString& id) const {
  QVariantMap map;
  const TaskItem* task = findTask(id);
  map[QStringLiteral("found")] = task != nullptr;
  if (task == nullptr) return map;
  map[QStringLiteral("id")] = id;
  map[QStringLiteral("title")] = QString::fromStdString(task->title);
  map[QStringLiteral("notes")] = QString::fromStdString(task->notes);
  map[QStringLiteral("completed")] = task->completed;
  map[QStringLiteral("dateText")] = taskDateLabel(*task, clock_(), style_);
  map[QStringLiteral("dueAt")] = task->dueAt ? QVariant(toLocal(*task->dueAt)) : QVariant();
  map[QStringLiteral("dueDay")] =
      task->dueDate ? QString::fromStdString(*task->dueDate) : QString();
  std::vector<TaskStep> steps = task->subtasks;
  QVariantList stepRows;
  int done = 0;
  for (const TaskStep& step : steps) {
    QVariantMap row;
    row[QStringLiteral("id")] = QString::fromStdString(step.id);
    row[QStringLiteral("title")] = QString::fromStdString(step.title);
    row[QStringLiteral("completed")] = step.completed;
    stepRows.append(row);
    if (step.completed) ++done;
  }
  map[QStringLiteral("steps")] = stepRows;
  map[QStringLiteral("stepsDone")] = done;
  map[QStringLiteral("stepsTotal")] = static_cast<int>(steps.size());
  map[QStringLiteral("stepsCount")] = stepsCount(done, static_cast<int>(steps.size()), style_);
  QVariantList reminders;
  for (const ReminderItem& reminder : store_->reminders()) {
    if (reminder.taskId && *reminder.taskId == task->id) reminders.append(reminderRow(reminder));
  }
  map[QStringLiteral("reminders")] = reminders;
  return map;
}

QVariantMap HomeController::reminder(const QString& id) const {
  const ReminderItem* reminder = findReminder(id);
  if (reminder == nullptr) return {};
  return reminderRow(*reminder);
}

QString HomeController::dateLabel(const QVariant& dateTime, bool includeTime) const {
  const auto value = dateTimeOf(dateTime);
  // Qualified, because the plain name would find this method and not the free function. A missing
  // time is passed on as nullopt.
  return ui::dateLabel(value ? std::optional<Instant>(fromDateTime(*value)) : std::nullopt,
                       clock_(), includeTime, style_);
}

QString HomeController::dueLabel(const QVariant& dueAt, const QString& dueDay) const {
  // A time wins over a day. A day is labelled without a clock time, and one that cannot be parsed
  // falls through to the words for no date.
  if (const auto value = dateTimeOf(dueAt))
    return ui::dateLabel(fromDateTime(*value), clock_(), true, style_);
  if (!dueDay.isEmpty()) {
    if (const auto day = parseTime(dueDay.toStdString()))
      return ui::dateLabel(*day, clock_(), false, style_);
  }
  return QStringLiteral("بدون موعد");
}

// Days go to QML as the local start of day, so the dialog handles one kind of value; hour and
// minute are read from start and so cannot disagree with it.
QVariantMap HomeController::pickerSetup(const QVariant& initial, bool futureOnly) const {
  const PickerSetup setup = ui::pickerSetup(dateTimeOf(initial), futureOnly, clock_());
  QVariantMap map;
  map[QStringLiteral("start")] = setup.start;
  map[QStringLiteral("hour")] = setup.start.time().hour();
  map[QStringLiteral("minute")] = setup.start.time().minute();
  map[QStringLiteral("firstDay")] = setup.firstDay.startOfDay();
  map[QStringLiteral("lastDay")] = setup.lastDay.startOfDay();
  map[QStringLiteral("selectedDay")] = setup.selectedDay.startOfDay();
  map[QStringLiteral("today")] = clock_().date().startOfDay();
  return map;
}

QVariantMap HomeController::clockFace(int hour, int minute) const {
  const ClockFace face = ui::clockFace(hour, minute, style_);
  return {{QStringLiteral("hour"), face.hour},
          {QStringLiteral("minute"), face.minute},
          {QStringLiteral("period"), face.period},
          {QStringLiteral("twelveHour"), face.twelveHour}};
}

bool HomeController::prayerShown() const {
  return store_ && store_->timePreferences().prayer.has_value();
}

namespace {
// Accepts a date-time or a bare date. The date-time is brought to local time first: 22:00 UTC on
// the 14th is already the 15th at UTC+3. Unusable input gives an invalid QDate, which the callers
// or the functions they call test for.
QDate dayOf(const QVariant& value) {
  const QDateTime dateTime = value.toDateTime();
  return dateTime.isValid() ? dateTime.toLocalTime().date() : value.toDate();
}
}  // namespace

QString HomeController::dayTitle(const QVariant& day) const {
  const QDate date = dayOf(day);
  return date.isValid() ? style_.date(date, QStringLiteral("dddd d MMMM")) : QString();
}

QString HomeController::monthTitle(int year, int month) const {
  // month counts from 0 as in JavaScript dates: 0 is January and 11 December; 12 makes an invalid
  // date and so an empty title.
  const QDate first(year, month + 1, 1);
  return first.isValid()
             ? style_.withDigits(style_.locale.toString(first, QStringLiteral("MMMM yyyy")))
             : QString();
}

QString HomeController::hijriDayNumber(const QVariant& day) const {
  const QDate date = dayOf(day);
  if (!date.isValid()) return {};
  const auto hijri = timelang::toHijri({date.year(), date.month(), date.day()});
  return hijri ? style_.number(hijri->day) : QString();
}

QVariantMap HomeController::hijriMonthOf(const QVariant& day) const {
  const auto month = ui::hijriMonthOf(dayOf(day));
  return {{QStringLiteral("valid"), month.has_value()},
          {QStringLiteral("year"), month ? month->year : 0},
          {QStringLiteral("month"), month ? month->month : 0}};
}

QVariantMap HomeController::hijriMonthView(int year, int month, int by) const {
  const auto grid = hijriMonthGrid({year, month}, by, style_.locale.firstDayOfWeek(), style_);
  if (!grid) return {{QStringLiteral("valid"), false}};
  QVariantList days;
  for (const QDate& date : grid->days) {
    days.append(QVariantMap{{QStringLiteral("date"), date.startOfDay()},
                            {QStringLiteral("number"), style_.number(days.size() + 1)},
                            {QStringLiteral("gregorian"), style_.number(date.day())}});
  }
  return {{QStringLiteral("valid"), true},
          {QStringLiteral("year"), grid->month.year},
          {QStringLiteral("month"), grid->month.month},
          {QStringLiteral("title"), grid->title},
          {QStringLiteral("blanks"), grid->leadingBlanks},
          {QStringLiteral("days"), days}};
}

// Lists the prayers that can serve as a time on the given day, with name, hour, minute and text.
// An empty list also stands for no store, no prayer settings, an invalid date or a failed
// calculation, so the caller has one case to handle.
QVariantList HomeController::prayerTimes(const QVariant& day) const {
  if (!store_) return {};
  const auto context = store_->timePreferences().prayerContext();
  const QDate date = dayOf(day);
  if (!context || !date.isValid()) return {};
  using namespace std::chrono;
  // context is const, and the flag below belongs to the chosen day rather than to the stored
  // preferences, hence a copy.
  timelang::PrayerSettings settings = context->settings;
  const auto hijri = timelang::toHijri({date.year(), date.month(), date.day()});
  // Ramadan is the ninth Hijri month; a day outside the table counts as not in it.
  settings.inRamadan = hijri && hijri->month == 9;
  const year_month_day civil{std::chrono::year(date.year()),
                             std::chrono::month(static_cast<unsigned>(date.month())),
                             std::chrono::day(static_cast<unsigned>(date.day()))};
  const auto times = timelang::prayerTimes(civil, context->place, settings, store_->timeZone());
  if (!times.ok()) return {};
  static const std::pair<timelang::Prayer, const char*> kShown[] = {
      {timelang::Prayer::Fajr, "الفجر"},  {timelang::Prayer::Dhuhr, "الظهر"},
      {timelang::Prayer::Asr, "العصر"},   {timelang::Prayer::Maghrib, "المغرب"},
      {timelang::Prayer::Isha, "العشاء"},
  };
  QVariantList list;
  for (const auto& [prayer, name] : kShown) {
    const auto& at = times.value()[prayer].at;
    if (!at) continue;  // a time the Sun does not give that day
    // To the nearest minute, as timetables print them.
    const auto minute = round<minutes>(at->time_since_epoch());
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(minute).count(), Qt::LocalTime);
    // The picker sets a time on the chosen day: an Isha after midnight (a
    // short summer night) or a zone away from the device's would put it on
    // the wrong day, so such a time is not offered.
    if (local.date() != date) continue;
    const QTime time = local.time();
    list.append(QVariantMap{{QStringLiteral("name"), QString::fromUtf8(name)},
                            {QStringLiteral("hour"), time.hour()},
                            {QStringLiteral("minute"), time.minute()},
                            {QStringLiteral("text"), style_.time(time)}});
  }
  return list;
}

bool HomeController::needsConfirm(const QString& taskId, bool completed) const {
  const TaskItem* task = findTask(taskId);
  return task != nullptr && needsCompletionConfirm(*task, completed);
}

// ---- Commands ----

HomeController::Done HomeController::callback(const QJSValue& done) {
  // Wraps a QML callback as a Done. Once the controller is gone it does nothing; without a
  // callable function a failure goes out through `failed` and a success is silent.
  QPointer<HomeController> self(this);
  return [self, done](bool ok, QString message, QVariant result) mutable {
    if (!self) return;
    if (done.isCallable()) {
      QJSEngine* engine = qjsEngine(self);
      QJSValueList args;
      args << QJSValue(ok) << QJSValue(message);
      // A value has to be turned into a script value by the engine that will receive it; with no
      // engine the argument is undefined.
      args << (engine ? engine->toScriptValue(result) : QJSValue());
      done.call(args);
    } else if (!ok) {
      emit self->failed(message);
    }
  };
}

void HomeController::refuse(const Done& done, const QString& message) {
  deliver(done, false, message, {});
}

// Joins overlapping requests: the first call does the asking, and later ones only set Again and
// return at once. Three calls during one query thus lead to a single further query, which starts
// late enough to see what they were about.
QCoro::Task<void> HomeController::refreshAlarms() {
  if (alarmRefresh_ != AlarmRefresh::Idle) {
    alarmRefresh_ = AlarmRefresh::Again;
    co_return;
  }
  QPointer<HomeController> self(this);
  do {
    alarmRefresh_ = AlarmRefresh::Running;
    QPointer<AppStore> store(store_);
    if (store == nullptr) break;
    co_await store->refreshAlarmStates();  // keeps what it knew on a failure
    if (self == nullptr) co_return;
  } while (alarmRefresh_ == AlarmRefresh::Again);
  alarmRefresh_ = AlarmRefresh::Idle;
}

// Starts the work and lets it go on by itself: QCoro tasks begin at once and are not cancelled
// when the returned Task is dropped. The coroutines here take their arguments by value, since the
// caller's may be gone once the first wait returns control.
void HomeController::run(QCoro::Task<void> work, Done done) {
  finish(std::move(work), std::move(done));
}

// Uses no member after the wait, so it may outlive the controller; a Done made by callback tests
// for that itself.
QCoro::Task<void> HomeController::finish(QCoro::Task<void> work, Done done) {
  bool ok = true;
  QString message;
  try {
    co_await work;
  } catch (const std::exception& error) {
    ok = false;
    message = messageOf(error);
  }
  deliver(done, ok, message, QVariant());
}

QCoro::Task<void> HomeController::finishAdd(QCoro::Task<TaskItem> work, Done done) {
  bool ok = true;
  QString message;
  QVariant result;
  try {
    result = taskResult(co_await work);
  } catch (const std::exception& error) {
    ok = false;
    message = messageOf(error);
  }
  deliver(done, ok, message, result);
}

namespace {
const char* const kTaskGone = "هذه المهمة لم تعد موجودة.";
const char* const kReminderGone = "هذا المنبّه لم يعد موجودًا.";
}  // namespace

void HomeController::startAddTask(QString title, std::optional<QDateTime> due, Done done) {
  if (!store_) return refuse(done, QString());
  finishAdd(store_->addTask(title.toStdString(), due), std::move(done));
}

void HomeController::startAddTaskOnDay(QString title, QString day, Done done) {
  if (!store_) return refuse(done, QString());
  addTaskOnDayNow(std::move(title), day.toStdString(), std::move(done));
}

// The task is added without a due time, and an update then sets the day. If that second step fails
// the task exists all the same: done reports success with its id and the failure goes out through
// `failed`, since a caller told of failure could add the task twice.
QCoro::Task<void> HomeController::addTaskOnDayNow(QString title, std::string day, Done done) {
  QPointer<HomeController> self(this);
  QPointer<AppStore> store = store_;
  TaskItem task;
  try {
    task = co_await store->addTask(title.toStdString(), std::nullopt);
  } catch (const std::exception& error) {
    deliver(done, false, messageOf(error), QVariant());
    co_return;
  }
  try {
    // The store may be gone after the first wait, unlike before it, where startAddTaskOnDay has
    // tested it.
    if (store) co_await store->updateTask(task, std::nullopt, day, task.notes, task.title);
  } catch (const std::exception& error) {
    if (self) emit self->failed(messageOf(error));
  }
  deliver(done, true, QString(), taskResult(task));
}

void HomeController::addTask(const QString& title, const QVariant& due, const QJSValue& done) {
  startAddTask(title, dateTimeOf(due), callback(done));
}

void HomeController::setCompleted(const QString& taskId, bool completed, const QJSValue& done) {
  const TaskItem* task = findTask(taskId);
  if (task == nullptr) return refuse(callback(done), QString::fromUtf8(kTaskGone));
  // findTask returns null without a store, so past the test above store_ is set; the commands
  // below lean on the same.
  run(store_->setCompleted(*task, completed), callback(done));
}

void HomeController::updateTask(const QString& taskId, const QVariant& dueAt, const QString& dueDay,
                                const QString& notes, const QString& title, const QJSValue& done) {
  const TaskItem* task = findTask(taskId);
  if (task == nullptr) return refuse(callback(done), QString::fromUtf8(kTaskGone));
  const auto time = dateTimeOf(dueAt);
  std::optional<std::string> day;
  // A time wins over a day, so the store is not handed both; with neither, both go as nullopt.
  if (!time && !dueDay.isEmpty()) day = dueDay.toStdString();
  run(store_->updateTask(*task, time, day, notes.toStdString(), title.toStdString()),
      callback(done));
}

void HomeController::deleteTask(const QString& taskId, const QJSValue& done) {
  const TaskItem* task = findTask(taskId);
  if (task == nullptr) return refuse(callback(done), QString::fromUtf8(kTaskGone));
  run(store_->deleteTask(*task), callback(done));
}

void HomeController::saveStep(const QString& taskId, const QString& stepId, const QString& title,
                              const QVariant& completed, const QJSValue& done) {
  const TaskItem* task = findTask(taskId);
  if (task == nullptr) return refuse(callback(done), QString::fromUtf8(kTaskGone));
  std::optional<TaskStep> step;
  if (!stepId.isEmpty()) {
    const std::string key = stepId.toStdString();
    for (const TaskStep& s : task->subtasks) {
      if (s.id == key) step = s;
    }
  }
  std::optional<bool> value;
  // undefined and false differ: undefined leaves `value` empty, while false passes a definite "not
  // completed".
  if (completed.isValid() && !completed.isNull()) value = completed.toBool();
  run(store_->saveStep(*task, title.toStdString(), step, value), callback(done));
}

void HomeController::moveStep(const QString& taskId, const QString& stepId, bool up,
                              const QJSValue& done) {
  const TaskItem* task = findTask(taskId);
  if (task == nullptr) return refuse(callback(done), QString::fromUtf8(kTaskGone));
  const auto move = stepMove(*task, stepId.toStdString(), up);
  if (!move) return deliver(callback(done), true, QString(), QVariant());
  moveStepNow(taskId, *move, callback(done));
}

// Swaps a step with its neighbour by two saves, each writing the other's position: a step at 2
// moving up past one at 1 is saved with 1, then the neighbour with 2. The positions come from
// `move`, taken before the first save, so the second is not misled by what the first changed.
QCoro::Task<void> HomeController::moveStepNow(QString taskId, StepMove move, Done done) {
  QPointer<HomeController> self(this);
  try {
    const TaskItem* task = findTask(taskId);
    if (task == nullptr) throw StoreError(StoreError::Kind::BadState, kTaskGone);
    co_await store_->saveStep(*task, move.step.title, move.step, std::nullopt,
                              move.neighbour.position);
    // The first save changed the task: the second starts from the stored copy.
    task = self ? self->findTask(taskId) : nullptr;
    if (task == nullptr) throw StoreError(StoreError::Kind::BadState, kTaskGone);
    std::optional<TaskStep> neighbour;
    for (const TaskStep& s : task->subtasks) {
      if (s.id == move.neighbour.id) neighbour = s;
    }
    co_await self->store_->saveStep(*task, move.neighbour.title, neighbour, std::nullopt,
                                    move.step.position);
  } catch (const std::exception& error) {
    deliver(done, false, messageOf(error), QVariant());
    co_return;
  }
  deliver(done, true, QString(), QVariant());
}

void HomeController::cancelReminder(const QString& reminderId, const QJSValue& done) {
  const ReminderItem* reminder = findReminder(reminderId);
  if (reminder == nullptr) return refuse(callback(done), QString::fromUtf8(kReminderGone));
  run(store_->cancelReminder(*reminder), callback(done));
}

void HomeController::saveReminder(const QString& reminderId, const QString& taskId,
                                  const QString& title, const QVariant& time,
                                  const QJSValue& done) {
  const auto value = dateTimeOf(time);
  // Refused before anything is asked of the host, so a missing time brings up no permission
  // request.
  if (!value) return refuse(callback(done), QStringLiteral("اختر وقت المنبّه."));
  startSaveReminder(reminderId, taskId, title, *value, callback(done));
}

void HomeController::startSaveReminder(QString reminderId, QString taskId, QString title,
                                       QDateTime time, Done done) {
  if (!store_) return refuse(done, QString());
  saveReminderNow(std::move(reminderId), std::move(taskId), std::move(title), std::move(time),
                  std::move(done));
}

// Asks for both permissions first and then adds or edits, chosen by whether reminderId is empty.
// An exception from either request also ends in the handler below, and then no reminder is saved.
QCoro::Task<void> HomeController::saveReminderNow(QString reminderId, QString taskId, QString title,
                                                  QDateTime time, Done done) {
  QPointer<HomeController> self(this);
  try {
    // The host's answers are not looked at: an alarm needs both permissions
    // and asking again is harmless. A host without the methods answers null.
    if (bridge_) {
      co_await bridge_->call(QStringLiteral("requestNotifications"));
      // bridge_ belongs to the controller, so this test has to stand between the two calls.
      if (!self) co_return;
      co_await self->bridge_->call(QStringLiteral("requestExactAlarm"));
    }
    if (!self || !self->store_) co_return;
    if (reminderId.isEmpty()) {
      std::optional<std::string> link;
      // The task link counts only for a new reminder; an edit passes none.
      if (!taskId.isEmpty()) link = taskId.toStdString();
      co_await self->store_->addReminder(title.toStdString(), time, link);
    } else {
      // Looked up only now, since the list may have changed while the permission requests were
      // open.
      const ReminderItem* reminder = self->findReminder(reminderId);
      if (reminder == nullptr) throw StoreError(StoreError::Kind::BadState, kReminderGone);
      co_await self->store_->editReminder(*reminder, title.toStdString(), time);
    }
  } catch (const std::exception& error) {
    deliver(done, false, messageOf(error), QVariant());
    co_return;
  }
  deliver(done, true, QString(), QVariant());
}

// An empty script value has no function to call, so a failed save goes out through `failed` and a
// good one stays silent.
void HomeController::saveDraft(const QString& text) { startSaveDraft(text, callback(QJSValue())); }

void HomeController::startSaveDraft(QString text, Done done) {
  if (!store_) return;
  run(store_->saveDraft(text.toStdString()), std::move(done));
}

void HomeController::loadDraft(const QJSValue& done) {
  Done report = callback(done);
  // startLoadDraft hands over a text and nothing else, so it is reported as a success here; a
  // failed load does not call `done`, and neither does a missing store.
  startLoadDraft([report](QString text) { report(true, QString(), text); });
}

void HomeController::startLoadDraft(std::function<void(QString)> done) {
  if (!store_) return;
  loadDraftNow(store_, std::move(done));
}

QCoro::Task<void> HomeController::loadDraftNow(QPointer<AppStore> store,
                                               std::function<void(QString)> done) {
  std::string text;
  try {
    text = co_await store->loadDraft();
  } catch (const std::exception&) {
    co_return;  // no draft to offer
  }
  done(QString::fromStdString(text));
}

}  // namespace korvel::app::ui
