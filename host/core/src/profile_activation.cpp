#include "korvel/host/profile_activation.h"

#include <set>
#include <string>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"
#include "korvel/host/reminder_reports.h"

namespace korvel::host {

namespace {
using channel::Map;
using channel::Value;

constexpr std::size_t kMaxProfileIdBytes = 1024;
constexpr std::size_t kMaxTransferIds = 10000;
constexpr std::string_view kGuest = "guest";

// Account profile ids are the server address in URL-safe Base64 with padding,
// "|" and the user id.
bool validProfileId(std::string_view id) {
  if (id.empty() || id.size() > kMaxProfileIdBytes) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '=' || c == '|';
    if (!allowed) return false;
  }
  return true;
}

// Reminder ids compare without regard to letter case: the store keeps them in
// one case, and the application may send either.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::set<std::string> transferSet(const Map& request) {
  std::set<std::string> ids;
  const auto found = request.find("transferReminderIds");
  if (found == request.end()) return ids;
  const auto* list = found->second.as<channel::List>();
  if (list == nullptr || list->size() > kMaxTransferIds) {
    throw HostError("Invalid guest reminder transfer");
  }
  for (const Value& element : *list) {
    const auto* id = element.as<std::string>();
    if (id == nullptr || !isUuid(*id)) throw HostError("Invalid guest reminder identifier");
    ids.insert(upper(*id));
  }
  return ids;
}

std::string member(std::string_view group, std::string_view name) {
  std::string key(group);
  key += '\\';
  key += name;
  return key;
}
}  // namespace

void activateProfile(const Map& request, NativeStore& store, ReminderScheduler& scheduler) {
  const std::string profile = readText(request, "profileId", true);
  const std::int64_t epoch = readNumber(request, "activationEpoch", -1);
  if (!validProfileId(profile) || epoch < 0) throw HostError("Invalid profile activation");

  Map state = store.readRecord(record_keys::kState);
  const std::string oldProfile = readText(state, "profileId");
  const std::int64_t oldEpoch = readNumber(state, "activationEpoch", 0);
  if (!oldProfile.empty() && (epoch < oldEpoch || (profile != oldProfile && epoch == oldEpoch))) {
    throw HostError("Stale profile activation");
  }
  const std::set<std::string> transfer = transferSet(request);
  if (!transfer.empty() && (oldProfile != kGuest || profile == kGuest)) {
    throw HostError("Only selected guest reminders can transfer");
  }

  state["profileId"] = profile;
  state["activationEpoch"] = Value(epoch);
  store.writeRecord(record_keys::kState, state);

  // From here on a failure leaves State switched; the next activation
  // repeats the clean-up of whatever is left.
  const bool sameProfile = profile == oldProfile;
  const auto kept = [&](const std::string& owner, const std::string& reminderId) {
    return (owner == kGuest && transfer.contains(upper(reminderId))) ||
           (owner == profile && sameProfile);
  };
  const auto restamp = [&](Map& record) {
    record["profileId"] = profile;
    record["activationEpoch"] = Value(epoch);
  };

  for (const auto& name : store.listRecords(record_keys::kAlarms)) {
    const std::string key = member(record_keys::kAlarms, name);
    Map alarm = store.readRecord(key);
    if (kept(readText(alarm, "profileId"), name)) {
      restamp(alarm);
      store.writeRecord(key, alarm);
      continue;
    }
    try {
      scheduler.deleteTask(name);
    } catch (const std::exception&) {
      // The record goes anyway; a task left behind finds no record and ends.
    }
    store.deleteRecord(key);
  }

  // Receipts that go here go outside the receipt order: it is dropped before
  // the first of them, and the next receipt rebuilds it.
  bool orderDropped = false;
  for (const auto& name : store.listRecords(record_keys::kReceipts)) {
    const std::string key = member(record_keys::kReceipts, name);
    Map receipt = store.readRecord(key);
    if (kept(readText(receipt, "profileId"), readText(receipt, "reminder_id"))) {
      restamp(receipt);
      store.writeRecord(key, receipt);
    } else {
      if (!orderDropped) forgetReceiptOrder(store);
      orderDropped = true;
      store.deleteRecord(key);
    }
  }

  if (sameProfile) {
    Map pending = store.readRecord(record_keys::kPending);
    if (!pending.empty() && readText(pending, "profileId") == profile) {
      pending["activationEpoch"] = Value(epoch);
      store.writeRecord(record_keys::kPending, pending);
    }
  } else {
    store.deleteRecord(record_keys::kPending);
  }
}

}  // namespace korvel::host
