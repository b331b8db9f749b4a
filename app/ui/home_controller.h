#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app_store.h"
#include "korvel/channel/event_channel.h"
#include "korvel/channel/qt_metatype.h"
#include "ui/screen_logic.h"

namespace korvel::app::ui {

// A list model whose rows carry a key each (a hash of the record's id), so
// that a new list reaches the views as row removals, moves and insertions
// followed by a change of every row's data: a view keeps its place, a flick
// goes on, and rows stay the same items.
class KeyedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

 protected:
  [[nodiscard]] static std::uint64_t keyOf(std::string_view id);
  // Replaces `rows` (kept beside the keys) with `next`; false when a reset
  // is the better way, and then nothing has changed yet.
  template <class Row>
  bool edit(std::vector<Row>& rows, std::vector<Row> next, std::vector<std::uint64_t> keys);
  std::vector<std::uint64_t> keys_;
};

// The visible task rows of the home screen. Rows are formatted when a view
// asks for them, so a long list costs only what is on screen.
class TaskListModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Owned by HomeController")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    TitleRole,
    CompletedRole,
    DateTextRole,
    OverdueRole,
    StepsTextRole,
    HasAlarmRole,
  };

  using KeyedListModel::KeyedListModel;
  [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }

  // `tasks` is the store's list and `rows` positions in it. A new filter or
  // query resets the model; a store change updates it row by row. Either
  // happens before any view can ask for a row of a replaced list.
  void reset(const std::vector<TaskItem>* tasks, std::vector<int> rows, QSet<QString> withAlarm,
             QDateTime now);
  // How the rows write their dates and counts; takes effect with the next
  // reset or update.
  void setStyle(const DisplayStyle& style) { style_ = style; }
  void update(const std::vector<TaskItem>* tasks, std::vector<int> rows, QSet<QString> withAlarm,
              QDateTime now);

 signals:
  void countChanged();

 private:
  const std::vector<TaskItem>* tasks_ = nullptr;
  std::vector<int> rows_;
  QSet<QString> withAlarm_;
  QDateTime now_;
  DisplayStyle style_;
};

// The reminder rows of the home screen, in fire-time order.
class ReminderListModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Owned by HomeController")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { IdRole = Qt::UserRole + 1, TitleRole, EnabledRole, DateTextRole, StateTextRole };

  using KeyedListModel::KeyedListModel;
  [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }

  struct Row {
    QString id, title, dateText, stateText;
    bool enabled = true;
  };
  // Row by row, like the task rows after a store change.
  void update(std::vector<Row> rows);

 signals:
  void countChanged();

 private:
  std::vector<Row> rows_;
};

