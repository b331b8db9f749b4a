#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::host {

class NativeStore;
class SingleInstance;

// What the native logic asks of the operating system besides the store.
class HostSystem {
 public:
  virtual ~HostSystem() = default;

  // The system time in milliseconds since 1970-01-01 UTC.
  virtual std::int64_t nowMs() = 0;
  // A new random identifier: 36 upper-case characters in the 8-4-4-4-12 form.
  virtual std::string newIdentifier() = 0;
  // The IANA name of the system time zone; empty when it cannot be told.
  virtual std::string timeZoneId() = 0;
};

// What the running main window knows about itself (tray icon, start on login).
// Asked from the platform worker with the native lock held.
class ShellState {
 public:
  virtual ~ShellState() = default;

  virtual bool trayAvailable() = 0;
  // True only when the login entry starts exactly this executable hidden.
  virtual bool startOnLoginEnabled() = 0;
  // Writes or removes the login entry (the Run value, the autostart file);
  // fails with "Native reminder storage is unavailable".
  virtual void setStartOnLoginEntry(bool enabled) = 0;
  // A receipt was just recorded in `store` (the lock still held): the
  // application hears of it from the main window. Never raises.
  virtual void receiptRecorded(NativeStore& store) = 0;
};

// A process without a main window: developer tools, alarm processes, the
// background run.
class NoShell final : public ShellState {
 public:
  NoShell();
  // Receipts this process records are announced to the running main
  // instance through `mainInstance`.
  explicit NoShell(std::unique_ptr<SingleInstance> mainInstance);
  ~NoShell() override;
  NoShell(const NoShell&) = delete;
  NoShell& operator=(const NoShell&) = delete;

  bool trayAvailable() override { return false; }
  bool startOnLoginEnabled() override { return false; }
  void setStartOnLoginEntry(bool) override;
  void receiptRecorded(NativeStore& store) override;

 private:
  std::unique_ptr<SingleInstance> mainInstance_;
};

}  // namespace korvel::host
