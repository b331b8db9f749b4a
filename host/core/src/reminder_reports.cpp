#include "korvel/host/reminder_reports.h"

#include <algorithm>
#include <map>
#include <utility>

#include "korvel/host/field_readers.h"
#include "korvel/host/host_error.h"

namespace korvel::host {

namespace {
using channel::List;
using channel::Map;
using channel::Value;

Value int64(std::int64_t number) { return Value(number); }

// Stored names may be the identifier in upper case.
bool sameIdentifier(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}
}  // namespace

ReminderReports::ReminderReports(NativeStore& store, HostSystem& system,
                                 std::function<void()> receiptRecorded)
    : store_(store), system_(system), receiptRecorded_(std::move(receiptRecorded)) {}

Map ReminderReports::addReceipt(const Map& source, std::string_view state, const Map* request,
                                std::string_view errorCode, std::string_view actualState) {
  // The counter is advanced and stored first, so that a sequence number is
  // never handed out twice even when writing the receipt fails.
  Map stateRecord = store_.readRecord(record_keys::kState);
  const std::int64_t sequence = readNumber(stateRecord, "receiptSequence", 0) + 1;
  stateRecord["receiptSequence"] = int64(sequence);
  store_.writeRecord(record_keys::kState, stateRecord);

  const std::int64_t now = system_.nowMs();
  Map receipt;
  const std::string receiptId = system_.newIdentifier();
  receipt["receiptId"] = receiptId;
  receipt["reminder_id"] = readText(source, "id");
  receipt["profileId"] = readText(source, "profileId");
  receipt["activationEpoch"] = int64(readNumber(source, "activationEpoch", 0));
  receipt["serverRevision"] = int64(readNumber(source, "serverRevision", 0));
  receipt["revision"] = int64(readNumber(source, "revision", 0));
  receipt["state"] = std::string(state);
  receipt["timestamp"] = isoUtc(now);
  receipt["createdAtMs"] = int64(now);
  receipt["sequence"] = int64(sequence);
  if (auto occurrence = readText(source, "occurrenceId"); !occurrence.empty()) {
    receipt["occurrence_id"] = std::move(occurrence);
  }
  if (request != nullptr) receipt["command_id"] = readText(*request, "commandId");
  if (!errorCode.empty()) receipt["error_code"] = std::string(errorCode);
  if (!actualState.empty()) receipt["actual_state"] = std::string(actualState);
  if (state == "snoozed" || actualState == "snoozed") {
    receipt["snoozed_until"] = isoUtc(readNumber(source, "atEpochMs", 0));
  }
  store_.writeRecord(receiptKey(receiptId), receipt);

  pruneReceipts(receiptId, sequence);

  if (receiptRecorded_) {
    try {
      receiptRecorded_();
    } catch (...) {
      // Telling the window is best effort; the receipt is stored either way.
    }
  }
  return receipt;
}

void ReminderReports::pruneReceipts(const std::string& writtenId, std::int64_t writtenSequence) {
  // Receipt names are fresh random identifiers and a stored receipt is never
  // rewritten, so the sequence read once under a name stays true; only names
  // another process added since the last listing are read.
  const auto names = store_.listRecords(record_keys::kReceipts);
  std::map<std::string, std::int64_t> current;
  for (const auto& name : names) {
    if (const auto known = knownSequences_.find(name); known != knownSequences_.end()) {
      current.emplace(name, known->second);
    } else if (sameIdentifier(name, writtenId)) {
      current.emplace(name, writtenSequence);
    } else {
      const Map receipt = store_.readRecord(std::string(record_keys::kReceipts) + '\\' + name);
      current.emplace(name, readNumber(receipt, "sequence", 0));
    }
  }
  knownSequences_ = std::move(current);
  if (knownSequences_.size() <= kMaxReceipts) return;
  std::vector<std::pair<std::int64_t, std::string>> bySequence;
  bySequence.reserve(knownSequences_.size());
  for (const auto& [name, sequence] : knownSequences_) bySequence.emplace_back(sequence, name);
  std::sort(bySequence.begin(), bySequence.end());
  const std::size_t excess = bySequence.size() - kMaxReceipts;
  for (std::size_t i = 0; i < excess; ++i) {
    store_.deleteRecord(std::string(record_keys::kReceipts) + '\\' + bySequence[i].second);
    knownSequences_.erase(bySequence[i].second);
  }
}

List ReminderReports::receipts() {
  const Map state = store_.readRecord(record_keys::kState);
  std::vector<std::pair<std::int64_t, Map>> kept;
  for (const auto& name : store_.listRecords(record_keys::kReceipts)) {
    Map receipt = store_.readRecord(std::string(record_keys::kReceipts) + '\\' + name);
    if (!matchesState(receipt, state)) continue;
    const std::int64_t sequence = readNumber(receipt, "sequence", 0);
    kept.emplace_back(sequence, std::move(receipt));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  List answer;
  answer.reserve(kept.size());
  for (auto& entry : kept) answer.emplace_back(std::move(entry.second));
  return answer;
}

void ReminderReports::acknowledgeReceipts(const Map& arguments) {
  const auto ids = arguments.find("ids");
  const List* list = ids == arguments.end() ? nullptr : ids->second.as<List>();
  if (list == nullptr || list->size() > kMaxReceipts) {
    throw HostError("Invalid receipt acknowledgment");
  }
  const Map state = store_.readRecord(record_keys::kState);
  for (const Value& element : *list) {
    const auto* id = element.as<std::string>();
    if (id == nullptr || !isUuid(*id)) throw HostError("Invalid receipt identifier");
    const std::string key = receiptKey(*id);
    if (matchesState(store_.readRecord(key), state)) store_.deleteRecord(key);
  }
}

List ReminderReports::snapshot() {
  const Map state = store_.readRecord(record_keys::kState);
  List answer;
  for (const auto& name : store_.listRecords(record_keys::kAlarms)) {
    const Map alarm = store_.readRecord(std::string(record_keys::kAlarms) + '\\' + name);
    if (!matchesState(alarm, state)) continue;
    const std::string status = readText(alarm, "status");
    Map summary;
    summary["id"] = readText(alarm, "id");
    summary["profileId"] = readText(alarm, "profileId");
    summary["activationEpoch"] = int64(readNumber(alarm, "activationEpoch", 0));
    summary["revision"] = int64(readNumber(alarm, "revision", 0));
    summary["serverRevision"] = int64(readNumber(alarm, "serverRevision", 0));
    summary["nativeStatus"] = status;
    summary["sourceAtEpochMs"] = int64(readNumber(alarm, "originalAtEpochMs", 0));
    summary["atEpochMs"] = int64(readNumber(alarm, "atEpochMs", 0));
    summary["title"] = readText(alarm, "title");
    summary["enabled"] = status == "scheduled" || status == "snoozed";
    if (auto taskId = readText(alarm, "taskId"); !taskId.empty()) {
      summary["taskId"] = std::move(taskId);
    }
    answer.emplace_back(std::move(summary));
  }
  return answer;
}

Map ReminderReports::takePendingAction() {
  Map pending = store_.readRecord(record_keys::kPending);
  const Map state = store_.readRecord(record_keys::kState);
  const bool current = matchesState(pending, state);
  store_.deleteRecord(record_keys::kPending);
  return current ? pending : Map{};
}

}  // namespace korvel::host
