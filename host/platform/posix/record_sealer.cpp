#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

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
  if (!posix::makeFolders(folder) ||
      RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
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
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) throw HostError(kFailure);

  const std::string associated = associatedData(recordKey);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  const bool ok =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), body, &length, plain.data(),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), body + length, &finalLength) == 1 &&
      static_cast<std::size_t>(length + finalLength) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + plain.size()) == 1;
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
  // The tag is an input of the check; OpenSSL wants a writable pointer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(body + bodySize, kTagBytes, tag.begin());

  channel::Bytes plain(bodySize);
  const std::string associated = associatedData(recordKey);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &length, body, static_cast<int>(bodySize)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + length, &finalLength) == 1;
  if (!ok) throw HostError(kFailure);
  return plain;
}

}  // namespace korvel::host::platform
