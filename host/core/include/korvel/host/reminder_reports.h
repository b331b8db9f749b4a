#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "korvel/channel/value.h"
#include "korvel/host/host_system.h"
#include "korvel/host/native_store.h"

namespace korvel::host {

// What the host reports back to the application: the receipt log of what
// happened to each reminder on this device, the snapshot of the active
// profile's alarm records, and the one pending user action. Every operation
// runs with the native lock held by the caller.
class ReminderReports {
 public:
  // At most this many receipts are kept, all profiles together; also the
  // largest acknowledgement the application may send.
  static constexpr std::size_t kMaxReceipts = 500;

  // `receiptRecorded` tells the main window that a receipt was written (it
  // then notifies the application); its failures are ignored.
  ReminderReports(NativeStore& store, HostSystem& system,
                  std::function<void()> receiptRecorded = {});

  // Appends one receipt for the alarm record (or request) `source`, then keeps
  // only the 500 newest receipts. `request` is given for refused or failed
  // responses and contributes its "commandId". Returns the receipt written.
  channel::Map addReceipt(const channel::Map& source, std::string_view state,
                          const channel::Map* request, std::string_view errorCode,
                          std::string_view actualState);

  // The receipts of the active profile and epoch, oldest first.
  [[nodiscard]] channel::List receipts();
  // Deletes the receipts named in "ids" that belong to the active profile and
  // epoch; unknown ids are skipped.
  void acknowledgeReceipts(const channel::Map& arguments);
  // One summary per alarm record of the active profile and epoch.
  [[nodiscard]] channel::List snapshot();
  // The pending action of the active profile and epoch (else an empty map);
  // the stored action is consumed either way.
  [[nodiscard]] channel::Map takePendingAction();

 private:
  // Keeps the 500 receipts with the highest sequence; `writtenId` names the
  // receipt just stored (its sequence is known without reading it back).
  void pruneReceipts(const std::string& writtenId, std::int64_t writtenSequence);

  NativeStore& store_;
  HostSystem& system_;
  std::function<void()> receiptRecorded_;
  // Stored receipt name -> its sequence, as of the last pruning by this
  // object; refreshed from a listing of the folder each time.
  std::map<std::string, std::int64_t> knownSequences_;
};

}  // namespace korvel::host
