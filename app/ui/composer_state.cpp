/*
 * Holds what the user enters in the task and reminder composers and hands it to the home
 * controller to store. begin() fills the fields; later typing also feeds a phrase proposal, and an
 * accepted proposal writes its title and time back through the same setters. Saving is
 * asynchronous: saving_ blocks a second submission, and callbacks hold a QPointer because the
 * composer may be gone when the answer comes. A failure unlocks the form with its input intact.
 */
#include "ui/composer_state.h"

namespace korvel::app::ui {

namespace {
// The conversion check also rejects a variant that holds something, but no readable date and time.
bool isSet(const QVariant& value) {
  return value.isValid() && !value.isNull() && value.toDateTime().isValid();
}
}  // namespace

// ---- TaskComposerState ----

TaskComposerState::TaskComposerState(QObject* parent) : QObject(parent) {
  connect(this, &TaskComposerState::controllerChanged, this,
          [this] { proposal_.setProperty("controller", QVariant::fromValue(controller_.data())); });
  connect(&proposal_, &PhraseProposal::accepted, this,
          [this](const QString& title, const QVariant& at, const QString& day) {
            edit(title);
            if (at.isValid() && !at.isNull()) {
              setDue(at);
            } else {
              // Without an exact moment the phrase may still name a day. An empty day clears the
              // due date altogether.
              setDueDay(day);
            }
          });
}

// A due moment and a due day exclude each other: each setter clears the other, and submit() relies
// on it. An unset value clears both.
void TaskComposerState::setDue(const QVariant& due) {
  due_ = isSet(due) ? QVariant(due.toDateTime().toLocalTime()) : QVariant();
  dueDay_.clear();
  emit dueChanged();
}

void TaskComposerState::setDueDay(const QString& day) {
  // Parsing and formatting again lets only real dates through: "2025-02-30" leaves the task
  // without a due day.
  const QDate date = QDate::fromString(day, Qt::ISODate);
  dueDay_ = date.isValid() ? date.toString(Qt::ISODate) : QString();
  due_ = QVariant();
  emit dueChanged();
}

QString TaskComposerState::dueText() const {
  if (!controller_ || (!isSet(due_) && dueDay_.isEmpty()))
    return QStringLiteral("اختر اليوم والوقت");
  return controller_->dueLabel(due_, dueDay_);
}

void TaskComposerState::begin(const QVariant& initialTitle, const QVariant& initialDue) {
  const bool prepared = initialTitle.isValid() && !initialTitle.isNull();
  text_ = prepared ? initialTitle.toString() : QString();
  edited_ = false;
  // A prepared name or a draft was written at another time, against which
  // its "tomorrow" would now be read wrongly: only what is typed here is
  // proposed.
  proposal_.start(text_);
  emit textChanged();
  // Also clears a due day left from earlier use of this object.
  setDue(initialDue);
  if (prepared || !controller_) return;
  QPointer<TaskComposerState> self(this);
  controller_->startLoadDraft([self](QString draft) {
    // Whatever the user typed meanwhile wins over the draft.
    if (!self || self->edited_ || !self->text_.isEmpty()) return;
    // Assigned directly and not through edit(), which would mark the draft as typed now and save
    // it again.
    self->text_ = draft;
    self->proposal_.start(draft);
    emit self->textChanged();
  });
}

// Unchanged text returns early, so a field that echoes its own value neither counts as typing nor
// saves the draft again.
void TaskComposerState::edit(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // Set even when the user erases everything, so a draft that loads late does not refill a field
  // emptied on purpose.
  edited_ = true;
  proposal_.read(text);
  emit textChanged();
  if (controller_) controller_->startSaveDraft(text, {});
}

void TaskComposerState::setSaving(bool saving) {
  if (saving_ == saving) return;
  saving_ = saving;
  emit savingChanged();
}

void TaskComposerState::submit() {
  if (saving_ || !controller_) return;
  setSaving(true);
  QPointer<TaskComposerState> self(this);
  // Held apart from self, because the draft must be cleared after a successful save even if the
  // composer has been closed by then.
  QPointer<HomeController> controller = controller_;
  const auto due = isSet(due_) ? std::optional<QDateTime>(due_.toDateTime()) : std::nullopt;
  auto finished = [self, controller](bool ok, QString message, QVariant id) {
    if (!ok) {
      // Nothing was written; the typed text stays, and so does the draft.
      if (!self) return;
      self->setSaving(false);
      emit self->failed(message);
      return;
    }
    if (!controller) return;
    // saved() waits for this answer, so that a composer opened in response does not race with the
    // clearing and load the text of a task already stored.
    controller->startSaveDraft(QString(), [self, id](bool, QString, QVariant) {
      // The task exists whether or not the draft could be cleared.
      if (self) emit self->saved(id.toString());
    });
  };
  // The day is passed as a date and not turned into a moment, so no time of day is invented for
  // it.
  if (!dueDay_.isEmpty()) {
    controller_->startAddTaskOnDay(text_, dueDay_, std::move(finished));
  } else {
    controller_->startAddTask(text_, due, std::move(finished));
  }
}

// ---- ReminderComposerState ----

ReminderComposerState::ReminderComposerState(QObject* parent) : QObject(parent) {
  proposal_.setProperty("needsTime", true);
  connect(this, &ReminderComposerState::controllerChanged, this,
          [this] { proposal_.setProperty("controller", QVariant::fromValue(controller_.data())); });
  // The day is ignored here: a reminder needs an exact moment, and save() refuses without one.
  connect(&proposal_, &PhraseProposal::accepted, this,
          [this](const QString& title, const QVariant& at, const QString&) {
            setText(title);
            setTime(at);
          });
}

// Unlike the task composer, this one keeps no draft; the text lives only in this object until
// save().
void ReminderComposerState::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  proposal_.read(text);
  emit textChanged();
}

