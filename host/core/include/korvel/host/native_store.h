#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/channel/value.h"
#include "korvel/host/record_sealer.h"
#include "korvel/host/record_storage.h"

namespace korvel::host {

// Record keys of the native store.
namespace record_keys {
inline constexpr std::string_view kState = "State";
inline constexpr std::string_view kSettings = "Settings";
inline constexpr std::string_view kPending = "Pending";
inline constexpr std::string_view kAlarms = "Alarms";
inline constexpr std::string_view kReceipts = "Receipts";
}  // namespace record_keys

// A stored blob larger than this is refused on reading.
inline constexpr std::size_t kMaxSealedRecordBytes = 524288;

// The host's own copy of what it needs to ring reminders while the application
// is closed. Each record is a map encoded with the standard codec and sealed;
// records are read and written whole, and nothing is cached between calls.
// Callers hold the native lock.
class NativeStore {
 public:
  NativeStore(std::unique_ptr<RecordStorage> storage, std::unique_ptr<RecordSealer> sealer);

  // The record, or an empty map when it was never written.
  [[nodiscard]] channel::Map readRecord(std::string_view key);
  void writeRecord(std::string_view key, const channel::Map& record);
  // Deletes the record with everything below it; a missing record is fine.
  void deleteRecord(std::string_view key);
  // The record names of a group ("Alarms", "Receipts").
  [[nodiscard]] std::vector<std::string> listRecords(std::string_view group);

  // Lets writes reach the disk together at sync() (RecordStorage).
  void deferDurability();
  void sync();

 private:
  std::unique_ptr<RecordStorage> storage_;
  std::unique_ptr<RecordSealer> sealer_;
};

// "Alarms\<id>"; fails with "Invalid identifier" unless the id is in UUID form.
[[nodiscard]] std::string alarmKey(std::string_view reminderId);
// "Receipts\<id>"; fails with "Invalid identifier" unless the id is in UUID form.
[[nodiscard]] std::string receiptKey(std::string_view receiptId);

}  // namespace korvel::host
