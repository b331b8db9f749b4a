#include <fcntl.h>
#include <gcrypt.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/posix_backends.h"
#include "posix_files.h"

namespace korvel::host::platform {

namespace {
// Version 2 binds every blob to its record key (version 1 did not).
constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Bound into every blob, like the description of a Windows-sealed record.
constexpr std::string_view kDescription = "Korvel native reminder";

// The associated data of a blob: the description, the format version and the
// record key in its stored form, so that a blob copied under another key (an
// alarm moved onto another reminder's id) fails to unseal.
std::string associatedData(std::string_view key) {
  std::string data(kDescription);
  data += '\0';
  data += static_cast<char>(kVersion);
  data += posix::canonicalRecordKey(key);
  return data;
}

using Key = std::array<std::uint8_t, kKeyBytes>;

// Libgcrypt, not OpenSSL: the desktop's systemd library already maps
// libgcrypt into every Qt process here, while OpenSSL's libcrypto would add
// several megabytes of resident pages for one cipher.
bool cryptoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // The version check initialises the library (the application's own
    // duty); nothing here asks for its secure memory.
    ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    if (ready) gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  return ready;
}

struct CipherClose {
  void operator()(gcry_cipher_hd_t handle) const { gcry_cipher_close(handle); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose>;

// AES-256-GCM keyed and with its nonce and associated data fed in; empty
// when the library refuses.
Cipher gcmCipher(const std::uint8_t* key, const std::uint8_t* nonce,
                 const std::string& associated) {
  if (!cryptoReady()) return nullptr;
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0) return nullptr;
  Cipher cipher(handle);
  if (gcry_cipher_setkey(handle, key, kKeyBytes) != 0 ||
      gcry_cipher_setiv(handle, nonce, kNonceBytes) != 0 ||
      gcry_cipher_authenticate(handle, associated.data(), associated.size()) != 0) {
    return nullptr;
  }
  return cipher;
}

// Random bytes from the kernel.
bool fillRandom(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<Key> readKey(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  Key key{};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                  info.st_size == static_cast<off_t>(kKeyBytes) &&
                  ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return key;
}

// The user's key, made on first use. Creation publishes a complete key file
// with link(), so two processes racing here agree on whichever came first.
std::optional<Key> readOrCreateKey(const std::filesystem::path& path) {
  if (auto key = readKey(path)) return key;
  if (errno != ENOENT) return std::nullopt;
  const auto folder = path.parent_path();
  Key fresh{};
  if (!posix::makeFolders(folder) || !fillRandom(fresh.data(), fresh.size())) {
    return std::nullopt;
  }
  const auto temporary = posix::writeTemporaryFile(folder, fresh);
  if (temporary.empty()) return std::nullopt;
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(temporary.c_str());
  if (!linked) return std::nullopt;
  return readKey(path);
}
}  // namespace

AesGcmSealer::AesGcmSealer(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

channel::Bytes AesGcmSealer::seal(std::string_view recordKey, const channel::Bytes& plain) {
  constexpr const char* kFailure = "Cannot encrypt native reminder cache";
  const auto key = keyFile_.empty() ? std::nullopt : readOrCreateKey(keyFile_);
  if (!key) throw HostError(kFailure);

  channel::Bytes sealed(1 + kNonceBytes + plain.size() + kTagBytes);
  sealed[0] = kVersion;
  std::uint8_t* nonce = sealed.data() + 1;
  std::uint8_t* body = nonce + kNonceBytes;
  if (!fillRandom(nonce, kNonceBytes)) throw HostError(kFailure);

  const Cipher cipher = gcmCipher(key->data(), nonce, associatedData(recordKey));
  const bool ok =
      cipher && gcry_cipher_final(cipher.get()) == 0 &&
      gcry_cipher_encrypt(cipher.get(), body, plain.size(), plain.data(), plain.size()) == 0 &&
      gcry_cipher_gettag(cipher.get(), body + plain.size(), kTagBytes) == 0;
  if (!ok) throw HostError(kFailure);
  return sealed;
}

channel::Bytes AesGcmSealer::unseal(std::string_view recordKey, const channel::Bytes& sealed) {
  constexpr const char* kFailure = "Cannot decrypt native reminder cache";
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kVersion) {
    throw HostError(kFailure);
  }
  const auto key = keyFile_.empty() ? std::nullopt : readKey(keyFile_);
  if (!key) throw HostError(kFailure);

  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* body = nonce + kNonceBytes;
  const std::size_t bodySize = sealed.size() - 1 - kNonceBytes - kTagBytes;
  channel::Bytes plain(bodySize);
  const Cipher cipher = gcmCipher(key->data(), nonce, associatedData(recordKey));
  const bool ok = cipher && gcry_cipher_final(cipher.get()) == 0 &&
                  gcry_cipher_decrypt(cipher.get(), plain.data(), bodySize, body, bodySize) == 0 &&
                  gcry_cipher_checktag(cipher.get(), body + bodySize, kTagBytes) == 0;
  if (!ok) throw HostError(kFailure);
  return plain;
}

}  // namespace korvel::host::platform
