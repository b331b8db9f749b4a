#pragma once

// The secure store's entries in the Windows Credential Manager, without Qt.
//
// Each entry is a generic credential of the current user, kept on this
// machine across logons (CRED_PERSIST_LOCAL_MACHINE). Its target name is the
// service, a slash and the key ("Korvel/session:<profile id>"); its blob holds
// the entry's text as UTF-8. The Credential Manager lists the entries under
// those names, and nothing else is stored with them.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::app::win32 {

class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most UTF-8 bytes an entry's text may take: the Credential Manager's
// limit on a blob, CRED_MAX_CREDENTIAL_BLOB_SIZE, which is 5 * 512 since
// Windows 7 (MinGW-w64's wincred.h still has the older 512).
inline constexpr std::size_t kMaxCredentialBytes = 5 * 512;

// The target name of `key` under `service`. Throws CredentialError for an
// empty service or key, a service with a slash (the target would not say
// where the key starts), a NUL character or a name longer than the Credential
// Manager takes.
std::wstring credentialTarget(std::wstring_view service, std::wstring_view key);

// The entry's text; nothing when there is no such entry. Throws
// CredentialError when the store cannot be read or the stored bytes are not
// UTF-8 text of at most kMaxCredentialBytes.
std::optional<std::wstring> readCredential(std::wstring_view service, std::wstring_view key);

// Creates or replaces the entry. Throws CredentialError when `value` is not
// valid UTF-16 (an unpaired surrogate), takes more than kMaxCredentialBytes
// as UTF-8, or the store refuses the write.
void writeCredential(std::wstring_view service, std::wstring_view key, std::wstring_view value);

// Removes the entry; an entry that does not exist is removed already.
// Throws CredentialError when the store refuses.
void removeCredential(std::wstring_view service, std::wstring_view key);

// UTF-8 <-> UTF-16 as the store needs them: nothing for ill-formed input
// (overlong forms, surrogates, code points past U+10FFFF, cut sequences).
std::optional<std::wstring> utf16FromUtf8(std::string_view bytes);
std::optional<std::string> utf8FromUtf16(std::wstring_view text);

}  // namespace korvel::app::win32
