#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
  // `maxReceipts` is the limit above; benchmarks raise it to show that the
  // cost of a receipt does not grow with the number stored.
  ReminderReports(NativeStore& store, HostSystem& system,
                  std::function<void()> receiptRecorded = {},
                  std::size_t maxReceipts = kMaxReceipts);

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
  // The head of the receipt order (see the source file).
  struct Order {
    std::int64_t through = 0;
    std::int64_t count = 0;
    std::int64_t oldest = 1;
  };
  // The order, when it covers every receipt up to `sequence`.
  [[nodiscard]] std::optional<Order> readOrder(std::int64_t sequence);
  void writeOrder(const Order& order);

  // Keeps the receipts with the highest sequence; `writtenId` names the
  // receipt just stored (its sequence is known without reading it back).
  void pruneReceipts(const std::string& writtenId, std::int64_t writtenSequence,
                     std::optional<Order> order);
  // The same by listing and reading every stored receipt, then starting the
  // order afresh from what is kept.
  void pruneByListing(const std::string& writtenId, std::int64_t writtenSequence);

  NativeStore& store_;
  HostSystem& system_;
  std::function<void()> receiptRecorded_;
  std::size_t maxReceipts_;
};

// Drops the receipt order, for code that deletes receipts on its own (a
// profile change); the next receipt rebuilds it from the stored receipts.
void forgetReceiptOrder(NativeStore& store);

}  // namespace korvel::host
