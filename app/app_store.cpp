/*
 * Keeps the active profile's tasks and reminders in memory and carries edits from the user to the
 * local database, the host and the sync. An edit is checked, written as a record with a server
 * command when an account is signed in, and followed by a reload that updates the widget and the
 * alarms and starts the delayed sync. Changes to existing records pass one by one through a chain
 * of gates. activeProfile_ and activationEpoch_ tell whether work that waited still belongs to the
 * present activation. initialize has to load them before edits are made, and dispose ends timers
 * and requests.
 */
#include "app_store.h"

#include <QMetaObject>
#include <QPointer>
#include <QUuid>
#include <algorithm>

namespace korvel::app {

namespace {

// Both limits are inclusive, and the numbers also stand in messages further down, which have to
// change with them.
constexpr std::size_t kTitleLimit = 256;
constexpr std::size_t kStepLimit = 200;

const char* const kProfileChanged = "تغير الحساب. أعد فتح المهمة قبل تعديلها.";
const char* const kTaskGone = "هذه المهمة لم تعد موجودة.";
const char* const kReminderGone = "هذا المنبّه لم يعد موجودًا.";

// For input the user can correct; badState below is for a store or record that is no longer as the
// caller assumes.
StoreError invalid(const char* message) {
  return StoreError(StoreError::Kind::InvalidArgument, message);
}
StoreError badState(const char* message) { return StoreError(StoreError::Kind::BadState, message); }

std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Blanks as the user sees them, Unicode ones included.
std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

// Milliseconds since the epoch name the same moment whatever zone the QDateTime is expressed in,
// so the zone is sent separately.
Instant toInstant(const QDateTime& time) {
  return Instant(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// Null is written out instead of leaving the key away, so an update says plainly that the task has
// no due time.
Json timeOrNull(const std::optional<Instant>& time) {
  return time ? Json(formatTime(*time)) : Json(nullptr);
}

template <typename T>
Json valueOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool isDeleted(const Json& payload) {
  const Json& deleted = field(payload, "deleted");
  return deleted.is_boolean() && deleted.get<bool>();
}

// Command arguments, built outside coroutine bodies (GCC 12 mishandles
// braced lists of string literals inside them).
Json createTaskArgs(const TaskItem& task) {
  // addTask offers neither notes nor a due day, so the notes are empty and no "due_date" is sent.
  Json args = Json::object();
  args["id"] = task.id;
  args["title"] = task.title;
  args["notes"] = "";
  args["due_at"] = timeOrNull(task.dueAt);
  args["time_zone"] = task.timeZone;
  return args;
}

// Sends the editable fields in full, changed or not. The zone is the current one passed in, not
// the one in the task.
Json updateTaskArgs(const TaskItem& task, const std::string& timeZone) {
  Json args = Json::object();
  args["title"] = task.title;
  args["notes"] = task.notes;
  args["due_at"] = timeOrNull(task.dueAt);
  args["due_date"] = valueOrNull(task.dueDate);
  args["time_zone"] = timeZone;
  return args;
}

// Without this flag the command would not say that open steps are accepted; completing a task here
// leaves its steps as they are.
Json completeTaskArgs() {
  Json args = Json::object();
  args["confirm_open_subtasks"] = true;
  return args;
}

Json stepArgs(const TaskStep& step) {
  Json args = Json::object();
  args["subtask_id"] = step.id;
  args["title"] = step.title;
  args["completed"] = step.completed;
  args["position"] = step.position;
  return args;
}

Json createReminderArgs(const ReminderItem& reminder) {
  Json args = Json::object();
  args["id"] = reminder.id;
  args["title"] = reminder.title;
  args["task_id"] = valueOrNull(reminder.taskId);
  args["fire_at"] = formatTime(reminder.fireAt);
  args["time_zone"] = reminder.timeZone;
  args["device_id"] = valueOrNull(reminder.deviceId);
  return args;
}

// Editing switches a reminder on again, so "enabled" is true here just as in editedReminder. The
// two have to stay in step, or the server and the local record would disagree.
Json updateReminderArgs(const ReminderItem& reminder, const std::string& timeZone) {
  Json args = Json::object();
  args["title"] = reminder.title;
  args["fire_at"] = formatTime(reminder.fireAt);
  args["enabled"] = true;
  args["time_zone"] = timeZone;
  return args;
}

// Profile and epoch are written together because _isCurrent asks the database about the pair.
MetaEntries activation(const std::string& profile, std::int64_t epoch) {
  return {{"active_profile", profile}, {"activation_epoch", std::to_string(epoch)}};
}

// New records, built outside coroutine bodies like the arguments above.

// A due time replaces the due day; a due day alone replaces the due time as
// well, since a task has one or the other; neither clears both.
TaskItem editedTask(const TaskItem& stored, const std::string& title, const std::string& notes,
                    std::optional<Instant> dueAt, const std::optional<std::string>& dueDate,
                    Instant now) {
  // Without a time this copy clears the due fields, and the second copy then sets the day if there
  // is one. With both given, the time wins and the day is ignored.
  TaskItem next =
      stored.copyWith({.title = title, .notes = notes, .dueAt = dueAt, .clearDue = !dueAt}, now);
  if (!dueAt && dueDate) next = next.copyWith({.dueDate = dueDate}, now);
  return next;
}

TaskItem completedTask(const TaskItem& stored, bool completed, Instant now) {
  return stored.copyWith({.completed = completed}, now);
}

// The record is kept and marked, not removed, so it can still be stored with its command and its
// alarms can be cancelled. Readers skip it through isDeleted.
TaskItem deletedTask(const TaskItem& stored, Instant now) {
  return stored.copyWith({.deleted = true}, now);
}

TaskItem withSteps(const TaskItem& stored, std::vector<TaskStep> steps, Instant now) {
  return stored.copyWith({.subtasks = std::move(steps)}, now);
}

ReminderItem editedReminder(const ReminderItem& stored, const std::string& title, Instant fireAt) {
  return stored.copyWith({.enabled = true, .title = title, .fireAt = fireAt});
}

// Title and time stay, so a silenced reminder can be edited and switched on again.
ReminderItem disabledReminder(const ReminderItem& stored) {
  return stored.copyWith({.enabled = false});
}

// The status text of a host answer, or "unsupported" when it has none.
std::string statusOf(const Json& answer) {
  const Json& status = field(answer, "status");
  return status.is_string() ? status.get<std::string>() : std::string("unsupported");
}

}  // namespace

// One step of the serial chain: later steps wait until it is open.
class AppStore::StepGate : public std::enable_shared_from_this<StepGate> {
 public:
  explicit StepGate(QObject& context) : context_(&context) {}

  void open() {
    // Set before the waiters are resumed, so a coroutine that arrives from now on passes straight
    // through.
    done_ = true;
    // Resumed from the event loop, so that a long chain never nests.
    for (auto waiter : std::exchange(waiters_, {})) {
      // The pointer is null once the store has been destroyed. The waiters are then left
      // suspended, since resuming them would run code on a store that is gone.
      if (context_ == nullptr) return;
      QMetaObject::invokeMethod(
          context_.data(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
  }

  // What a coroutine awaits. It only points at the gate, so the compiler may
  // copy it freely.
  struct Waiter {
    // Keeps the gate alive while a coroutine is suspended on it, even after the queue has moved on
    // to newer gates.
    std::shared_ptr<StepGate> gate;
    // An open gate does not suspend at all; the coroutine simply goes on.
    bool await_ready() const noexcept { return gate->done_; }
    void await_suspend(std::coroutine_handle<> waiter) { gate->waiters_.push_back(waiter); }
    void await_resume() const noexcept {}
  };
  // Works just for gates owned by a shared pointer, which is why they are created with
  // make_shared.
  Waiter opened() { return Waiter{shared_from_this()}; }

 private:
  QPointer<QObject> context_;
  // Goes from false to true once and is not reset, so every step in the chain needs a gate of its
  // own.
  bool done_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

AppStore::AppStore(LocalDatabase& database, StoreServices services, QObject* parent)
    : QObject(parent),
      database_(database),
      services_(std::move(services)),
      queue_(std::make_shared<StepGate>(*this)) {
  // The chain starts with an open gate, so the first edit has nothing to wait for.
  queue_->open();
}

AppStore::~AppStore() = default;

// ---- Life cycle --------------------------------------------------------

QCoro::Task<void> AppStore::initialize(bool background) {
  // Loads the stored profile in a fixed order: settings, epoch, session, host, then the lists.
  // Background starts read the same data but leave the epoch, the host's active profile and the
  // timers alone.
  const Activity running = _hold();
  background_ = background;
  if (auto url = co_await database_.getMeta("server_url")) serverUrl_ = *url;
  activeProfile_ = (co_await database_.getMeta("active_profile")).value_or("guest");
  const auto storedDevice = co_await database_.getMeta("device_id");
  // Made on the first start and kept from then on. _updateNative compares it with a reminder's
  // device to leave other devices' alarms alone.
  deviceId_ = storedDevice ? *storedDevice : newUuid();
  co_await database_.setMeta("device_id", deviceId_);

  const auto storedEpoch = co_await database_.getMeta("activation_epoch");
  activationEpoch_ = storedEpoch ? asInt(Json(*storedEpoch)) : 0;
  // A foreground start is a new activation: a stored epoch of 4 becomes 5, in memory and in the
  // database. A background start works under the stored 4, so it does not make a running
  // foreground stale.
  if (!background_) {
    activationEpoch_ += 1;
    co_await database_.setManyMeta(activation(activeProfile_, activationEpoch_));
  }

  if (activeProfile_ != "guest") {
    if (auto account = co_await database_.getMeta("account:" + activeProfile_)) {
      user_ = Account::fromJson(parseJson(*account));
    }
    std::optional<QString> token;
    try {
      token =
          co_await services_.secureStore.read(QString::fromStdString("session:" + activeProfile_));
    } catch (const SecureStoreError&) {
      token.reset();  // unreadable: the user signs in again
    }
    // A client needs the token, the account record and the server address. If one is missing, the
    // profile still opens with its local data, but needsSignIn_ is set.
    if (token && user_ && !serverUrl_.empty()) {
      client_ = std::make_shared<ApiClient>(QString::fromStdString(serverUrl_), *token,
                                            services_.apiTimeouts);
    }
    needsSignIn_ = !client_;
  }

  if (!background_) {
    co_await services_.platform.activateProfile(QString::fromStdString(activeProfile_),
                                                activationEpoch_);
  }
  // The profile or epoch may have changed while this start waited. It then stops before it loads
  // lists or starts timers.
  if (!co_await _isCurrent(activeProfile_, activationEpoch_)) co_return;

  co_await refresh();
  try {
    // A host that cannot answer leaves an empty object, and timeZone() then uses the account's
    // zone or the default.
    capabilities_ = co_await services_.platform.capabilities();
  } catch (const std::exception&) {
    capabilities_ = Json::object();
  }
  if (!background_) co_await refreshInbox();
  _notify();
  if (!background_) {
    co_await _configureBackground();
    syncTimer_ = services_.timers->create();
    // The callback holds a bare pointer to the store, so dispose releases the timer. The direct
    // call below it syncs now instead of after the first interval.
    syncTimer_->start(kSyncInterval, true, [this] { sync(); });
    sync();
  }
}

// Brings the lists in memory up to date with the database, then tells the listeners and the host.
// The database is given the source of the lists held now, so an unchanged file costs no reload.
QCoro::Task<void> AppStore::refresh() {
  const Activity running = _hold();
  const std::string profile = activeProfile_;
  for (;;) {
    // Nothing is read when the file is as it was for the lists held now.
    const SnapshotSource since = snapshot_.source;
    std::optional<ProfileSnapshot> fresh = co_await database_.snapshotIfChanged(profile, since);
    // A reload that finishes after a switch must not put the old profile's lists under the new
    // one. What was read is handed back to be freed.
    if (disposed_ || activeProfile_ != profile) {
      if (fresh) database_.discard(std::move(*fresh));
      co_return;
    }
    if (fresh) {
      // The replaced lists are freed on the database thread.
      database_.discard(std::exchange(snapshot_, std::move(*fresh)));
      // The encoded widget tasks come from the replaced lists. Clearing them makes _updateNative
      // encode again, while an unchanged reload reuses the old text.
      widgetTasks_.reset();
      timePreferences_ = snapshot_.timePreferences
                             ? TimePreferences::fromText(*snapshot_.timePreferences)
                             : TimePreferences{};
      break;
    }
    // Unchanged since the lists held when the read began; another reload
    // may have replaced them meanwhile, and is then compared again.
    if (snapshot_.source == since) break;
  }
  // Listeners hear of the new lists first, so the display does not wait for the host calls below.
  _notify();
  co_await _updateNative();
}

// Tells whether a profile and epoch are still the active ones, in memory and in the database. The
// arguments are copies because callers pass members that may change during the wait.
QCoro::Task<bool> AppStore::_isCurrent(std::string profile, std::int64_t epoch) {
  // A mismatch in memory settles it without a database read. The same comparison is made again
  // after the wait, as a switch may have happened during it.
  if (disposed_ || activeProfile_ != profile || activationEpoch_ != epoch) co_return false;
  const bool stored = co_await database_.isActiveProfile(profile, epoch);
  co_return stored && !disposed_ && activeProfile_ == profile && activationEpoch_ == epoch;
}

// Background work is asked for just while an account is present with a usable session. A store
// that itself runs in the background does not change that setting.
QCoro::Task<void> AppStore::_configureBackground() {
  if (background_ || !services_.configureBackground) co_return;
  try {
    co_await services_.configureBackground(user_.has_value() && !needsSignIn_);
  } catch (const std::exception&) {
    // Background sync is a convenience; the foreground timers still run.
  }
}

// The common end of an edit: the lists are reloaded first, and the delayed sync is started once
// the edit is visible.
QCoro::Task<void> AppStore::_changed() {
  co_await refresh();
  _restartChangeTimer();
}

void AppStore::_restartChangeTimer() {
  if (disposed_) return;
  // Created at the first edit and used again after that; later edits start the same timer anew.
  if (!changeTimer_) changeTimer_ = services_.timers->create();
  changeTimer_->start(kChangeDelay, false, [this] { sync(); });
}

// Prefers the host's zone, then the account's, then the default. The host's name counts if it has
// a region form or is "UTC": "Asia/Riyadh" is taken, while a bare "EST" falls through to the next
// choice.
std::string AppStore::timeZone() const {
  const Json& host = field(capabilities_, "timeZoneId");
  if (host.is_string()) {
    const auto zone = host.get<std::string>();
    if (zone.find('/') != std::string::npos || zone == "UTC") return zone;
  }
  if (user_) return user_->timeZone;
  return std::string(kDefaultTimeZone);
}

// The flag goes up first, so coroutines that resume later see it and stop. The timers are released
// because their callbacks point at the store, and closing the clients cuts running requests short,
// sign-out requests included.
void AppStore::dispose() {
  disposed_ = true;
  syncTimer_.reset();
  changeTimer_.reset();
  if (client_) client_->close();
  for (const std::weak_ptr<ApiClient>& revocation : revocations_) {
    if (const std::shared_ptr<ApiClient> client = revocation.lock()) client->close();
  }
}

void AppStore::_notify() {
  if (!disposed_) emit changed();
}

// ---- Commands ----------------------------------------------------------

Json AppStore::_command(const std::string& operation, Json args,
                        std::optional<std::string> entityId, std::int64_t revision) {
  // Wraps one operation in the envelope used for server commands. Nothing is sent here: the caller
  // stores the result next to the record it describes.
  Json envelope = Json::object();
  envelope["schema_version"] = 1;
  envelope["command_id"] = newUuid();
  envelope["operation"] = operation;
  envelope["args"] = std::move(args);
  // Commands on an existing record name it together with the revision they were based on, for
  // example 7. Create commands have no target and carry the new id in their arguments.
  if (entityId) {
    Json target = Json::object();
    target["entity_id"] = *entityId;
    target["base_revision"] = revision;
    envelope["target"] = std::move(target);
  }
  envelope["execution_mode"] = "execute";
  return envelope;
}

// Runs edits one after another in the order they were called. Each call waits for the gate of the
// one before it and leaves its own gate for the next.
QCoro::Task<void> AppStore::_serialize(std::function<QCoro::Task<void>()> action) {
  // The profile at the time of the call, not when the turn comes. An edit made in one account must
  // not land in another that became active while it waited.
  const std::string profile = activeProfile_;
  std::shared_ptr<StepGate> previous = queue_;
  std::shared_ptr<StepGate> mine = std::make_shared<StepGate>(*this);
  // The swap happens before the first wait, so calls cannot take the same place. With edits A, B
  // and C, B waits for A's gate and C for B's.
  queue_ = mine;
  const Activity running = _hold();
  std::exception_ptr failure;
  try {
    co_await previous->opened();
    if (disposed_ || switchingProfile_ || activeProfile_ != profile) {
      throw badState(kProfileChanged);
    }
    co_await action();
  } catch (...) {
    // Held back until the gate has been opened, then thrown on to the caller of this edit.
    failure = std::current_exception();
  }
  // Opened however this step ended: a failed or refused edit never blocks the
  // ones queued after it.
  mine->open();
  if (failure) std::rethrow_exception(failure);
}

// Waits for the edits queued up to this call. Edits queued later are not waited for; if a switch
// has begun by their turn, _serialize refuses them.
QCoro::Task<void> AppStore::_queueDrained() {
  const std::shared_ptr<StepGate> last = queue_;
  co_await last->opened();
}

// The caller's copy may be out of date by the time its edit runs, so the stored record is read
// again. A missing record and one marked deleted give the same error.
QCoro::Task<TaskItem> AppStore::_currentTask(std::string id) {
  const auto payload = co_await database_.entity(activeProfile_, "task", id);
  if (!payload || isDeleted(*payload)) throw badState(kTaskGone);
  co_return TaskItem::fromJson(*payload);
}

QCoro::Task<ReminderItem> AppStore::_currentReminder(std::string id) {
  const auto payload = co_await database_.entity(activeProfile_, "reminder", id);
  if (!payload || isDeleted(*payload)) throw badState(kReminderGone);
  co_return ReminderItem::fromJson(*payload);
}

// Read from the database, not from the lists: a sync may have stored newer
// copies since the last reload, and writing an older one back would undo them.
QCoro::Task<std::vector<BatchEntry>> AppStore::_disabledRemindersOf(std::string taskId) {
  const std::vector<ReminderItem> stored = co_await database_.reminders(activeProfile_);
  std::vector<BatchEntry> entries;
  for (const ReminderItem& reminder : stored) {
    // Reminders already off are skipped, so they are not written again without need.
    if (reminder.taskId == taskId && reminder.enabled && !reminder.deleted) {
      // These entries carry no command: the reminders are switched off locally, and the server is
      // sent just the command for the task.
      entries.push_back({std::nullopt, disabledReminder(reminder).toJson(), "reminder"});
    }
  }
  co_return entries;
}

// A new record has no stored version to build on, so this does not go through the edit queue and
// has to check for a profile switch itself.
QCoro::Task<TaskItem> AppStore::addTask(std::string title, std::optional<QDateTime> due) {
  const Activity running = _hold();
  // A guest import empties the guest profile once it has read it: a record
  // written there meanwhile would be lost.
  if (switchingProfile_) throw badState(kProfileChanged);
  const std::string name = trimmed(title);
  if (name.empty() || utf16Length(name) > kTitleLimit) {
    throw invalid("اكتب اسمًا للمهمة لا يتجاوز 256 حرف.");
  }
  TaskItem task;
  task.id = newUuid();
  task.title = name;
  task.dueAt = due ? std::optional<Instant>(toInstant(*due)) : std::nullopt;
  task.timeZone = timeZone();
  task.createdAt = task.updatedAt = services_.now();
  std::optional<Json> command;
  // A guest has no server to tell. If the data is taken into an account later, the import builds
  // the commands from the records.
  if (user_) command = _command("create_task", createTaskArgs(task));
  co_await database_.mutate(activeProfile_, "task", task.toJson(), std::move(command));
  co_await _changed();
  co_return task;
}

// The arguments are captured by value, because the edit may run long after this call has returned.
// The other queued edits do the same.
QCoro::Task<void> AppStore::updateTask(TaskItem task, std::optional<QDateTime> dueAt,
                                       std::optional<std::string> dueDate, std::string notes,
                                       std::string title) {
  return _serialize([=, this] { return _updateTaskNow(task, dueAt, dueDate, notes, title); });
}

QCoro::Task<void> AppStore::_updateTaskNow(TaskItem task, std::optional<QDateTime> dueAt,
                                           std::optional<std::string> dueDate, std::string notes,
                                           std::string title) {
  const std::string name = trimmed(title);
  if (name.empty() || utf16Length(title) > kTitleLimit) {
    throw invalid("اسم المهمة مطلوب وبحد أقصى 256 حرف.");
  }
  // Of the task passed in, just the id is used. The edit is applied to the stored copy, so changes
  // a sync made to other fields are kept.
  const TaskItem stored = co_await _currentTask(task.id);
  const TaskItem next = editedTask(stored, name, notes,
                                   dueAt ? std::optional<Instant>(toInstant(*dueAt)) : std::nullopt,
                                   dueDate, services_.now());
  std::optional<Json> command;
  if (user_) {
    // The base revision is that of the stored copy the edit was built on, which lets the command
    // say which state it changes.
    command = _command("update_task", updateTaskArgs(next, timeZone()), next.id, stored.revision);
  }
  co_await database_.mutate(activeProfile_, "task", next.toJson(), std::move(command));
  co_await _changed();
}

QCoro::Task<void> AppStore::setCompleted(TaskItem task, bool completed) {
  return _serialize([=, this] { return _setCompletedNow(task, completed); });
}

// Collects the task and the reminders it affects into one batch for mutateMany, with the task's
// entry first.
QCoro::Task<void> AppStore::_setCompletedNow(TaskItem task, bool completed) {
  const TaskItem stored = co_await _currentTask(task.id);
  const TaskItem next = completedTask(stored, completed, services_.now());
  std::vector<BatchEntry> entries;
  std::optional<Json> command;
  if (user_) {
    command = completed ? _command("complete_task", completeTaskArgs(), next.id, stored.revision)
                        : _command("reopen_task", Json::object(), next.id, stored.revision);
  }
  entries.push_back({std::move(command), next.toJson(), "task"});
  // Completing a task silences its reminders here; reopening leaves them.
  if (completed) {
    for (auto& entry : co_await _disabledRemindersOf(next.id)) entries.push_back(std::move(entry));
  }
  co_await database_.mutateMany(activeProfile_, std::move(entries));
  co_await _changed();
}

QCoro::Task<void> AppStore::deleteTask(TaskItem task) {
  return _serialize([=, this] { return _deleteTaskNow(task); });
}

// Marks the task as deleted and switches its reminders off in the same batch, so none of them
// keeps ringing for a task that is gone.
QCoro::Task<void> AppStore::_deleteTaskNow(TaskItem task) {
  const TaskItem stored = co_await _currentTask(task.id);
  const TaskItem next = deletedTask(stored, services_.now());
  std::optional<Json> command;
  if (user_) command = _command("delete_task", Json::object(), next.id, stored.revision);
  std::vector<BatchEntry> entries;
  entries.push_back({std::move(command), next.toJson(), "task"});
  for (auto& entry : co_await _disabledRemindersOf(next.id)) entries.push_back(std::move(entry));
  co_await database_.mutateMany(activeProfile_, std::move(entries));
  co_await _changed();
}

QCoro::Task<void> AppStore::saveStep(TaskItem task, std::string title, std::optional<TaskStep> step,
                                     std::optional<bool> completed,
                                     std::optional<std::int64_t> position) {
  return _serialize([=, this] { return _saveStepNow(task, title, step, completed, position); });
}

QCoro::Task<void> AppStore::_saveStepNow(TaskItem task, std::string title,
                                         std::optional<TaskStep> step,
                                         std::optional<bool> completed,
                                         std::optional<std::int64_t> position) {
  const std::string name = trimmed(title);
  if (name.empty() || utf16Length(title) > kTitleLimit) throw invalid("اكتب اسم الخطوة.");
  const TaskItem stored = co_await _currentTask(task.id);

  // The stored version of the step replaces the caller's when it still exists. If it has
  // disappeared meanwhile, the caller's copy is used and the step is added back with its old id.
  std::optional<TaskStep> base = step;
  if (step) {
    const auto found = std::find_if(stored.subtasks.begin(), stored.subtasks.end(),
                                    [&](const TaskStep& s) { return s.id == step->id; });
    if (found != stored.subtasks.end()) base = *found;
  } else if (stored.subtasks.size() >= kStepLimit) {
    throw invalid("وصلت المهمة إلى الحد الأقصى: 200 خطوة.");
  }

  TaskStep saved;
  if (base) {
    saved = base->copyWith(name, completed, position);
  } else {
    saved.id = newUuid();
    saved.title = name;
    // The count serves as the next position: with steps at 0, 1 and 2 the new one gets 3 and comes
    // last.
    saved.position = static_cast<std::int64_t>(stored.subtasks.size());
  }

  std::vector<TaskStep> steps = stored.subtasks;
  // Replaces the step with the same id, or appends it if there is none, so an id does not appear
  // twice through this edit.
  const auto same =
      std::find_if(steps.begin(), steps.end(), [&](const TaskStep& s) { return s.id == saved.id; });
  if (same != steps.end()) {
    *same = saved;
  } else {
    steps.push_back(saved);
  }
  // Steps with equal positions keep their order in the list. With A at 0, B at 1 and C moved to 0,
  // the result is A, C, B.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TaskStep& a, const TaskStep& b) { return a.position < b.position; });

  const TaskItem next = withSteps(stored, std::move(steps), services_.now());
  std::optional<Json> command;
  // The record is stored with its full list of steps, while the command carries just the step that
  // changed.
  if (user_) command = _command("upsert_subtask", stepArgs(saved), next.id, stored.revision);
  co_await database_.mutate(activeProfile_, "task", next.toJson(), std::move(command));
  co_await _changed();
}

// Drafts are kept per profile, so one account's unfinished text does not show up in another. They
// are plain settings: no command, no reload and no sync follows.
QCoro::Task<void> AppStore::saveDraft(std::string text) {
  const Activity running = _hold();
  co_await database_.setMeta("draft:" + activeProfile_, std::move(text));
}

QCoro::Task<std::string> AppStore::loadDraft() {
  const Activity running = _hold();
  co_return (co_await database_.getMeta("draft:" + activeProfile_)).value_or(std::string());
}

QCoro::Task<void> AppStore::setTimePreferences(TimePreferences preferences) {
  const Activity running = _hold();
  // Stored under a key of the active profile. The reload that follows brings the value into
  // timePreferences_ through the snapshot; no sync is started for it.
  co_await database_.setMeta(timePreferencesKey(activeProfile_), preferences.toJson().dump());
  co_await refresh();
}

// ---- Reminders ---------------------------------------------------------

QCoro::Task<ReminderItem> AppStore::addReminder(std::string title, QDateTime fireAt,
                                                std::optional<std::string> taskId) {
  const Activity running = _hold();
  if (switchingProfile_) throw badState(kProfileChanged);  // as in addTask
  const std::string name = trimmed(title);
  if (name.empty() || utf16Length(title) > kTitleLimit) throw invalid("اكتب اسم المنبّه.");
  const Instant at = toInstant(fireAt);
  // The time must be strictly later than now; the present moment is refused as well.
  if (at <= services_.now()) throw invalid("اختر وقتًا قادمًا للمنبّه.");
  if (taskId) {
    // Looks through the lists in memory. An id that is not among them passes, so this refuses just
    // tasks known to be completed.
    for (const TaskItem& task : tasks()) {
      if (task.id == *taskId && task.completed) {
        throw invalid("أعد فتح المهمة قبل إضافة منبّه مرتبط بها.");
      }
    }
  }
  // No device is set, so _updateNative does not skip the reminder as belonging to another device.
  ReminderItem reminder;
  reminder.id = newUuid();
  reminder.title = name;
  reminder.taskId = std::move(taskId);
  reminder.fireAt = at;
  reminder.timeZone = timeZone();
  std::optional<Json> command;
  if (user_) command = _command("create_reminder", createReminderArgs(reminder));
  co_await database_.mutate(activeProfile_, "reminder", reminder.toJson(), std::move(command));
  co_await _changed();
  co_return reminder;
}

QCoro::Task<void> AppStore::editReminder(ReminderItem reminder, std::string title,
                                         QDateTime fireAt) {
  return _serialize([=, this] { return _editReminderNow(reminder, title, fireAt); });
}

QCoro::Task<void> AppStore::_editReminderNow(ReminderItem reminder, std::string title,
                                             QDateTime fireAt) {
  const std::string name = trimmed(title);
  // The clock is read when the edit's turn comes. A time that was still ahead at the call but
  // passed while the edit waited is refused.
  const Instant at = toInstant(fireAt);
  if (name.empty() || utf16Length(title) > kTitleLimit || at <= services_.now()) {
    throw invalid("أدخل اسمًا ووقتًا قادمًا.");
  }
  const ReminderItem stored = co_await _currentReminder(reminder.id);
  const ReminderItem next = editedReminder(stored, name, at);
  std::optional<Json> command;
  if (user_) {
    command =
        _command("update_reminder", updateReminderArgs(next, timeZone()), next.id, stored.revision);
  }
  co_await database_.mutate(activeProfile_, "reminder", next.toJson(), std::move(command));
  co_await _changed();
}

QCoro::Task<void> AppStore::cancelReminder(ReminderItem reminder) {
  return _serialize([=, this] { return _cancelReminderNow(reminder); });
}

// Cancelling switches the reminder off but does not delete it. The record stays, and editing it
// later switches it on again.
QCoro::Task<void> AppStore::_cancelReminderNow(ReminderItem reminder) {
  const ReminderItem stored = co_await _currentReminder(reminder.id);
  const ReminderItem next = disabledReminder(stored);
  std::optional<Json> command;
  if (user_) command = _command("cancel_reminder", Json::object(), next.id, stored.revision);
  co_await database_.mutate(activeProfile_, "reminder", next.toJson(), std::move(command));
  co_await _changed();
}

// Passes the current lists on to the host: first the widget, then one call per reminder. Profile
// and epoch are taken once at the start, and the pass ends as soon as they are no longer current,
// so an old pass does not act for a new profile.
QCoro::Task<void> AppStore::_updateNative() {
  const std::string profile = activeProfile_;
  const std::int64_t epoch = activationEpoch_;
  if (!co_await _isCurrent(profile, epoch)) co_return;
  const QString profileText = QString::fromStdString(profile);
  PlatformBridge& host = services_.platform;

  try {
    // The encoded text is kept until the lists are replaced, so repeated passes over the same
    // tasks do not encode them again.
    if (!widgetTasks_) widgetTasks_ = PlatformBridge::encodeWidgetTasks(tasks());
    co_await host.updateWidget(*widgetTasks_, profileText, epoch, services_.now());
  } catch (const std::exception&) {
    // The widget is a convenience: its failures change nothing here.
  }

  // A later refresh may replace the lists while this pass waits on the host.
  std::vector<ReminderItem> pass = reminders();
  // Deleted reminders are included so that the host is told to cancel alarms it may still hold for
  // them.
  pass.insert(pass.end(), deletedReminders().begin(), deletedReminders().end());
  // Checked after every wait on the host, which also covers the next call.
  if (!co_await _isCurrent(profile, epoch)) co_return;
  for (const ReminderItem& reminder : pass) {
    // Another device rings for this reminder. The host is not called, and the state just says so.
    if (reminder.deviceId && *reminder.deviceId != deviceId_) {
      alarmStates_[reminder.id] = "on_other_device";
      continue;
    }
    std::string status;
    try {
      // A waiting dismiss or snooze goes first, even for a disabled reminder, which would
      // otherwise be cancelled without the answer being passed on. A deleted reminder is cancelled
      // whatever is waiting.
      const bool answering =
          !reminder.deleted && reminder.pendingAction &&
          (*reminder.pendingAction == "dismiss" || *reminder.pendingAction == "snooze");
      Json answer;
      if (answering) {
        answer = co_await host.respond(reminder, profileText, epoch);
      } else if (!reminder.enabled || reminder.deleted) {
        answer = co_await host.cancel(reminder, profileText, epoch);
      } else {
        answer = co_await host.schedule(reminder, profileText, epoch);
      }
      status = statusOf(answer);
    } catch (const std::exception&) {
      // One failing reminder is noted and the loop goes on, so the others are still scheduled or
      // cancelled.
      status = "failed";
    }
    // The answer belongs to the activation that asked.
    if (!co_await _isCurrent(profile, epoch)) co_return;
    alarmStates_[reminder.id] = status;
  }
  if (!disposed_ && activeProfile_ == profile) _notify();
}

QCoro::Task<void> AppStore::refreshAlarmStates() {
  const Activity running = _hold();
  const std::string profile = activeProfile_;
  const std::int64_t epoch = activationEpoch_;
  try {
    const Json snapshot = co_await services_.platform.reminderSnapshot();
    if (!co_await _isCurrent(profile, epoch)) co_return;
    // Merges the host's statuses into the known ones. Entries of other profiles or without text
    // values are passed over, and reminders the snapshot does not mention keep their last state.
    for (const Json& entry : snapshot) {
      const Json& id = field(entry, "id");
      const Json& status = field(entry, "nativeStatus");
      if (field(entry, "profileId") == profile && id.is_string() && status.is_string()) {
        alarmStates_[id.get<std::string>()] = status.get<std::string>();
      }
    }
    _notify();
  } catch (const std::exception&) {
    // Entries already known stay as they are.
  }
}

// Replaces the inbox as a whole. If the host cannot be read, the list becomes empty instead of
// keeping old entries.
QCoro::Task<void> AppStore::refreshInbox() {
  const Activity running = _hold();
  Json inbox = Json::array();
  try {
    inbox = co_await services_.platform.notificationInbox();
  } catch (const std::exception&) {
    inbox = Json::array();
  }
  inbox_ = std::move(inbox);
  _notify();
}

QCoro::Task<void> AppStore::removeCandidate(std::string id) {
  const Activity running = _hold();
  // A failed deletion reaches the caller and the inbox stays as it is. After a success the list is
  // read from the host again rather than edited here.
  co_await services_.platform.deleteNotification(QString::fromStdString(id));
  co_await refreshInbox();
}

// ---- Conflicts ---------------------------------------------------------

QCoro::Task<void> AppStore::resolveConflict(SyncConflict conflict, bool takeServerCopy) {
  const Activity running = _hold();
  // Both choices are settled in the database for the active profile: one takes the server's copy,
  // the other tries the local change again. The reload and delayed sync below follow in either
  // case.
  if (takeServerCopy) {
    co_await database_.useRemote(activeProfile_, std::move(conflict));
  } else {
    co_await database_.retryConflict(activeProfile_, std::move(conflict));
  }
  co_await _changed();
}

}  // namespace korvel::app
