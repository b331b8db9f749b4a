#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "data/api_client.h"
#include "data/local_database.h"
#include "json.h"
#include "models.h"
#include "platform/audio_recorder.h"
#include "platform/platform_bridge.h"
#include "platform/secure_store.h"
#include "store_error.h"
#include "store_timer.h"
#include "time_preferences.h"

namespace korvel::app {

// What the store is given besides its database: the host, the secure store,
// time, timers and the audio input. Tests replace the clock, the timers and
// the recorder.
struct StoreServices {
  PlatformBridge& platform;
  SecureStore& secureStore;
  std::function<Instant()> now = nowUtc;
  std::shared_ptr<TimerFactory> timers = std::make_shared<QtTimerFactory>();
  // Switches background sync on or off where the platform schedules it;
  // none does nothing (Windows, tests).
  std::function<QCoro::Task<void>(bool enabled)> configureBackground = nullptr;
  // Time limits of the store's server client.
  ApiTimeouts apiTimeouts = {};
  // The voice dialog's recorder, one per dialog.
  std::function<std::unique_ptr<AudioRecorder>()> recorders = createAudioRecorder;
};

// The single state object behind every screen: the lists of the active
// profile, the account and its server client, the host's capabilities and
// alarm states, and every operation that changes them. Lives on the UI
// thread; operations are coroutines that wait for the database, the server
// and the host without blocking it. Listeners learn of every change through
// `changed`.
class AppStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The root screen creates the store")

