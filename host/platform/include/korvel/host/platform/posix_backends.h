#pragma once

// The Linux counterparts of the native store: sealed record files under the
// user's state folder, an flock-based lock beside them, and the system's
// clock, random source and time zone.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/host/host_system.h"
#include "korvel/host/native_mutex.h"
#include "korvel/host/record_sealer.h"
#include "korvel/host/record_storage.h"

namespace korvel::host::platform {

// Where this user's native store lives, from the same environment as the
// host itself.
struct NativeLocations {
  // $XDG_STATE_HOME/korvel/NativeV1: one folder per record key, the sealed
  // blob in its file "Data".
  std::filesystem::path records;
  // $XDG_STATE_HOME/korvel/native-record.key: the user's sealing key.
  std::filesystem::path sealingKey;
  // $XDG_STATE_HOME/korvel/alarm-spool: alarms the main instance fires when
  // no user manager runs.
  std::filesystem::path alarmSpool;
  // $XDG_CONFIG_HOME/systemd/user: where the user manager finds unit files.
  std::filesystem::path userUnits;
  // Folders the lock file sits in, outermost first; each is created 0700 and
  // must belong to this user with exactly that mode before it is trusted:
  // $XDG_STATE_HOME/korvel beside the records. The single-instance guard and
  // the main instance's socket sit there too.
  std::vector<std::filesystem::path> lockFolders;
};

// XDG_STATE_HOME (else ~/.local/state), XDG_CONFIG_HOME (else ~/.config).
[[nodiscard]] NativeLocations nativeLocations();

// Records as files: folders 0700, files 0600, each "Data" replaced atomically.
class FileRecordStorage final : public RecordStorage {
 public:
  explicit FileRecordStorage(std::filesystem::path root);
  // Synchronises what still waits (best effort).
  ~FileRecordStorage() override;
  FileRecordStorage(const FileRecordStorage&) = delete;
  FileRecordStorage& operator=(const FileRecordStorage&) = delete;

  std::optional<channel::Bytes> read(std::string_view key) override;
  void write(std::string_view key, const channel::Bytes& sealed) override;
  void remove(std::string_view key) override;
  std::vector<std::string> list(std::string_view group) override;
  void deferDurability() override;
  void sync() override;

  // At most this many changes wait for sync(); the next one syncs first.
  static constexpr int kMaxDeferredChanges = 2048;

 private:
  std::filesystem::path folderOf(std::string_view key) const;
  void changed();
  std::filesystem::path root_;
  bool deferred_ = false;
  int waiting_ = 0;
};

// AES-256-GCM under a random per-user key kept in a 0600 file, created on the
// first seal. A blob is a version byte, the 12-byte nonce, the ciphertext and
// the 16-byte tag.
class AesGcmSealer final : public RecordSealer {
 public:
  explicit AesGcmSealer(std::filesystem::path keyFile);

  channel::Bytes seal(std::string_view key, const channel::Bytes& plain) override;
  channel::Bytes unseal(std::string_view key, const channel::Bytes& sealed) override;

 private:
  std::filesystem::path keyFile_;
};

// An exclusive flock on "native.lock" in the last of `folders`; the kernel
// drops it when the holding process dies.
class FlockMutex final : public NativeMutex {
 public:
  FlockMutex(std::vector<std::filesystem::path> folders, std::chrono::milliseconds wait);
  ~FlockMutex() override;
  FlockMutex(const FlockMutex&) = delete;
  FlockMutex& operator=(const FlockMutex&) = delete;

  void take() override;
  void release() noexcept override;

 private:
  std::vector<std::filesystem::path> folders_;
  std::chrono::milliseconds wait_;
  int fd_ = -1;
};

class PosixSystem final : public HostSystem {
 public:
  // `localtime` names the system zone: a link into a zoneinfo folder.
  explicit PosixSystem(std::filesystem::path localtime = "/etc/localtime",
                       std::filesystem::path timezoneFile = "/etc/timezone");

  std::int64_t nowMs() override;
  std::string newIdentifier() override;
  std::string timeZoneId() override;

 private:
  std::filesystem::path localtime_;
  std::filesystem::path timezoneFile_;
};

}  // namespace korvel::host::platform