// The home screen's state and the door through which every screen reaches
// the store and the host: the section, filter and query, the visible lists,
// the sync line, host events and pending actions, and store commands that
// QML starts and hears back from through a callback `done(ok, message,
// result)` (or, without a callback, the `failed` signal).
class HomeController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(korvel::app::AppStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(int section READ section WRITE setSection NOTIFY sectionChanged)
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(korvel::app::ui::TaskListModel* tasks READ tasks CONSTANT)
  Q_PROPERTY(korvel::app::ui::ReminderListModel* reminders READ reminders CONSTANT)
  Q_PROPERTY(int revision READ revision NOTIFY refreshed)
  Q_PROPERTY(int openCount READ openCount NOTIFY refreshed)
  // The pill beside the heading: the open tasks in the locale's digits.
  Q_PROPERTY(QString openCountText READ openCountText NOTIFY refreshed)
  Q_PROPERTY(bool hasAnyTask READ hasAnyTask NOTIFY refreshed)
  Q_PROPERTY(bool hasConflicts READ hasConflicts NOTIFY refreshed)
  Q_PROPERTY(QString syncLabel READ syncLabelText NOTIFY refreshed)
  Q_PROPERTY(QString syncIcon READ syncIconName NOTIFY refreshed)
  // Whether the profile shows Hijri dates (the date picker then offers its
  // Hijri month) and has a place for prayer times (the time picker then
  // offers them).
  Q_PROPERTY(bool hijriShown READ hijriShown NOTIFY refreshed)
  Q_PROPERTY(bool prayerShown READ prayerShown NOTIFY refreshed)

 public:
  explicit HomeController(QObject* parent = nullptr);
  ~HomeController() override;

  [[nodiscard]] AppStore* store() const { return store_; }
  void setStore(AppStore* store);
  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);
  [[nodiscard]] int section() const { return section_; }
  void setSection(int section);
  [[nodiscard]] QString filter() const { return filter_; }
  void setFilter(const QString& filter);
  [[nodiscard]] QString query() const { return query_; }
  void setQuery(const QString& query);
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] TaskListModel* tasks() { return &taskModel_; }
  [[nodiscard]] ReminderListModel* reminders() { return &reminderModel_; }
  [[nodiscard]] int revision() const { return revision_; }
  [[nodiscard]] int openCount() const { return openCount_; }
  [[nodiscard]] QString openCountText() const { return openCountLabel(openCount_, style_); }
  [[nodiscard]] bool hijriShown() const { return style_.hijri != HijriDisplay::Off; }
  [[nodiscard]] bool prayerShown() const;
  [[nodiscard]] const DisplayStyle& style() const { return style_; }
  [[nodiscard]] bool hasAnyTask() const;
  [[nodiscard]] bool hasConflicts() const;
  [[nodiscard]] QString syncLabelText() const;
  [[nodiscard]] QString syncIconName() const;

  // The clock the lists are judged by; tests fix it.
  void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
  [[nodiscard]] QDateTime now() const { return clock_(); }

  void classBegin() override {}
  void componentComplete() override;

  // ---- Host actions ----
  // One event or pending action of the host (see decideAction).
  Q_INVOKABLE void handleAction(const QVariantMap& map);
  // The dialog that an action opened has closed.
  Q_INVOKABLE void actionFinished();
  // Asks the host for its pending action and handles a non-empty answer.
  Q_INVOKABLE void requestPendingAction();
  // The application came back to the foreground.
  Q_INVOKABLE void resumed();

  // ---- Reading ----
  // One task as the details sheet shows it; "found" is false when the id is
  // not among the store's tasks.
  Q_INVOKABLE QVariantMap task(const QString& id) const;
  // One reminder as the reminder composer starts from it.
  Q_INVOKABLE QVariantMap reminder(const QString& id) const;
  Q_INVOKABLE QString dateLabel(const QVariant& dateTime, bool includeTime = true) const;
  // The label of a due time, else of a due day (without time), else "بدون موعد".
  Q_INVOKABLE QString dueLabel(const QVariant& dueAt, const QString& dueDay) const;
  Q_INVOKABLE QVariantMap pickerSetup(const QVariant& initial, bool futureOnly) const;
  Q_INVOKABLE bool needsConfirm(const QString& taskId, bool completed) const;
  // A number in the locale's digits, and a time of day as the time picker
  // shows it ("hour", "minute", "period", "twelveHour"; see ClockFace).
  Q_INVOKABLE QString number(int value) const { return localNumber(value, style_); }
  Q_INVOKABLE QVariantMap clockFace(int hour, int minute) const;

  // ---- The date picker ----
  // The chosen day's heading ("الأحد ١٥ مارس" and its Hijri date as chosen)
  // and a Gregorian month's ("مارس ٢٠٢٦"; `month` 0-11 as in JavaScript).
  Q_INVOKABLE QString dayTitle(const QVariant& day) const;
  Q_INVOKABLE QString monthTitle(int year, int month) const;
  // The Hijri day number of a day for the Gregorian grid's cells, empty
  // outside the Hijri calendar's table.
  Q_INVOKABLE QString hijriDayNumber(const QVariant& day) const;
  // The Hijri month of a day: {"valid", "year", "month"}.
  Q_INVOKABLE QVariantMap hijriMonthOf(const QVariant& day) const;
  // The Hijri month `by` months from year/month laid out for the grid:
  // {"valid", "year", "month", "title", "blanks", "days": [{"date",
  // "number", "gregorian"}]}; not valid outside the table.
  Q_INVOKABLE QVariantMap hijriMonthView(int year, int month, int by) const;
  // The day's prayer times at the profile's place in the app's time zone:
  // [{"name", "hour", "minute", "text"}], empty without a place.
  Q_INVOKABLE QVariantList prayerTimes(const QVariant& day) const;

  // ---- Commands ----
  Q_INVOKABLE void addTask(const QString& title, const QVariant& due, const QJSValue& done);
  Q_INVOKABLE void setCompleted(const QString& taskId, bool completed, const QJSValue& done);
  Q_INVOKABLE void updateTask(const QString& taskId, const QVariant& dueAt, const QString& dueDay,
                              const QString& notes, const QString& title, const QJSValue& done);
  Q_INVOKABLE void deleteTask(const QString& taskId, const QJSValue& done);
  // `stepId` empty: a new step. `completed` null: unchanged.
  Q_INVOKABLE void saveStep(const QString& taskId, const QString& stepId, const QString& title,
                            const QVariant& completed, const QJSValue& done);
  // Exchanges the positions of a step and its neighbour through two saves.
  Q_INVOKABLE void moveStep(const QString& taskId, const QString& stepId, bool up,
                            const QJSValue& done);
  Q_INVOKABLE void cancelReminder(const QString& reminderId, const QJSValue& done);
  // Asks the host for the alarm permissions, then adds (no `reminderId`) or
  // edits the reminder.
  Q_INVOKABLE void saveReminder(const QString& reminderId, const QString& taskId,
                                const QString& title, const QVariant& time, const QJSValue& done);
  Q_INVOKABLE void saveDraft(const QString& text);
  Q_INVOKABLE void loadDraft(const QJSValue& done);

  // The C++ side of the commands above, for the composer states.
  using Done = std::function<void(bool ok, QString message, QVariant result)>;
  void startAddTask(QString title, std::optional<QDateTime> due, Done done);
  // A new task due on a day without a time (`day` is "yyyy-MM-dd"): it is
  // created and then given the day, as an edit would. The task exists once
  // created; a failure of the second step only reaches `failed`.
  void startAddTaskOnDay(QString title, QString day, Done done);
  void startSaveReminder(QString reminderId, QString taskId, QString title, QDateTime time,
                         Done done);
  void startLoadDraft(std::function<void(QString)> done);
  void startSaveDraft(QString text, Done done);

 signals:
  void storeChanged();
  void messengerChanged();
  void sectionChanged();
  void filterChanged();
  void queryChanged();
  void busyChanged();
  void refreshed();
  // A host action asks for the task composer (with a prepared name, or
  // undefined) or for the details of a task.
  void composerRequested(const QVariant& initialTitle);
  void detailsRequested(const QString& taskId);
  // A command started without a callback failed.
  void failed(const QString& message);

 private:
  void rebuild();
  // A new filter or query resets the rows; a store change updates them.
  void refilter(bool reset = true);
  void listen();
  [[nodiscard]] const TaskItem* findTask(const QString& id) const;
  [[nodiscard]] const ReminderItem* findReminder(const QString& id) const;
  [[nodiscard]] QVariantMap reminderRow(const ReminderItem& reminder) const;
  void run(QCoro::Task<void> work, Done done);
  QCoro::Task<void> refreshAlarms();
  Done callback(const QJSValue& done);
  void refuse(const Done& done, const QString& message);

  static QCoro::Task<void> finish(QCoro::Task<void> work, Done done);
  static QCoro::Task<void> finishAdd(QCoro::Task<TaskItem> work, Done done);
  QCoro::Task<void> addTaskOnDayNow(QString title, std::string day, Done done);
  static QCoro::Task<void> loadDraftNow(QPointer<AppStore> store,
                                        std::function<void(QString)> done);
  QCoro::Task<void> moveStepNow(QString taskId, StepMove move, Done done);
  QCoro::Task<void> saveReminderNow(QString reminderId, QString taskId, QString title,
                                    QDateTime time, Done done);
  QCoro::Task<void> pendingActionNow();

  QPointer<AppStore> store_;
  channel::BinaryMessenger* messenger_ = nullptr;
  std::unique_ptr<PlatformBridge> bridge_;
  std::unique_ptr<channel::EventSubscription> subscription_;
  bool completed_ = false;
  bool leftForeground_ = false;
  int section_ = 0;
  QString filter_ = QStringLiteral("all");
  QString query_;
  bool busy_ = false;
  // Receipts come in bursts (a start registers every reminder, each with its
  // receipt): one refresh of the alarm states runs at a time, and receipts
  // that arrive meanwhile ask for one more after it.
  enum class AlarmRefresh { Idle, Running, Again };
  AlarmRefresh alarmRefresh_ = AlarmRefresh::Idle;
  int revision_ = 0;
  int openCount_ = 0;
  bool hasAnyTask_ = false;
  TaskIndex index_;
  DisplayStyle style_;
  QSet<QString> withAlarm_;
  TaskListModel taskModel_;
  ReminderListModel reminderModel_;
  std::function<QDateTime()> clock_ = [] { return QDateTime::currentDateTime(); };
};

}  // namespace korvel::app::ui