  Q_PROPERTY(QString activeProfile READ activeProfileText NOTIFY changed)
  Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
  Q_PROPERTY(bool needsSignIn READ needsSignIn NOTIFY changed)
  Q_PROPERTY(int pendingCount READ pendingCount NOTIFY changed)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString syncLabel READ syncLabel NOTIFY changed)
  Q_PROPERTY(bool canUseCloudVoice READ canUseCloudVoice NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kSyncInterval{25000};
  static constexpr std::chrono::milliseconds kChangeDelay{600};
  // One cycle sends at most this many accepted commands and reads at most
  // this many change-feed pages; the rest waits for the next cycle.
  static constexpr int kCommandsPerCycle = 200;
  static constexpr int kFeedPagesPerCycle = 100;
  static constexpr const char* kOffline =
      "تعذر الاتصال. ستُرسل التغييرات المحفوظة تلقائيًا عند عودة الاتصال.";

  AppStore(LocalDatabase& database, StoreServices services, QObject* parent = nullptr);
  ~AppStore() override;

  // ---- State ----
  [[nodiscard]] LocalDatabase& database() const { return database_; }
  [[nodiscard]] const std::vector<TaskItem>& tasks() const { return snapshot_.tasks; }
  [[nodiscard]] const std::vector<ReminderItem>& reminders() const { return snapshot_.reminders; }
  [[nodiscard]] const std::vector<ReminderItem>& deletedReminders() const {
    return snapshot_.deletedReminders;
  }
  [[nodiscard]] const std::vector<SyncConflict>& conflictList() const {
    return snapshot_.conflicts;
  }
  // What the store was given; screens take their timers and recorder from it.
  [[nodiscard]] const StoreServices& services() const { return services_; }
  [[nodiscard]] const Json& inbox() const { return inbox_; }
  [[nodiscard]] const Json& capabilities() const { return capabilities_; }
  [[nodiscard]] const Json& entitlement() const { return entitlement_; }
  [[nodiscard]] const Json& connections() const { return connections_; }
  [[nodiscard]] const std::string& activeProfile() const { return activeProfile_; }
  [[nodiscard]] const std::string& serverUrl() const { return serverUrl_; }
  [[nodiscard]] const std::string& deviceId() const { return deviceId_; }
  [[nodiscard]] const std::optional<Account>& user() const { return user_; }
  [[nodiscard]] ApiClient* client() const { return client_.get(); }
  [[nodiscard]] bool syncing() const { return syncing_; }
  [[nodiscard]] bool needsSignIn() const { return needsSignIn_; }
  [[nodiscard]] int pendingCount() const { return static_cast<int>(snapshot_.pending.size()); }
  [[nodiscard]] std::int64_t activationEpoch() const { return activationEpoch_; }
  [[nodiscard]] const std::optional<std::string>& lastError() const { return lastError_; }
  [[nodiscard]] bool disposed() const { return disposed_; }
  [[nodiscard]] bool background() const { return background_; }
  [[nodiscard]] const std::map<std::string, std::string>& alarmStates() const {
    return alarmStates_;
  }

  // ---- Life cycle ----
  // Loads the active profile; in the foreground also raises the activation
  // epoch, tells the host and starts the timers. Fails when a step fails.
  QCoro::Task<void> initialize(bool background = false);
  // Reloads the lists of the active profile and pushes them to the host.
  QCoro::Task<void> refresh();
  // The time-zone identifier written into new records and commands.
  [[nodiscard]] std::string timeZone() const;
  // Stops the timers, closes the server client and stops announcing changes.
  // Operations still running end at their next check; `idle` tells when the
  // last one has ended, and only then may the store and its database go.
  void dispose();
  // Store operations that have started and not yet ended.
  [[nodiscard]] int runningOperations() const { return running_; }

  // ---- Sync ----
  // One exchange with the server for the active account profile: device
  // registration, the outbox, the change feed, a reload, the receipt upload
  // and (in the foreground) entitlement and connections. Never raises: a
  // failure ends in `lastError`; work that is no longer current stops
  // quietly. Returns at once without a usable client or while a cycle runs.
  QCoro::Task<void> sync();
  // The one line the screens show about syncing.
  [[nodiscard]] QString syncLabel() const;

  // ---- Tasks ----
  // `due` is a local date-time.
  QCoro::Task<TaskItem> addTask(std::string title, std::optional<QDateTime> due = std::nullopt);
  QCoro::Task<void> updateTask(TaskItem task, std::optional<QDateTime> dueAt,
                               std::optional<std::string> dueDate, std::string notes,
                               std::string title);
  QCoro::Task<void> setCompleted(TaskItem task, bool completed);
  QCoro::Task<void> deleteTask(TaskItem task);
  QCoro::Task<void> saveStep(TaskItem task, std::string title, std::optional<TaskStep> step,
                             std::optional<bool> completed = std::nullopt,
                             std::optional<std::int64_t> position = std::nullopt);
  QCoro::Task<void> saveDraft(std::string text);
  QCoro::Task<std::string> loadDraft();
  // The active profile's time preferences, read with its lists; defaults
  // until something is stored.
  [[nodiscard]] const TimePreferences& timePreferences() const { return timePreferences_; }
  // Stores them for the active profile (locally only) and reloads.
  QCoro::Task<void> setTimePreferences(TimePreferences preferences);

  // ---- Reminders ----
  // `fireAt` is a local date-time.
  QCoro::Task<ReminderItem> addReminder(std::string title, QDateTime fireAt,
                                        std::optional<std::string> taskId = std::nullopt);
  QCoro::Task<void> editReminder(ReminderItem reminder, std::string title, QDateTime fireAt);
  QCoro::Task<void> cancelReminder(ReminderItem reminder);
  // Reads the host's own view of its reminders into `alarmStates`.
  QCoro::Task<void> refreshAlarmStates();

  // ---- Inbox and conflicts ----
  // Reads the host's notification candidates; any failure gives an empty list.
  QCoro::Task<void> refreshInbox();
  // Deletes one candidate on the host, then reads the inbox again.
  QCoro::Task<void> removeCandidate(std::string id);
  // Settles a refused command: the server's copy replaces the local one, or
  // the local change is offered again on top of it.
  QCoro::Task<void> resolveConflict(SyncConflict conflict, bool takeServerCopy);

  // ---- Account and session ----
  // Signs in (or registers) on the server at `serverAddress`, switches to the
  // account's profile, carrying the guest data along when `importGuest` is
  // set and the guest profile is active, and returns after that profile's
  // first sync cycle. Fails with the first error; a failure after the switch
  // began gives the host the previous profile back.
  QCoro::Task<void> connect(bool createAccount, std::string email, bool importGuest,
                            std::string displayName, std::string password,
                            std::string serverAddress);
  // Back to the guest profile on this device; the account's data stays on
  // disk for a later sign-in. Then asks the server to revoke the session's
  // token, without waiting for the answer (see _revokeToken).
  QCoro::Task<void> signOut();
  // Replaces the account's password and keeps this device signed in with the
  // server's replacement token. Refusals carry the text the user reads.
  QCoro::Task<void> changePassword(std::string currentPassword, std::string newPassword);
  // Revokes one outside-assistant connection and re-reads the list; nothing
  // without a client.
  QCoro::Task<void> revokeIntegration(std::string connectionId);
  // Re-reads what the host supports (an unavailable host supports nothing)
  // and pushes the reminders to it again.
  QCoro::Task<void> refreshCapabilities();
  // Cloud voice is offered: a usable session and an entitlement that is
  // enabled, configured and not used up.
  [[nodiscard]] bool canUseCloudVoice() const;

  // The profile id of `userId` on the server at `serverUrl` (a validated
  // address): the same user on the same server always finds the same data.
  [[nodiscard]] static std::string accountProfileId(const std::string& serverUrl,
                                                    const std::string& userId);
  // ---- Voice ----
  // Sends typed or dictated text to the server's interpretation service and
  // returns its answer (read it with readVoiceDraft). Refused without cloud
  // voice for the account.
  QCoro::Task<Json> interpretVoice(std::string text);
  // The same for a recording started at the local time `startedAt`, read
  // through the file's open descriptor; a file above kMaxRecordingBytes is
  // refused before anything is sent. The file is left in place.
  QCoro::Task<Json> interpretRecording(std::shared_ptr<const RecordingFile> recording,
                                       QDateTime startedAt);

  // Profile-switch flag kept by the account operations; edits queued while it
  // is set are refused.
  void setSwitchingProfile(bool switching) { switchingProfile_ = switching; }
  [[nodiscard]] bool switchingProfile() const { return switchingProfile_; }

  // QML-facing forms of the state above.
  [[nodiscard]] QString activeProfileText() const { return QString::fromStdString(activeProfile_); }
  [[nodiscard]] QString lastErrorText() const {
    return lastError_ ? QString::fromStdString(*lastError_) : QString();
  }
  [[nodiscard]] bool signedIn() const { return user_.has_value(); }

 signals:
  // Every change of the state above.
  void changed();
  // The last running operation of a disposed store has ended.
  void idle();

 private:
  class StepGate;

  // Held by every operation while it runs, so that the owner frees the store
  // only once no operation is suspended inside it.
  class Activity {
   public:
    explicit Activity(AppStore& store) : store_(store) { ++store_.running_; }
    ~Activity() {
      if (--store_.running_ == 0 && store_.disposed_) emit store_.idle();
    }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

   private:
    AppStore& store_;
  };
  [[nodiscard]] Activity _hold() { return Activity(*this); }

  // The sync cycle's steps and its current-test: the store still holds the
  // very client the cycle took, and the profile and epoch are current.
  QCoro::Task<bool> _cycleIsCurrent(std::shared_ptr<ApiClient> client, std::string profile,
                                    std::int64_t epoch);
  // Its part that needs no database: the store's own client, profile and
  // epoch. The outbox's and the feed's database jobs check the stored ones.
  [[nodiscard]] bool _cycleStillOwns(const std::shared_ptr<ApiClient>& client,
                                     const std::string& profile, std::int64_t epoch) const;
  QCoro::Task<void> _syncSteps(std::shared_ptr<ApiClient> client, std::string profile,
                               std::int64_t epoch);
  // How a cycle's outbox step ended: `current` false when the cycle stopped
  // being current; `cursor`, the stored feed cursor, when the last database
  // step found nothing more to send and read it in the same transaction.
  struct OutboxEnd {
    bool current = false;
    std::optional<std::int64_t> cursor;
  };
  QCoro::Task<OutboxEnd> _sendOutbox(std::shared_ptr<ApiClient> client, std::string profile,
                                     std::int64_t epoch);
  QCoro::Task<bool> _pullFeed(std::shared_ptr<ApiClient> client, std::string profile,
                              std::int64_t epoch, std::optional<std::int64_t> storedCursor);
  QCoro::Task<void> _uploadReceipts(std::shared_ptr<ApiClient> client, std::string profile,
                                    std::int64_t epoch);

  // Account moves: the guest data as import entries for `profile`, and the
  // undoing of a switch that failed half-way.
  QCoro::Task<void> _importGuest(std::string profile, std::string timeZone, MetaEntries settings,
                                 Json snapshot);
  QCoro::Task<void> _restoreProfile(std::string previous);
  // Asks the server at `server` to revoke `token`: one request on a client
  // of its own, which nothing waits for and which is never repeated. A
  // failure is dropped; a token left behind expires on the server once
  // unused. `dispose` cuts a request still running short.
  void _revokeToken(const QString& server, const QString& token);
  // Resumes once every edit queued so far has ended.
  QCoro::Task<void> _queueDrained();

  QCoro::Task<bool> _isCurrent(std::string profile, std::int64_t epoch);
  // Background sync on exactly while an account is signed in and usable.
  QCoro::Task<void> _configureBackground();
  QCoro::Task<void> _changed();
  QCoro::Task<void> _updateNative();
  void _notify();
  void _restartChangeTimer();

  // The server command envelope of one change; `entityId` and `revision`
  // together when the command targets a stored entity.
  [[nodiscard]] static Json _command(const std::string& operation, Json args,
                                     std::optional<std::string> entityId = std::nullopt,
                                     std::int64_t revision = 0);
  // Runs `action` once every edit queued before it has finished, unless the
  // profile changed, a profile switch is under way or the store is disposed.
  QCoro::Task<void> _serialize(std::function<QCoro::Task<void>()> action);

  // Bodies of the queued edits, run by `_serialize` when their turn comes.
  QCoro::Task<void> _updateTaskNow(TaskItem task, std::optional<QDateTime> dueAt,
                                   std::optional<std::string> dueDate, std::string notes,
                                   std::string title);
  QCoro::Task<void> _setCompletedNow(TaskItem task, bool completed);
  QCoro::Task<void> _deleteTaskNow(TaskItem task);
  QCoro::Task<void> _saveStepNow(TaskItem task, std::string title, std::optional<TaskStep> step,
                                 std::optional<bool> completed,
                                 std::optional<std::int64_t> position);
  QCoro::Task<void> _editReminderNow(ReminderItem reminder, std::string title, QDateTime fireAt);
  QCoro::Task<void> _cancelReminderNow(ReminderItem reminder);

  QCoro::Task<TaskItem> _currentTask(std::string id);
  QCoro::Task<ReminderItem> _currentReminder(std::string id);
  // The task's enabled reminders as stored now, disabled, for completion and
  // deletion.
  QCoro::Task<std::vector<BatchEntry>> _disabledRemindersOf(std::string taskId);

  LocalDatabase& database_;
  StoreServices services_;

  ProfileSnapshot snapshot_;
  TimePreferences timePreferences_;
  // The widget list of `snapshot_`, made at the first pass after a reload
  // replaced it and sent again with every pass until the next one does.
  std::optional<channel::Bytes> widgetTasks_;
  Json inbox_ = Json::array();
  Json connections_ = Json::array();
  Json capabilities_ = Json::object();
  Json entitlement_ = Json::object();
  std::string activeProfile_ = "guest";
  std::string serverUrl_ = kDefaultServerUrl;
  std::string deviceId_;
  std::optional<Account> user_;
  bool syncing_ = false;
  bool needsSignIn_ = false;
  std::int64_t activationEpoch_ = 0;
  std::optional<std::string> lastError_;
  // Shared with a running sync cycle, which keeps using the client it took
  // until it notices that the store holds another one.
  std::shared_ptr<ApiClient> client_;
  // The clients of revocations still running, each held by its request.
  std::vector<std::weak_ptr<ApiClient>> revocations_;
  std::unique_ptr<StoreTimer> syncTimer_;
  std::unique_ptr<StoreTimer> changeTimer_;
  bool disposed_ = false;
  bool switchingProfile_ = false;
  bool background_ = false;
  std::shared_ptr<StepGate> queue_;
  std::map<std::string, std::string> alarmStates_;
  int running_ = 0;
};

}  // namespace korvel::app
