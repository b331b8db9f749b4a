#include "korvel/host/reminder_reports.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
                                 std::function<void()> receiptRecorded, std::size_t maxReceipts)
    : store_(store),
      system_(system),
      receiptRecorded_(std::move(receiptRecorded)),
      maxReceipts_(maxReceipts) {}

Map ReminderReports::addReceipt(const Map& source, std::string_view state, const Map* request,
                                std::string_view errorCode, std::string_view actualState) {
  // The counter is advanced and stored first, so that a sequence number is
  // never handed out twice even when writing the receipt fails.
  Map stateRecord = store_.readRecord(record_keys::kState);
  const std::int64_t previous = readNumber(stateRecord, "receiptSequence", 0);
  const std::int64_t sequence = previous + 1;
  auto order = readOrder(previous);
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

  pruneReceipts(receiptId, sequence, order);

  if (receiptRecorded_) {
    try {
      receiptRecorded_();
    } catch (...) {
      // Telling the window is best effort; the receipt is stored either way.
    }
  }
  return receipt;
}

// Which receipt is the oldest is kept beside the receipts, so that pruning
// never has to list or read them: one "ReceiptOrder\<sequence>" record per
// stored receipt naming it, and the head record "ReceiptOrder" with the
// number stored, the lowest sequence that may still be stored, and the
// receipt sequence it is up to date with ("through"). The head is written
// last by every change, so a process that ends half way leaves a head that
// no longer matches the State record's counter (or is marked -1), and the
// next receipt rebuilds the order from the receipts themselves.
namespace {
constexpr std::string_view kOrder = "ReceiptOrder";

std::string orderKey(std::int64_t sequence) {
  return std::string(kOrder) + '\\' + std::to_string(sequence);
}

std::string storedReceiptKey(std::string_view name) {
  return std::string(record_keys::kReceipts) + '\\' + std::string(name);
}
}  // namespace

void forgetReceiptOrder(NativeStore& store) { store.deleteRecord(kOrder); }

std::optional<ReminderReports::Order> ReminderReports::readOrder(std::int64_t sequence) {
  const Map head = store_.readRecord(kOrder);
  // Without a head (a new store, or one written before the order existed)
  // the next receipt starts it from a listing.
  if (head.empty()) return std::nullopt;
  Order order;
  try {
    order.through = readNumber(head, "through", -1);
    order.count = readNumber(head, "count", -1);
    order.oldest = readNumber(head, "oldest", -1);
  } catch (const HostError&) {
    return std::nullopt;
  }
  if (order.through != sequence || order.count < 0 || order.oldest < 1) return std::nullopt;
  return order;
}

void ReminderReports::writeOrder(const Order& order) {
  store_.writeRecord(kOrder, Map{{"through", int64(order.through)},
                                 {"count", int64(order.count)},
                                 {"oldest", int64(order.oldest)}});
}

void ReminderReports::pruneReceipts(const std::string& writtenId, std::int64_t writtenSequence,
                                    std::optional<Order> order) {
  if (!order) {
    pruneByListing(writtenId, writtenSequence);
    return;
  }
  store_.writeRecord(orderKey(writtenSequence), Map{{"id", writtenId}});
  ++order->count;
  // Sequences of acknowledged receipts (and of receipts that failed to be
  // written) are gaps, each passed over once.
  const auto limit = static_cast<std::int64_t>(maxReceipts_);
  while (order->count > limit && order->oldest < writtenSequence) {
    const std::string key = orderKey(order->oldest);
    const Map entry = store_.readRecord(key);
    if (!entry.empty()) {
      store_.deleteRecord(storedReceiptKey(readText(entry, "id", true)));
      store_.deleteRecord(key);
      --order->count;
    }
    ++order->oldest;
  }
  if (order->count > limit) {
    // The order does not match the receipts after all.
    pruneByListing(writtenId, writtenSequence);
    return;
  }
  order->through = writtenSequence;
  writeOrder(*order);
}

void ReminderReports::pruneByListing(const std::string& writtenId, std::int64_t writtenSequence) {
  forgetReceiptOrder(store_);
  std::vector<std::pair<std::int64_t, std::string>> bySequence;
  for (const auto& name : store_.listRecords(record_keys::kReceipts)) {
    if (sameIdentifier(name, writtenId)) {
      bySequence.emplace_back(writtenSequence, name);
    } else {
      const Map receipt = store_.readRecord(storedReceiptKey(name));
      bySequence.emplace_back(readNumber(receipt, "sequence", 0), name);
    }
  }
  std::sort(bySequence.begin(), bySequence.end());
  const std::size_t excess =
      bySequence.size() > maxReceipts_ ? bySequence.size() - maxReceipts_ : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    store_.deleteRecord(storedReceiptKey(bySequence[i].second));
  }
  bySequence.erase(bySequence.begin(), bySequence.begin() + static_cast<std::ptrdiff_t>(excess));

  // The order can name each receipt by its sequence only when sequences are
  // distinct and handed out by the counter; receipts from elsewhere keep
  // pruning on this slower path.
  Order order{writtenSequence, static_cast<std::int64_t>(bySequence.size()), writtenSequence + 1};
  for (std::size_t i = 0; i < bySequence.size(); ++i) {
    const std::int64_t sequence = bySequence[i].first;
    if (sequence < 1 || sequence > writtenSequence ||
        (i > 0 && bySequence[i - 1].first == sequence)) {
      return;
    }
  }
  if (!bySequence.empty()) order.oldest = bySequence.front().first;
  for (const auto& [sequence, name] : bySequence) {
    store_.writeRecord(orderKey(sequence), Map{{"id", name}});
  }
  writeOrder(order);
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
  // The order is marked as being changed while receipts go, and written back
  // with them gone at the end, also when an identifier is refused half way.
  auto order = list->empty() ? std::nullopt : readOrder(readNumber(state, "receiptSequence", 0));
  const std::int64_t through = order ? order->through : 0;
  if (order) {
    order->through = -1;
    writeOrder(*order);
  }
  const auto finish = [&] {
    if (!order) return;
    order->through = through;
    writeOrder(*order);
  };
  try {
    for (const Value& element : *list) {
      const auto* id = element.as<std::string>();
      if (id == nullptr || !isUuid(*id)) throw HostError("Invalid receipt identifier");
      const std::string key = receiptKey(*id);
      const Map receipt = store_.readRecord(key);
      if (!matchesState(receipt, state)) continue;
      store_.deleteRecord(key);
      if (order) {
        store_.deleteRecord(orderKey(readNumber(receipt, "sequence", 0)));
        --order->count;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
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
