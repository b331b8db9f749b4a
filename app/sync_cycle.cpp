// The sync cycle of the application store and the upload of the host's
// reminder receipts.
#include <QStringList>
#include <set>

#include "app_store.h"

namespace korvel::app {

namespace {

// A refusal of one command that the user settles later; anything else ends
// the cycle and leaves the command first in line.
bool isRefusal(int status) {
  return status == 400 || status == 403 || status == 404 || status == 409 || status == 422;
}

std::string entityKey(const PendingCommand& command) {
  return command.entityType + ":" + command.entityId;
}

// Built outside coroutine bodies (GCC 12 mishandles braced lists there).
Json deviceRegistration(const std::string& deviceId) {
  Json body = Json::object();
  body["id"] = deviceId;
#ifdef Q_OS_WIN
  body["name"] = "كمبيوتر Windows";
  body["platform"] = "windows";
#else
  body["name"] = "كمبيوتر Linux";
  body["platform"] = "linux";
#endif
  body["capabilities"] = Json::array();
  return body;
}

// The value under the first of `keys` that the receipt has (null counts as
// absent), or null.
const Json& firstOf(const Json& receipt, std::initializer_list<std::string_view> keys) {
  static const Json absent;
  for (const std::string_view key : keys) {
    const Json& value = field(receipt, key);
    if (!value.is_null()) return value;
  }
  return absent;
}

std::optional<std::string> textOf(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The host's delivery state in the server's words.
std::string serverState(const std::string& state) {
  if (state == "scheduled") return "scheduled_local";
  if (state == "permission_required") return "needs_permission";
  if (state == "missed") return "failed";
  return state;
}

bool isUploaded(const std::string& state) {
  static const std::set<std::string> uploaded = {"scheduled_local", "cancelled", "needs_permission",
                                                 "failed",          "fired",     "dismissed",
                                                 "snoozed"};
  return uploaded.contains(state);
}

// The body of one receipt upload, keys in the server's order; none when the
// receipt's state is not one the server records.
std::optional<Json> receiptBody(const Json& receipt, const std::string& reminderId,
                                const std::string& deviceId, std::int64_t revision, Instant now) {
  const std::string rawState = textOf(firstOf(receipt, {"state", "status"})).value_or("");
  const std::string state = serverState(rawState);
  if (!isUploaded(state)) return std::nullopt;

  Json body = Json::object();
  body["reminder_id"] = reminderId;
  body["device_id"] = deviceId;
  body["revision"] = revision;
  body["state"] = state;
  const Json& timestamp = field(receipt, "timestamp");
  body["timestamp"] = timestamp.is_null() ? Json(formatTime(now)) : timestamp;
  if (const Json& occurrence = field(receipt, "occurrence_id"); !occurrence.is_null()) {
    body["occurrence_id"] = occurrence;
  }
  if (const Json& error = field(receipt, "error_code"); !error.is_null()) {
    body["error_code"] = error;
  } else if (rawState == "missed") {
    body["error_code"] = "missed_alarm";
  }
  if (const auto command = textOf(firstOf(receipt, {"command_id", "commandId"}))) {
    body["command_id"] = *command;
  }
  std::optional<std::string> actual = textOf(firstOf(receipt, {"actual_state", "actualState"}));
  if (actual) {
    if (*actual == "scheduled" || *actual == "missed") actual = serverState(*actual);
    body["actual_state"] = *actual;
  }
  if (state == "snoozed" || actual == "snoozed") {
    if (const Json& until = field(receipt, "snoozed_until"); !until.is_null()) {
      body["snoozed_until"] = until;
    } else if (const Json& ms = firstOf(receipt, {"snoozed_until_epoch_ms", "snoozedUntilEpochMs"});
               ms.is_number()) {
      body["snoozed_until"] = formatTime(Instant(std::chrono::milliseconds(asInt(ms))));
    }
  }
  return body;
}

}  // namespace

QCoro::Task<bool> AppStore::_cycleIsCurrent(std::shared_ptr<ApiClient> client, std::string profile,
                                            std::int64_t epoch) {
  if (client_ != client) co_return false;
  const bool current = co_await _isCurrent(profile, epoch);
  co_return current&& client_ == client;
}

bool AppStore::_cycleStillOwns(const std::shared_ptr<ApiClient>& client, const std::string& profile,
                               std::int64_t epoch) const {
  return client_ == client && !disposed_ && activeProfile_ == profile && activationEpoch_ == epoch;
}

QCoro::Task<void> AppStore::sync() {
  const Activity running = _hold();
  const std::shared_ptr<ApiClient> client = client_;
  if (!client || needsSignIn_ || syncing_ || switchingProfile_ || disposed_) co_return;
  const std::string profile = activeProfile_;
  const std::int64_t epoch = activationEpoch_;
  if (!co_await _cycleIsCurrent(client, profile, epoch)) co_return;
  if (syncing_) co_return;  // another cycle began while this one checked
  syncing_ = true;
  _notify();

  std::optional<std::string> failure;
  bool unauthorized = false;
  try {
    co_await _syncSteps(client, profile, epoch);
  } catch (const ApiException& error) {
    failure = error.message().toStdString();
    unauthorized = error.status() == 401;
  } catch (const std::exception&) {
    failure = kOffline;
  }
  if (failure && co_await _cycleIsCurrent(client, profile, epoch)) {
    lastError_ = failure;
    needsSignIn_ = unauthorized;
  }
  syncing_ = false;
  _notify();
}

QCoro::Task<void> AppStore::_syncSteps(std::shared_ptr<ApiClient> client, std::string profile,
                                       std::int64_t epoch) {
  co_await client->post(QStringLiteral("/v1/devices/register"), deviceRegistration(deviceId_));
  // The outbox's and the feed's steps check the stored profile and epoch in
  // their database jobs; these parts of the cycle check the store's own.
  if (!_cycleStillOwns(client, profile, epoch)) co_return;
  const OutboxEnd outbox = co_await _sendOutbox(client, profile, epoch);
  if (!outbox.current) co_return;
  if (!co_await _pullFeed(client, profile, epoch, outbox.cursor)) co_return;
  lastError_.reset();
  needsSignIn_ = false;

  co_await refresh();
  co_await _uploadReceipts(client, profile, epoch);
  if (background_) co_return;

  if (!co_await _cycleIsCurrent(client, profile, epoch)) co_return;
  try {
    Json entitlement = co_await client->get(QStringLiteral("/v1/me/ai-entitlement"));
    if (!co_await _cycleIsCurrent(client, profile, epoch)) co_return;
    const Json integrations = co_await client->get(QStringLiteral("/v1/integrations"));
    if (!co_await _cycleIsCurrent(client, profile, epoch)) co_return;
    Json connections = Json::array();
    if (const Json& list = field(integrations, "connections"); list.is_array()) {
      for (const Json& entry : list) connections.push_back(asJson(entry));
    }
    entitlement_ = std::move(entitlement);
    connections_ = std::move(connections);
    _notify();
  } catch (const ApiException&) {
    // The account's extras keep their last known values.
  }
}

// Sends the outbox in order. Commands of an entity with a refused command
// stay behind it.
//
// Each command costs one request and one job on the database thread: the
// job checks that the cycle is current, writes the previous command's
// outcome and reads the next command. The job that finds nothing more to
// send also reads the feed cursor, which saves the feed its first job.
QCoro::Task<AppStore::OutboxEnd> AppStore::_sendOutbox(std::shared_ptr<ApiClient> client,
                                                       std::string profile, std::int64_t epoch) {
  std::set<std::string> blocked;
  std::optional<CommandOutcome> outcome;
  for (int sent = 0;;) {
    const OutboxStep step = co_await database_.outboxStep(profile, epoch, blocked, outcome);
    if (!step.current || !_cycleStillOwns(client, profile, epoch)) co_return OutboxEnd{};
    if (!step.next) co_return OutboxEnd{true, step.cursor};
    if (sent >= kCommandsPerCycle) co_return OutboxEnd{true, std::nullopt};
    const PendingCommand& command = *step.next;

    outcome.emplace();
    outcome->command = command;
    try {
      outcome->acknowledgement =
          co_await client->sendCommand(QString::fromStdString(command.id),
                                       QString::fromStdString(command.entityId), command.body);
      ++sent;
    } catch (const ApiException& error) {
      if (!_cycleStillOwns(client, profile, epoch)) co_return OutboxEnd{};
      if (!isRefusal(error.status())) throw;
      outcome->refusal = error.message().toStdString();
      outcome->current = error.current();
      blocked.insert(entityKey(command));
    }
    if (!_cycleStillOwns(client, profile, epoch)) co_return OutboxEnd{};
  }
}

// Reads the change feed page by page from the stored cursor (`storedCursor`, when
// the outbox's last step read it); false when the cycle stopped being
// current. Each page costs one request and one job on the database thread
// that checks, applies and reads the cursor.
QCoro::Task<bool> AppStore::_pullFeed(std::shared_ptr<ApiClient> client, std::string profile,
                                      std::int64_t epoch,
                                      std::optional<std::int64_t> storedCursor) {
  FeedStep step{true, storedCursor.value_or(0)};
  if (!storedCursor) step = co_await database_.feedStep(profile, epoch, std::nullopt, 0);
  bool more = true;
  for (int pages = 0; more && pages < kFeedPagesPerCycle; ++pages) {
    if (!step.current || !_cycleStillOwns(client, profile, epoch)) co_return false;
    const std::int64_t cursor = step.cursor;
    const Json page =
        co_await client->get(QStringLiteral("/v1/sync?cursor=") + QString::number(cursor));
    if (!_cycleStillOwns(client, profile, epoch)) co_return false;
    const std::int64_t nextCursor = asInt(field(page, "next_cursor"), cursor);
    step = co_await database_.feedStep(profile, epoch, field(page, "changes"), nextCursor);
    const Json& hasMore = field(page, "has_more");
    more = hasMore.is_boolean() && hasMore.get<bool>();
  }
  co_return step.current&& _cycleStillOwns(client, profile, epoch);
}

QCoro::Task<void> AppStore::_uploadReceipts(std::shared_ptr<ApiClient> client, std::string profile,
                                            std::int64_t epoch) {
  if (!co_await _isCurrent(profile, epoch)) co_return;
  const Json receipts = co_await services_.platform.reminderReceipts();
  QStringList done;
  for (const Json& receipt : receipts) {
    if (!co_await _isCurrent(profile, epoch)) co_return;
    if (const Json& owner = field(receipt, "profileId"); !owner.is_null() && owner != profile) {
      continue;
    }
    const auto reminderId = textOf(firstOf(receipt, {"reminder_id", "reminderId", "id"}));
    if (!reminderId) continue;
    const ReminderItem* reminder = nullptr;
    for (const auto* list : {&reminders(), &deletedReminders()}) {
      for (const ReminderItem& candidate : *list) {
        if (reminder == nullptr && candidate.id == *reminderId) reminder = &candidate;
      }
    }
    if (reminder == nullptr || reminder->revision == 0) continue;
    const std::int64_t knownRevision = reminder->revision;
    const auto receiptId = textOf(firstOf(receipt, {"receiptId", "receipt_id"}));
    const std::int64_t revision = asInt(field(receipt, "serverRevision"));
    if (revision < knownRevision) {
      // About an outdated version: the host may forget it.
      if (receiptId) done.push_back(QString::fromStdString(*receiptId));
      continue;
    }
    if (revision > knownRevision) continue;  // the store has not caught up yet
    const auto body = receiptBody(receipt, *reminderId, deviceId_, revision, services_.now());
    if (!body) continue;
    bool stale = false;
    try {
      co_await client->post(QStringLiteral("/v1/device-receipts"), *body);
    } catch (const ApiException& error) {
      if (error.status() != 409) throw;
      stale = true;  // the server moved on; the receipt stays with the host
    }
    if (!co_await _isCurrent(profile, epoch)) co_return;
    if (!stale && receiptId) done.push_back(QString::fromStdString(*receiptId));
  }
  if (!done.isEmpty() && co_await _isCurrent(profile, epoch)) {
    co_await services_.platform.acknowledgeReceipts(done);
  }
}

QString AppStore::syncLabel() const {
  if (!user_) return QStringLiteral("محفوظ على هذا الجهاز");
  if (needsSignIn_) return QStringLiteral("أعد تسجيل الدخول للمزامنة");
  if (!snapshot_.conflicts.empty()) return QStringLiteral("تغييرات تحتاج مراجعتك");
  if (syncing_) return QStringLiteral("جاري المزامنة…");
  if (lastError_) return QStringLiteral("محفوظ محليًا • بانتظار الاتصال");
  if (pendingCount() < 1) return QStringLiteral("المزامنة التلقائية مفعّلة");
  return QStringLiteral("بانتظار المزامنة");
}

}  // namespace korvel::app
