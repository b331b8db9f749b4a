#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "ui/home_controller.h"
#include "ui/phrase_proposal.h"

namespace korvel::app::ui {

// The task composer's rules: the name, the due time or day, the per-profile
// draft (offered only when no prepared name was given and nothing has been
// typed yet, replaced by every edit, cleared only by a save), the date phrase
// proposed from the name and one save at a time.
class TaskComposerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      korvel::app::ui::HomeController* controller MEMBER controller_ NOTIFY controllerChanged)
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(QVariant due READ due WRITE setDue NOTIFY dueChanged)
  // A due day ("yyyy-MM-dd") without a time, from an accepted phrase that
  // named only a day; setting either one clears the other.
  Q_PROPERTY(QString dueDay READ dueDay WRITE setDueDay NOTIFY dueChanged)
  Q_PROPERTY(QString dueText READ dueText NOTIFY dueChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
  Q_PROPERTY(korvel::app::ui::PhraseProposal* proposal READ proposal CONSTANT)

 public:
  explicit TaskComposerState(QObject* parent = nullptr);

  [[nodiscard]] QString text() const { return text_; }
  [[nodiscard]] QVariant due() const { return due_; }
  void setDue(const QVariant& due);
  [[nodiscard]] QString dueDay() const { return dueDay_; }
  void setDueDay(const QString& day);
  [[nodiscard]] PhraseProposal* proposal() { return &proposal_; }
  [[nodiscard]] QString dueText() const;
  [[nodiscard]] bool saving() const { return saving_; }

  // Fills the name with `initialTitle` (a text) and the due time with
  // `initialDue`; without a prepared name the saved draft is read.
  Q_INVOKABLE void begin(const QVariant& initialTitle, const QVariant& initialDue);
  // The user changed the name: it becomes the profile's draft.
  Q_INVOKABLE void edit(const QString& text);
  // Saves the task unless a save is running.
  Q_INVOKABLE void submit();

 signals:
  void controllerChanged();
  void textChanged();
  void dueChanged();
  void savingChanged();
  void saved(const QString& taskId);
  void failed(const QString& message);

 private:
  void setSaving(bool saving);

  QPointer<HomeController> controller_;
  QString text_;
  QVariant due_;
  QString dueDay_;
  bool saving_ = false;
  bool edited_ = false;
  PhraseProposal proposal_;
};

// The reminder composer's rules: starting values from the caller, the
// reminder or the task; the note and the date phrase proposed from it; a save
// that needs a time, asks the host for the alarm permissions and then adds or
// edits.
class ReminderComposerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      korvel::app::ui::HomeController* controller MEMBER controller_ NOTIFY controllerChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QVariant time READ time WRITE setTime NOTIFY timeChanged)
  Q_PROPERTY(QString timeText READ timeText NOTIFY timeChanged)
  Q_PROPERTY(bool editing READ editing NOTIFY started)
  Q_PROPERTY(bool linked READ linked NOTIFY started)
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
  Q_PROPERTY(korvel::app::ui::PhraseProposal* proposal READ proposal CONSTANT)

 public:
  explicit ReminderComposerState(QObject* parent = nullptr);

  [[nodiscard]] PhraseProposal* proposal() { return &proposal_; }
  [[nodiscard]] QString text() const { return text_; }
  void setText(const QString& text);
  [[nodiscard]] QVariant time() const { return time_; }
  void setTime(const QVariant& time);
  [[nodiscard]] QString timeText() const;
  [[nodiscard]] bool editing() const { return !reminderId_.isEmpty(); }
  [[nodiscard]] bool linked() const { return linked_; }
  [[nodiscard]] bool saving() const { return saving_; }

  // Every argument may be undefined or empty.
  Q_INVOKABLE void begin(const QVariant& initialTime, const QVariant& initialTitle,
                         const QString& reminderId, const QString& taskId);
  Q_INVOKABLE void save();

 signals:
  void controllerChanged();
  void textChanged();
  void timeChanged();
  void started();
  void savingChanged();
  void saved();
  void failed(const QString& message);

 private:
  void setSaving(bool saving);

  QPointer<HomeController> controller_;
  QString reminderId_;
  QString taskId_;
  QString text_;
  QVariant time_;
  bool linked_ = false;
  bool saving_ = false;
  PhraseProposal proposal_;
};

}  // namespace korvel::app::ui
