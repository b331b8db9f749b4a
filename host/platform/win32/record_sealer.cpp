/*
 * Encrypts and decrypts record bytes with DPAPI under the current user's account. Both directions
 * wrap the input without copying, forbid any prompt, throw on failure and pass the output through
 * takeBlob.
 */
#include <windows.h>
// dpapi.h needs windows.h first.
#include <dpapi.h>

#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

namespace {
// Points into bytes, which must outlive the call; DATA_BLOB has no const form, hence the cast.
DATA_BLOB blobOf(const channel::Bytes& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// DPAPI allocates its output with LocalAlloc, so it is copied into a vector and then released with
// LocalFree.
channel::Bytes takeBlob(DATA_BLOB& blob) {
  channel::Bytes bytes(blob.pbData, blob.pbData + blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}
}  // namespace

// The registry key names the record; DPAPI blobs carry no key binding.
channel::Bytes DpapiSealer::seal(std::string_view, const channel::Bytes& plain) {
  DATA_BLOB input = blobOf(plain);
  DATA_BLOB output{};
  if (!CryptProtectData(&input, L"Korvel native reminder", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    throw HostError("Cannot encrypt native reminder cache");
  }
  return takeBlob(output);
}

channel::Bytes DpapiSealer::unseal(std::string_view, const channel::Bytes& sealed) {
  DATA_BLOB input = blobOf(sealed);
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output)) {
    throw HostError("Cannot decrypt native reminder cache");
  }
  return takeBlob(output);
}

}  // namespace korvel::host::platform