void ReminderComposerState::setTime(const QVariant& time) {
  time_ = isSet(time) ? QVariant(time.toDateTime().toLocalTime()) : QVariant();
  emit timeChanged();
}

QString ReminderComposerState::timeText() const {
  if (!isSet(time_) || !controller_) return QStringLiteral("اختر وقت المنبّه");
  return controller_->dateLabel(time_, true);
}

// Title and time are chosen separately, each from the first source that has it: the value passed
// in, then the stored reminder, then the task. Opening a task due at 09:00 with no time given
// therefore proposes 09:00.
void ReminderComposerState::begin(const QVariant& initialTime, const QVariant& initialTitle,
                                  const QString& reminderId, const QString& taskId) {
  reminderId_ = reminderId;
  taskId_ = taskId;
  const QVariantMap reminder =
      controller_ && !reminderId.isEmpty() ? controller_->reminder(reminderId) : QVariantMap();
  const QVariantMap task =
      controller_ && !taskId.isEmpty() ? controller_->task(taskId) : QVariantMap();
  // A reminder opened by its own id can still belong to a task. With no reminder the map is empty,
  // its value is null, and only taskId decides.
  linked_ = !taskId.isEmpty() || !reminder.value(QStringLiteral("taskId")).isNull();

  QString title;
  if (initialTitle.isValid() && !initialTitle.isNull()) {
    title = initialTitle.toString();
  } else if (!reminder.isEmpty()) {
    title = reminder.value(QStringLiteral("title")).toString();
  } else if (task.value(QStringLiteral("found")).toBool()) {
    title = task.value(QStringLiteral("title")).toString();
  }
  text_ = title;
  // The title of a stored reminder or task was not typed now.
  proposal_.start(text_);
  emit textChanged();

  if (isSet(initialTime)) {
    setTime(initialTime);
  } else if (!reminder.isEmpty()) {
    setTime(reminder.value(QStringLiteral("fireAt")));
  } else {
    // A task without a due time, or no task at all, gives an invalid value here, and setTime()
    // then clears the time.
    setTime(task.value(QStringLiteral("dueAt")));
  }
  // Emitted last, so listeners see the title, time and link already in place.
  emit started();
}

void ReminderComposerState::setSaving(bool saving) {
  if (saving_ == saving) return;
  saving_ = saving;
  emit savingChanged();
}

void ReminderComposerState::save() {
  if (saving_ || !controller_) return;
  // Checked before saving_ is set, so a refusal leaves the form usable.
  if (!isSet(time_)) {
    emit failed(QStringLiteral("اختر وقت المنبّه."));
    return;
  }
  setSaving(true);
  QPointer<ReminderComposerState> self(this);
  controller_->startSaveReminder(reminderId_, taskId_, text_, time_.toDateTime(),
                                 [self](bool ok, QString message, QVariant) {
                                   if (!self) return;
                                   if (ok) {
                                     emit self->saved();
                                     return;
                                   }
                                   // Only a failure unlocks the form; after success it stays
                                   // locked, so the same reminder cannot be submitted twice.
                                   self->setSaving(false);
                                   emit self->failed(message);
                                 });
}

}  // namespace korvel::app::ui
