#pragma once

// In-memory stand-ins for the platform services, for tests of the native
// logic without touching the machine's store.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "korvel/host/host_error.h"
#include "korvel/host/host_system.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/native_store.h"
#include "korvel/host/record_sealer.h"
#include "korvel/host/record_storage.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host::testing {

// Blobs by record key; shared so that a test can look at what a component
// under test stored.
using FakeRecords = std::map<std::string, channel::Bytes, std::less<>>;

class FakeStorage final : public RecordStorage {
 public:
  explicit FakeStorage(std::shared_ptr<FakeRecords> records) : records_(std::move(records)) {}

  std::optional<channel::Bytes> read(std::string_view key) override {
    const auto found = records_->find(key);
    if (found == records_->end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view key, const channel::Bytes& sealed) override {
    (*records_)[std::string(key)] = sealed;
  }
  void remove(std::string_view key) override {
    const std::string prefix = std::string(key) + '\\';
    std::erase_if(*records_, [&](const auto& entry) {
      return entry.first == key || entry.first.starts_with(prefix);
    });
  }
  std::vector<std::string> list(std::string_view group) override {
    const std::string prefix = std::string(group) + '\\';
    std::vector<std::string> names;
    for (const auto& [key, blob] : *records_) {
      if (key.starts_with(prefix) && key.find('\\', prefix.size()) == std::string::npos) {
        names.push_back(key.substr(prefix.size()));
      }
    }
    return names;
  }

 private:
  std::shared_ptr<FakeRecords> records_;
};

// Marks sealed blobs with a leading byte and inverts the rest, so that a
// test can tell sealed from plain bytes and damage a blob on purpose.
class FakeSealer final : public RecordSealer {
 public:
  static constexpr std::uint8_t kMark = 0xA5;

  channel::Bytes seal(std::string_view, const channel::Bytes& plain) override {
    channel::Bytes sealed{kMark};
    for (auto byte : plain) sealed.push_back(static_cast<std::uint8_t>(~byte));
    return sealed;
  }
  channel::Bytes unseal(std::string_view, const channel::Bytes& sealed) override {
    if (sealed.empty() || sealed.front() != kMark) {
      throw HostError("Cannot decrypt native reminder cache");
    }
    channel::Bytes plain;
    for (std::size_t i = 1; i < sealed.size(); ++i) {
      plain.push_back(static_cast<std::uint8_t>(~sealed[i]));
    }
    return plain;
  }
};

struct FakeLockState {
  bool busy = false;  // another process holds the lock beyond the wait
  int held = 0;
  int taken = 0;
};

class FakeMutex final : public NativeMutex {
 public:
  explicit FakeMutex(std::shared_ptr<FakeLockState> state) : state_(std::move(state)) {}

  void take() override {
    if (state_->busy) throw HostError("Native reminders are busy");
    ++state_->held;
    ++state_->taken;
  }
  void release() noexcept override { --state_->held; }

 private:
  std::shared_ptr<FakeLockState> state_;
};

struct FakeSystemState {
  std::int64_t nowMs = 1700000000000;  // 2023-11-14T22:13:20.000Z
  int identifiers = 0;
  std::string timeZoneId = "Asia/Aden";
  bool timeZoneFails = false;
};

// The fake clock and identifier source: time moves only when a test says so.
class FakeSystem final : public HostSystem {
 public:
  explicit FakeSystem(std::shared_ptr<FakeSystemState> state) : state_(std::move(state)) {}

  std::int64_t nowMs() override { return state_->nowMs; }
  std::string newIdentifier() override {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", ++state_->identifiers);
    return text;
  }
  std::string timeZoneId() override {
    if (state_->timeZoneFails) throw HostError("Initialize task scheduler failed (2147500037)");
    return state_->timeZoneId;
  }

 private:
  std::shared_ptr<FakeSystemState> state_;
};

struct FakeSchedulerState {
  bool reachable = true;
  // Failures of the next calls, with the text they raise ("" for success).
  std::string registerFails;
  std::string deleteFails;
  // The registered tasks by reminder id as given; a test may disable one.
  std::map<std::string, ReminderTask, std::less<>> tasks;
  std::set<std::string, std::less<>> disabled;
  int registered = 0;
  int deleted = 0;
  int probes = 0;  // taskEnabled calls
  // flush() calls, and those made while `lock` (when set) was held.
  std::shared_ptr<FakeLockState> lock;
  int flushes = 0;
  int flushesUnderLock = 0;
};

// The system scheduler as a table of tasks.
class FakeScheduler final : public ReminderScheduler {
 public:
  explicit FakeScheduler(std::shared_ptr<FakeSchedulerState> state) : state_(std::move(state)) {}

  void registerTask(const ReminderTask& task) override {
    if (!state_->registerFails.empty()) throw HostError(state_->registerFails);
    ++state_->registered;
    state_->tasks[task.reminderId] = task;
    state_->disabled.erase(task.reminderId);
  }
  void deleteTask(std::string_view reminderId) override {
    if (!state_->deleteFails.empty()) throw HostError(state_->deleteFails);
    ++state_->deleted;
    if (const auto found = state_->tasks.find(reminderId); found != state_->tasks.end()) {
      state_->tasks.erase(found);
    }
  }
  bool taskEnabled(std::string_view reminderId) override {
    ++state_->probes;
    return state_->tasks.contains(reminderId) && !state_->disabled.contains(reminderId);
  }
  SchedulerReach reach() override { return {state_->reachable, state_->reachable}; }
  void flush(bool) override {
    ++state_->flushes;
    if (state_->lock && state_->lock->held > 0) ++state_->flushesUnderLock;
  }

 private:
  std::shared_ptr<FakeSchedulerState> state_;
};

struct FakeShellState {
  bool tray = false;
  bool startOnLogin = false;
  bool entryFails = false;  // the login entry cannot be written
  int receiptsAnnounced = 0;
};

class FakeShell final : public ShellState {
 public:
  explicit FakeShell(std::shared_ptr<FakeShellState> state) : state_(std::move(state)) {}
  bool trayAvailable() override { return state_->tray; }
  bool startOnLoginEnabled() override { return state_->startOnLogin; }
  void setStartOnLoginEntry(bool enabled) override {
    if (state_->entryFails) throw HostError("Native reminder storage is unavailable");
    state_->startOnLogin = enabled;
  }
  void receiptRecorded(NativeStore&) override { ++state_->receiptsAnnounced; }

 private:
  std::shared_ptr<FakeShellState> state_;
};

// A store over fake records, for seeding and inspecting them.
inline NativeStore fakeStore(std::shared_ptr<FakeRecords> records) {
  return NativeStore(std::make_unique<FakeStorage>(std::move(records)),
                     std::make_unique<FakeSealer>());
}

}  // namespace korvel::host::testing
