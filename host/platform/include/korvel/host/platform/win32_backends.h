#pragma once

// The Windows native store: records under the user's registry hive sealed with
// the data-protection API, the per-user named mutex, and the helpers every
// Windows call of the native layer shares.

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "korvel/host/host_error.h"
#include "korvel/host/host_system.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/record_sealer.h"
#include "korvel/host/record_storage.h"

namespace korvel::host::platform {

// Strict conversions at Windows calls: "Invalid UTF-8 text" and "Invalid
// Unicode text" instead of replacement characters.
[[nodiscard]] std::wstring toUtf16(std::string_view text);
[[nodiscard]] std::string toUtf8(std::wstring_view text);

// A failed Windows call: the step name, " failed (", the result code as an
// unsigned decimal number, ")".
class StepError : public HostError {
 public:
  StepError(std::string_view step, HRESULT result);
  [[nodiscard]] HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// COM for the current thread in the apartment model, for as long as it lives.
// A thread already in another model is accepted as it is; any other failure is
// the step "Initialize task scheduler".
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_ = false;
};

// The current user's security identifier as text ("S-1-5-21-…"); fails with
// "Cannot identify Windows account".
[[nodiscard]] std::wstring accountSid();

// "Local\Korvel-Native." followed by the account SID.
[[nodiscard]] std::wstring nativeLockName();

// The IANA name of the Windows time zone through the system's ICU, or "" when
// the zone or ICU is unknown.
[[nodiscard]] std::string windowsTimeZoneId();

// Whether the Task Scheduler service can be created and connected right now.
[[nodiscard]] bool taskSchedulerReachable();

// One registry key per record below `root` in HKEY_CURRENT_USER, the sealed
// blob in its REG_BINARY value "Data".
class RegistryRecordStorage final : public RecordStorage {
 public:
  static constexpr const wchar_t* kRoot = L"Software\\Korvel\\NativeV1";

  explicit RegistryRecordStorage(std::wstring root = kRoot);
  // Flushes what still waits (best effort).
  ~RegistryRecordStorage() override;
  RegistryRecordStorage(const RegistryRecordStorage&) = delete;
  RegistryRecordStorage& operator=(const RegistryRecordStorage&) = delete;

  std::optional<channel::Bytes> read(std::string_view key) override;
  void write(std::string_view key, const channel::Bytes& sealed) override;
  void remove(std::string_view key) override;
  std::vector<std::string> list(std::string_view group) override;
  void deferDurability() override;
  void sync() override;

 private:
  void changed();
  std::wstring root_;
  // Changes since the last sync() while deferred.
  bool deferred_ = false;
  bool waiting_ = false;
};

// CryptProtectData for the current user, without prompts.
class DpapiSealer final : public RecordSealer {
 public:
  channel::Bytes seal(std::string_view key, const channel::Bytes& plain) override;
  channel::Bytes unseal(std::string_view key, const channel::Bytes& sealed) override;
};

// A named mutex; a previous owner that ended while holding it counts as a
// release. An empty name means nativeLockName(), resolved when taken.
class NamedMutex final : public NativeMutex {
 public:
  NamedMutex(std::wstring name, std::chrono::milliseconds wait);
  ~NamedMutex() override;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  void take() override;
  void release() noexcept override;

 private:
  std::wstring name_;
  std::chrono::milliseconds wait_;
  HANDLE handle_ = nullptr;
};

class WindowsSystem final : public HostSystem {
 public:
  std::int64_t nowMs() override;
  std::string newIdentifier() override;
  std::string timeZoneId() override { return windowsTimeZoneId(); }
};

}  // namespace korvel::host::platform
