/*
 * Keeps sealed records in the current user's registry, one subkey per record below a root, with
 * the bytes in its "Data" value. Writes and removals take effect at once; after deferDurability
 * they also mark a flush as due, which sync or the destructor carries out. Absent records read as
 * empty, while malformed data and failed changes throw.
 */
#include <vector>

#include "korvel/host/native_store.h"
#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

namespace {
constexpr const char* kUnavailable = "Native reminder storage is unavailable";

// Closes a registry key on every path out of a function.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  // For filling an empty wrapper only: a handle already held would be overwritten without being
  // closed.
  HKEY* out() { return &key_; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring below(const std::wstring& root, std::string_view key) {
  return root + L"\\" + toUtf16(key);
}
}  // namespace

RegistryRecordStorage::RegistryRecordStorage(std::wstring root) : root_(std::move(root)) {}

RegistryRecordStorage::~RegistryRecordStorage() {
  try {
    sync();
  } catch (const HostError&) {
    // The records are whole; only their durability was late.
  }
}

// No key or no value means no record. A wrong type or an excessive size throws instead, before
// memory is allocated for it.
std::optional<channel::Bytes> RegistryRecordStorage::read(std::string_view key) {
  RegistryKey record;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, below(root_, key).c_str(), 0, KEY_READ, record.out()) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(record.get(), L"Data", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_BINARY || size > kMaxSealedRecordBytes) {
    throw HostError("Invalid native reminder cache");
  }
  channel::Bytes data(size);
  DWORD read = size;
  // The value can change between the two queries, so type and size are checked again; a mismatch
  // throws rather than returning a partial record.
  if (RegQueryValueExW(record.get(), L"Data", nullptr, &type, data.data(), &read) !=
          ERROR_SUCCESS ||
      type != REG_BINARY || read != size) {
    throw HostError(kUnavailable);
  }
  return data;
}

void RegistryRecordStorage::write(std::string_view key, const channel::Bytes& sealed) {
  RegistryKey record;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, below(root_, key).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, record.out(),
                      nullptr) != ERROR_SUCCESS) {
    throw HostError(kUnavailable);
  }
  if (RegSetValueExW(record.get(), L"Data", 0, REG_BINARY, sealed.data(),
                     static_cast<DWORD>(sealed.size())) != ERROR_SUCCESS) {
    throw HostError(kUnavailable);
  }
  changed();
}

void RegistryRecordStorage::changed() {
  // The registry sets a value whole and writes the hive lazily on its own; a
  // pass asks for it once at its end (RegFlushKey), never per record.
  if (deferred_) waiting_ = true;
}

void RegistryRecordStorage::deferDurability() { deferred_ = true; }

// Does nothing unless a change was made after deferDurability. A failed flush leaves waiting_ set,
// so the next call tries again.
void RegistryRecordStorage::sync() {
  if (!waiting_) return;
  RegistryKey root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, root_.c_str(), 0, KEY_READ, root.out()) != ERROR_SUCCESS ||
      RegFlushKey(root.get()) != ERROR_SUCCESS) {
    throw HostError(kUnavailable);
  }
  waiting_ = false;
}

void RegistryRecordStorage::remove(std::string_view key) {
  RegistryKey root;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE | DELETE, nullptr, root.out(),
                      nullptr) != ERROR_SUCCESS) {
    throw HostError(kUnavailable);
  }
  // Removes the record's key with everything below it; a key that is already gone counts as
  // removed.
  const LSTATUS result = RegDeleteTreeW(root.get(), toUtf16(key).c_str());
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) throw HostError(kUnavailable);
  changed();
}

// Names the direct subkeys of a group; a group that cannot be opened gives an empty list.
std::vector<std::string> RegistryRecordStorage::list(std::string_view group) {
  RegistryKey folder;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, below(root_, group).c_str(), 0, KEY_READ, folder.out()) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // Reset on every turn, because the call replaces the capacity with the length of the name it
    // found, without the terminator.
    DWORD length = 256;
    const LSTATUS result =
        RegEnumKeyExW(folder.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) throw HostError(kUnavailable);
    names.push_back(toUtf8(std::wstring_view(name, length)));
  }
  return names;
}

}  // namespace korvel::host::platform
