// The account and session moves of the application store: signing in or
// registering and switching to the account's profile (with the guest data
// when asked), signing out, the password change, outside-assistant
// connections and the host's capabilities.
#include <QByteArray>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app_store.h"

namespace korvel::app {

namespace {

// The limits are spelled out in the text, so it has to change together with kPasswordMin and
// kPasswordMax.
const char* const kPasswordRange = "اختر كلمة مرور من 12 إلى 256 حرفًا.";
const char* const kSamePassword = "اختر كلمة مرور مختلفة عن الحالية.";
const char* const kSignInFirst = "أعد تسجيل الدخول قبل تغيير كلمة المرور.";
// Used when the outcome is unknown: the server may have taken the new password although its
// answer, or the saving of the new session, was lost. Hence the advice to try the new password
// first and then the previous one.
const char* const kPasswordUnconfirmed =
    "تعذر تأكيد تغيير كلمة المرور أو حفظ جلسة الدخول. أعد تسجيل الدخول بالكلمة الجديدة، وإن لم "
    "تُقبل فاستخدم السابقة.";
// Faults whose own texts are not written for the user.
const char* const kUnreadableSignIn = "لم يُفهم رد الخادم على تسجيل الدخول.";
const char* const kSessionNotSaved = "تعذر حفظ جلسة الدخول على هذا الجهاز.";
const char* const kSessionNotRemoved = "تعذر حذف جلسة الدخول من هذا الجهاز.";

// Both bounds are inclusive: changePassword refuses lengths 11 and 257 and takes 12 and 256.
constexpr std::size_t kPasswordMin = 12;
constexpr std::size_t kPasswordMax = 256;

// For faults in the store's situation, such as a lost session or an unreachable server. Input the
// user can correct is thrown as InvalidArgument instead.
StoreError badState(const char* message) { return StoreError(StoreError::Kind::BadState, message); }

// The secure store key that holds a profile's access token. AppStore::initialize builds the same
// "session:" key by hand, so a change here without one there would make every stored session
// unfindable at the next start.
QString sessionKey(const std::string& profile) {
  return QString::fromStdString("session:" + profile);
}

// A "deleted" value that is not a boolean counts as not deleted, so such a record is still
// imported.
bool isDeleted(const Json& payload) {
  const Json& deleted = field(payload, "deleted");
  return deleted.is_boolean() && deleted.get<bool>();
}

// Bodies and records, built outside coroutine bodies (GCC 12 mishandles
// braced lists of string literals inside them).
Json signInBody(bool createAccount, const std::string& email, const std::string& password,
                const std::string& displayName, const std::string& timeZone) {
  Json body = Json::object();
  // Blanks around the address are dropped, while the password goes out exactly as typed, since
  // blanks can be part of it.
  body["email"] = QString::fromStdString(email).trimmed().toStdString();
  body["password"] = password;
  // Signing in sends just the address and the password; the name and the time zone are needed to
  // create an account.
  if (createAccount) {
    body["display_name"] = QString::fromStdString(displayName).trimmed().toStdString();
    body["time_zone"] = timeZone;
  }
  return body;
}

Json passwordBody(const std::string& currentPassword, const std::string& newPassword) {
  Json body = Json::object();
  body["current_password"] = currentPassword;
  body["new_password"] = newPassword;
  return body;
}

// The four settings that initialize reads back at the next start. They are built as one list so
// that connect can hand them over in a single call, alone or along with the guest import. The
// epoch is stored as decimal text.
MetaEntries accountSettings(const std::string& profile, const Account& user,
                            const std::string& serverUrl, std::int64_t epoch) {
  return {{"account:" + profile, user.toJson().dump()},
          {"server_url", serverUrl},
          {"active_profile", profile},
          {"activation_epoch", std::to_string(epoch)}};
}

// Signing out moves just the active profile and the epoch. The account record and the server
// address are not touched by these entries.
MetaEntries activation(const std::string& profile, std::int64_t epoch) {
  return {{"active_profile", profile}, {"activation_epoch", std::to_string(epoch)}};
}

// A missing time becomes an explicit null, so the key is present in the command either way.
Json timeOrNull(const std::optional<Instant>& time) {
  return time ? Json(formatTime(*time)) : Json(nullptr);
}

template <typename T>
Json valueOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

using CommandBuilder = std::function<Json(const std::string& operation, Json args,
                                          std::optional<std::string> entityId)>;

// A guest task with the commands that create it on the server: the task,
// each step in step order, then its completion.
ImportEntry importedTask(const Json& payload, const std::string& timeZone,
                         const CommandBuilder& command) {
  // Parsed for building the commands; the record that gets stored is made from the raw payload
  // further down.
  const TaskItem task = TaskItem::fromJson(payload);
  ImportEntry entry;
  entry.type = "task";
  Json args = Json::object();
  args["id"] = task.id;
  args["title"] = task.title;
  args["notes"] = task.notes;
  args["due_at"] = timeOrNull(task.dueAt);
  args["due_date"] = valueOrNull(task.dueDate);
  // The account's zone as passed in by connect, not the one the guest task was stored with.
  args["time_zone"] = timeZone;
  // No entity id is given, because a create command carries the new id in its arguments. The
  // commands after it name the task as their target.
  entry.commands.push_back(command("create_task", std::move(args), std::nullopt));

  std::vector<TaskStep> steps = task.subtasks;
  // Stable, so steps sharing a position keep their stored order: A at 2, B at 0 and C at 0 come
  // out as B, C, A.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TaskStep& a, const TaskStep& b) { return a.position < b.position; });
  for (const TaskStep& step : steps) {
    Json stepArgs = Json::object();
    stepArgs["subtask_id"] = step.id;
    stepArgs["title"] = step.title;
    stepArgs["position"] = step.position;
    stepArgs["completed"] = step.completed;
    entry.commands.push_back(command("upsert_subtask", std::move(stepArgs), task.id));
  }
  // Completion comes last, after the steps have been sent with their own completed flags. The
  // confirmation is set because a completed guest task may still have open steps. A completed task
  // with three steps gives five commands: one create, three steps, one completion.
  if (task.completed) {
    Json completeArgs = Json::object();
    completeArgs["confirm_open_subtasks"] = true;
    entry.commands.push_back(command("complete_task", std::move(completeArgs), task.id));
  }
  // The stored record keeps the guest payload as it was except for the revision, which starts
  // again at 0. That matches the base revision 0 that connect's command builder puts into the
  // follow-up commands.
  entry.payload = payload;
  entry.payload["revision"] = 0;
  return entry;
}

// A guest reminder as the account takes it over: the host's copy may have
// moved its time (a snooze) or already rung, and a reminder that has rung
// or whose time has passed arrives disabled instead of ringing again.
ImportEntry importedReminder(const Json& payload, const Json& snapshot, const std::string& timeZone,
                             Instant now, const CommandBuilder& command) {
  const ReminderItem reminder = ReminderItem::fromJson(payload);
  const Json* entry = nullptr;
  // A snapshot that is not an array is treated as one without entries, and the reminder is then
  // taken over from the stored record alone.
  if (snapshot.is_array()) {
    for (const Json& candidate : snapshot) {
      // Both the id and the guest profile have to match, so an entry the host holds for another
      // profile is not mistaken for this one. The first match wins.
      if (field(candidate, "id") == reminder.id && field(candidate, "profileId") == "guest") {
        entry = &candidate;
        break;
      }
    }
  }
  // Stands in when the host has no entry. It is a named object because the reference below must
  // stay valid for the rest of the function.
  const Json empty = Json::object();
  const Json& native = entry != nullptr ? *entry : empty;

  // The host's time wins over the stored one. A reminder stored for 08:00 and snoozed on the host
  // to 08:10 is imported with 08:10, in the command as well as in the record.
  Instant fireAt = reminder.fireAt;
  if (const Json& atMs = field(native, "atEpochMs"); atMs.is_number()) {
    fireAt = Instant(std::chrono::milliseconds(asInt(atMs)));
  }
  // The host statuses that mean the reminder is over. Any other status, or one that is not text,
  // leaves the decision to the time and the enabled flag.
  static const std::set<std::string> finished = {"fired", "dismissed", "cancelled", "expired"};
  const Json& status = field(native, "nativeStatus");
  const bool ended = status.is_string() && finished.contains(status.get<std::string>());
  // All three conditions must hold, and the time must be strictly later than now. At 09:00 a
  // reminder for 08:30 arrives disabled even if the host reported no status, and so does one for
  // exactly 09:00.
  const bool enabled = reminder.enabled && fireAt > now && !ended;

  ImportEntry imported;
  imported.type = "reminder";
  Json args = Json::object();
  args["id"] = reminder.id;
  args["title"] = reminder.title;
  args["task_id"] = valueOrNull(reminder.taskId);
  args["fire_at"] = formatTime(fireAt);
  args["time_zone"] = timeZone;
  args["device_id"] = valueOrNull(reminder.deviceId);
  args["enabled"] = enabled;
  imported.commands.push_back(command("create_reminder", std::move(args), std::nullopt));
  imported.payload = payload;
  imported.payload["revision"] = 0;
  // Two counters live in the record: the server revision restarts at 0, while the local revision
  // moves on by one, for example from 4 to 5.
  imported.payload["_local_revision"] = reminder.localRevision + 1;
  // The same time and flag as in the command, so the local record and what the server is told
  // agree.
  imported.payload["fire_at"] = formatTime(fireAt);
  imported.payload["enabled"] = enabled;
  return imported;
}

// Turns the guest's records into import entries, leaving deleted ones out. Tasks are listed before
// reminders because a reminder's command may name one of those tasks in its "task_id".
std::vector<ImportEntry> guestImportEntries(const std::vector<Json>& tasks,
                                            const std::vector<Json>& reminders,
                                            const Json& snapshot, const std::string& timeZone,
                                            Instant now, const CommandBuilder& command) {
  std::vector<ImportEntry> entries;
  for (const Json& payload : tasks) {
    if (!isDeleted(payload)) entries.push_back(importedTask(payload, timeZone, command));
  }
  for (const Json& payload : reminders) {
    if (!isDeleted(payload)) {
      entries.push_back(importedReminder(payload, snapshot, timeZone, now, command));
    }
  }
  return entries;
}

// The ids of the guest reminders the host is to hand over to the account. Deleted records and ids
// that are not text are left out. An empty result also lets connect skip asking for the host's
// snapshot.
QStringList transferIds(const std::vector<Json>& reminders) {
  QStringList ids;
  for (const Json& payload : reminders) {
    const Json& id = field(payload, "id");
    // The type check comes before the conversion, because reading a Json value that is not text as
    // a string throws.
    if (!isDeleted(payload) && id.is_string()) ids.push_back(QString::fromStdString(id));
  }
  return ids;
}

// The sign-out request for the token `client` carries, then the client's
// end. Holds nothing of the store, which may be gone before the answer.
QCoro::Task<void> sendSignOut(std::shared_ptr<ApiClient> client) {
  // The coroutine holds its own shared pointer, which keeps the client alive until the close
  // below. The store remembers it just by a weak pointer.
  try {
    co_await client->post(QStringLiteral("/v1/auth/sign-out"));
  } catch (const std::exception&) {
    // Best effort: unreachable, refused, or cut short by dispose.
  }
  client->close();
}

// An answer without an array under "connections" gives an empty array, so the caller has a list to
// store either way.
Json connectionList(const Json& answer) {
  Json connections = Json::array();
  if (const Json& list = field(answer, "connections"); list.is_array()) {
    for (const Json& entry : list) connections.push_back(asJson(entry));
  }
  return connections;
}

}  // namespace

// Joins server and user, so the same user id on two servers gives two profiles. The base64url
// alphabet has no "|", which makes the first "|" the separator: server text "ab" and user "7" give
// "YWI=|7". For the same reason the result cannot equal "guest".
std::string AppStore::accountProfileId(const std::string& serverUrl, const std::string& userId) {
  const QByteArray encoded =
      QByteArray::fromStdString(serverUrl).toBase64(QByteArray::Base64UrlEncoding);
  return encoded.toStdString() + "|" + userId;
}

// Works in two phases. The sign-in request runs first and leaves the store's profile and session
// untouched, so a refused password changes nothing. Then the switch goes outside in: secure store,
// host, database, and last the members in memory. Until activeProfile_ changes, a failure is
// answered by _restoreProfile.
QCoro::Task<void> AppStore::connect(bool createAccount, std::string email, bool importGuest,
                                    std::string displayName, std::string password,
                                    std::string serverAddress) {
  const Activity running = _hold();
  // The validated form is used from here on, for the requests, the profile id and the stored
  // server address. The profile id depends on this exact text.
  const std::string server =
      ApiClient::validateBaseUrl(QString::fromStdString(serverAddress)).toStdString();

  // A client of its own without a token, closed whatever the answer.
  Json answer;
  {
    ApiClient anonymous(QString::fromStdString(server), std::nullopt, services_.apiTimeouts);
    // The failure is kept instead of thrown at once, so that the client is closed on both paths.
    std::exception_ptr failure;
    try {
      answer = co_await anonymous.post(
          createAccount ? QStringLiteral("/v1/auth/register") : QStringLiteral("/v1/auth/login"),
          signInBody(createAccount, email, password, displayName, timeZone()));
    } catch (const TransportError&) {
      // An unreachable server gets the store's own text. Other failures, such as a refusal by the
      // server, pass through unchanged.
      failure = std::make_exception_ptr(badState(kServerUnreachable));
    } catch (...) {
      failure = std::current_exception();
    }
    anonymous.close();
    if (failure) std::rethrow_exception(failure);
  }
  Account account;
  try {
    account = Account::fromJson(field(answer, "user"));
  } catch (const DataError&) {
    throw badState(kUnreadableSignIn);
  }
  const Json& tokenValue = field(answer, "access_token");
  // An empty token is treated like a missing one; otherwise it would be saved as a session that
  // cannot work.
  if (!tokenValue.is_string() || tokenValue.get<std::string>().empty()) {
    throw badState(kUnreadableSignIn);
  }
  const QString token = QString::fromStdString(tokenValue.get<std::string>());
  const std::string profile = accountProfileId(server, account.id);

  // Lets the edits already queued finish on the old profile before it changes. The active profile
  // is read after this wait, since other work can run during it.
  co_await _queueDrained();
  const std::string previous = activeProfile_;
  // Guest data is carried over just when the guest profile is the active one. On a switch from
  // another account the request for it has no effect.
  const bool carryGuest = importGuest && previous == "guest";
  // From here on new tasks, new reminders and queued edits are refused. The raised epoch makes
  // passes already under way fail their _isCurrent check.
  switchingProfile_ = true;
  activationEpoch_ += 1;
  const std::int64_t epoch = activationEpoch_;

  // C++ does not allow co_await inside a catch handler, so the failure is carried out of the block
  // and the rollback runs after it.
  std::exception_ptr failure;
  try {
    try {
      co_await services_.secureStore.write(sessionKey(profile), token);
    } catch (const SecureStoreError&) {
      // Nothing on this device will use the token again.
      _revokeToken(QString::fromStdString(server), token);
      throw badState(kSessionNotSaved);
    }
    std::vector<Json> guestTasks;
    std::vector<Json> guestReminders;
    if (carryGuest) {
      guestTasks = co_await database_.entities("guest", "task");
      guestReminders = co_await database_.entities("guest", "reminder");
    }
    const QStringList transfer = transferIds(guestReminders);
    Json snapshot = Json::array();
    // Asked for before the host is told to switch, because importedReminder looks for entries
    // under the guest profile.
    if (!transfer.isEmpty()) snapshot = co_await services_.platform.reminderSnapshot();
    co_await services_.platform.activateProfile(QString::fromStdString(profile), epoch, transfer);

    MetaEntries settings = accountSettings(profile, account, server, epoch);
    if (carryGuest) {
      // Base revision 0, because the server has no earlier revision of these records.
      const CommandBuilder command = [](const std::string& operation, Json args,
                                        std::optional<std::string> entityId) {
        return _command(operation, std::move(args), std::move(entityId), 0);
      };
      // Records, commands and settings go to the database in one call. Without guest data the
      // settings are written by themselves.
      co_await database_.importGuest(profile,
                                     guestImportEntries(guestTasks, guestReminders, snapshot,
                                                        account.timeZone, services_.now(), command),
                                     std::move(settings));
    } else {
      co_await database_.setManyMeta(std::move(settings));
    }

    // The members change once the host and the database have accepted the new profile. Before this
    // point the old client and lists are still in place and the switch can be undone.
    if (client_) client_->close();
    client_ =
        std::make_shared<ApiClient>(QString::fromStdString(server), token, services_.apiTimeouts);
    serverUrl_ = server;
    activeProfile_ = profile;
    user_ = account;
    needsSignIn_ = false;
    lastError_.reset();
    // These three describe the previous account. Left in place, its voice allowance, connections
    // and alarm states would show under the new one.
    entitlement_ = Json::object();
    connections_ = Json::array();
    alarmStates_.clear();
    // A failure here comes after activeProfile_ was set. When the profile really changed, the new
    // one stays active and the caller still receives the error.
    co_await refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Equal profiles mean the switch did not get as far as the members, so the host is given the
    // old profile back. The flag stays up until that is done, which keeps edits out in the
    // meantime.
    if (activeProfile_ == previous) co_await _restoreProfile(previous);
    switchingProfile_ = false;
    std::rethrow_exception(failure);
  }
  switchingProfile_ = false;
  co_await _configureBackground();
  _notify();
  // Awaited, so connect ends after the first sync of the account and not merely after the switch.
  co_await sync();
}

// Gives the host the previous profile back under a new epoch, so that
// whatever the failed switch started counts as stale. Best effort: the
// switch's own failure is what the caller hears about.
QCoro::Task<void> AppStore::_restoreProfile(std::string previous) {
  // For example, the failed switch raised the epoch from 7 to 8 and this makes it 9, so work
  // started under 8 no longer matches.
  activationEpoch_ += 1;
  const std::int64_t epoch = activationEpoch_;
  try {
    co_await services_.platform.activateProfile(QString::fromStdString(previous), epoch);
  } catch (const std::exception&) {
    // The next foreground start activates the stored profile again.
  }
  try {
    // _isCurrent also asks the database about the epoch, so the stored number has to follow the
    // one in memory.
    co_await database_.setMeta("activation_epoch", std::to_string(epoch));
  } catch (const std::exception&) {
    // Left as it was: the stored epoch is lower, so stale work stays stale.
  }
}

void AppStore::_revokeToken(const QString& server, const QString& token) {
  // A disposed store has nobody left to cut the request short.
  if (disposed_) return;
  // The weak entry lets dispose close a request still running without keeping finished clients
  // alive. Entries that have ended are dropped first, so the list does not grow with each
  // sign-out. The task is not awaited: the caller does not wait for the server.
  auto client = std::make_shared<ApiClient>(server, token, services_.apiTimeouts);
  std::erase_if(revocations_,
                [](const std::weak_ptr<ApiClient>& ended) { return ended.expired(); });
  revocations_.push_back(client);
  sendSignOut(std::move(client));
}

// Clears the session from the secure store, the host, the database and memory in that order, then
// has the token revoked. A failure before the profile changes leaves the same account active but
// without a client.
QCoro::Task<void> AppStore::signOut() {
  const Activity running = _hold();
  co_await _queueDrained();
  const std::string previous = activeProfile_;
  // The session's token, revoked on the server once this device is done
  // with it, whether the sign-out here succeeds or leaves the account
  // asking for a new sign-in.
  std::optional<QString> token;
  QString server;
  // Copied now because client_ is gone by the time the token is revoked. Without a client the
  // token stays empty and no request is sent.
  if (client_) {
    token = client_->accessToken();
    server = client_->baseUrl();
  }
  switchingProfile_ = true;
  activationEpoch_ += 1;
  const std::int64_t epoch = activationEpoch_;

  std::exception_ptr failure;
  try {
    try {
      // Removed before anything switches: if this fails, the host and the database have not been
      // told of the sign-out yet.
      co_await services_.secureStore.remove(sessionKey(previous));
    } catch (const SecureStoreError&) {
      throw badState(kSessionNotRemoved);
    }
    co_await services_.platform.activateProfile(QStringLiteral("guest"), epoch);
    co_await database_.setManyMeta(activation("guest", epoch));
    if (client_) client_->close();
    client_.reset();
    activeProfile_ = "guest";
    user_.reset();
    entitlement_ = Json::object();
    connections_ = Json::array();
    needsSignIn_ = false;
    lastError_.reset();
    alarmStates_.clear();
    co_await refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // False when the failure came from the reload after the switch. The guest profile is then
    // already active and stays so.
    if (activeProfile_ == previous) {
      // Half signed out: the session may be gone, so the account asks for a
      // new sign-in rather than syncing with what is left.
      if (client_) client_->close();
      client_.reset();
      needsSignIn_ = true;
      co_await _restoreProfile(previous);
      _notify();
    }
    switchingProfile_ = false;
    if (token) _revokeToken(server, *token);
    std::rethrow_exception(failure);
  }
  switchingProfile_ = false;
  // user_ is empty by now, so this tells the background setup that there is no account to sync.
  co_await _configureBackground();
  _notify();
  if (token) _revokeToken(server, *token);
}

// Treats three outcomes differently. Refused input and 4xx answers leave the session as it was. A
// confirmed change swaps in a client with the new token. Anything else is uncertain, so the client
// is dropped and the account asks for a new sign-in.
QCoro::Task<void> AppStore::changePassword(std::string currentPassword, std::string newPassword) {
  const Activity running = _hold();
  const std::size_t length = utf16Length(newPassword);
  if (length < kPasswordMin || length > kPasswordMax) {
    throw StoreError(StoreError::Kind::InvalidArgument, kPasswordRange);
  }
  if (newPassword == currentPassword) {
    throw StoreError(StoreError::Kind::InvalidArgument, kSamePassword);
  }
  if (!client_ || needsSignIn_) throw badState(kSignInFirst);

  // Remembered so that a profile switch during the request can be noticed. The local shared
  // pointer keeps the client alive even if client_ is replaced meanwhile.
  const std::string profile = activeProfile_;
  const std::int64_t epoch = activationEpoch_;
  const std::shared_ptr<ApiClient> client = client_;
  std::exception_ptr failure;
  try {
    const Json answer = co_await client->post(QStringLiteral("/v1/auth/change-password"),
                                              passwordBody(currentPassword, newPassword));
    // After a switch the answer belongs to a session that is no longer active, and its token must
    // not be stored over the current one.
    if (!co_await _isCurrent(profile, epoch)) throw badState(kPasswordUnconfirmed);
    const Json& token = field(answer, "access_token");
    if (!token.is_string() || token.get<std::string>().empty()) {
      throw badState(kPasswordUnconfirmed);
    }
    const QString replacement = QString::fromStdString(token.get<std::string>());
    // Saved before the client is swapped. If saving fails, the error path ends the session, so the
    // store does not run on a token that the next start could not find.
    co_await services_.secureStore.write(sessionKey(profile), replacement);
    const std::shared_ptr<ApiClient> old =
        std::exchange(client_, std::make_shared<ApiClient>(QString::fromStdString(serverUrl_),
                                                           replacement, services_.apiTimeouts));
    if (old) old->close();
    needsSignIn_ = false;
    lastError_.reset();
    connections_ = Json::array();
    entitlement_ = Json::object();
    _notify();
  } catch (const ApiException& error) {
    // A 403, for example, is a clear refusal and reaches the caller as it is, with the session
    // intact. After a 500 the password may or may not have changed, so that goes the uncertain
    // way.
    if (error.status() >= 400 && error.status() <= 499) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Another profile may have become active during the request; its client must not be closed for
    // this failure.
    if (activeProfile_ == profile) {
      if (client_) client_->close();
      client_.reset();
      needsSignIn_ = true;
      entitlement_ = Json::object();
      _notify();
    }
    throw badState(kPasswordUnconfirmed);
  }
  co_await _configureBackground();
  // Started without waiting, so the caller gets its result before the sync is done.
  sync();
}

QCoro::Task<void> AppStore::revokeIntegration(std::string connectionId) {
  const Activity running = _hold();
  const std::shared_ptr<ApiClient> client = client_;
  if (!client) co_return;
  // Percent-encoding keeps the id a single path segment: a "/" in it becomes "%2F". The encoded
  // form is plain ASCII, so the Latin-1 conversion loses nothing.
  const QString id =
      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(connectionId)));
  // If this request throws, the list is not read again and connections_ stays as it was.
  co_await client->post(QStringLiteral("/v1/integrations/") + id + QStringLiteral("/revoke"));
  const Json answer = co_await client->get(QStringLiteral("/v1/integrations"));
  // The list belongs to the account that asked.
  if (client_ != client) co_return;
  connections_ = connectionList(answer);
  _notify();
}

// Replaces the host's capabilities as a whole. A failed call or an answer that is not an object
// leaves an empty object, on which lookups such as the one in timeZone() fall back. The host is
// then updated again from the current lists.
QCoro::Task<void> AppStore::refreshCapabilities() {
  const Activity running = _hold();
  Json capabilities = Json::object();
  try {
    capabilities = co_await services_.platform.capabilities();
  } catch (const std::exception&) {
    capabilities = Json::object();
  }
  if (!capabilities.is_object()) capabilities = Json::object();
  capabilities_ = std::move(capabilities);
  co_await _updateNative();
  _notify();
}

// Needs a working session, both flags set as real booleans and something left to spend: a
// remainder of 1 is enough, 0 is not. Switching accounts empties entitlement_, so the answer is
// false until a new entitlement is stored.
bool AppStore::canUseCloudVoice() const {
  if (!client_ || needsSignIn_) return false;
  const Json& voice = field(entitlement_, "voice_enabled");
  const Json& configured = field(entitlement_, "configured");
  return voice.is_boolean() && voice.get<bool>() && configured.is_boolean() &&
         configured.get<bool>() && asInt(field(entitlement_, "remaining_microusd")) > 0;
}

}  // namespace korvel::app
