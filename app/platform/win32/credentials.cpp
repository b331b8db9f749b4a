/*
 * Keeps text entries in the Windows Credential Manager, converting between the caller's UTF-16 and
 * the stored UTF-8. Reading, writing and removing all start with credentialTarget, so a bad name
 * is refused before the system is called. A write converts and measures the value before it
 * touches the store, and a read checks the size and decodes strictly before it returns anything.
 * Failed system calls go through fail, which adds the system's own description to the
 * CredentialError.
 */
#include "platform/win32/credentials.h"

#include <windows.h>
// wincred.h needs windows.h first.
#include <wincred.h>

#include <memory>

namespace korvel::app::win32 {

// The conversions below cast single wchar_t units to and from UTF-16 units, which would be wrong
// where wchar_t is 32 bits wide.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "the store's text is UTF-16");

namespace {

// The system's description of `code` with the code itself, for messages.
std::string describe(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of its own buffer in `text`, hence the
  // cast, and LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed for them. If there is no description, `text` stays null and the length is
  // 0.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  LocalFree(text);
  // System messages end in a full stop and a line break. Without them the code can follow on the
  // same line: "Access is denied." becomes "Access is denied (error 5)".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  const std::string codeText = "error " + std::to_string(code);
  const std::optional<std::string> utf8 = utf8FromUtf16(message);
  if (!utf8 || utf8->empty()) return codeText;
  return *utf8 + " (" + codeText + ")";
}

[[noreturn]] void fail(std::string_view what, DWORD code) {
  throw CredentialError(std::string(what) + " in the Windows credential store: " + describe(code));
}

// The UTF-8 copy of a value, wiped when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // SecureZeroMemory is used because a plain memset of memory about to be freed may be optimised
  // away.
  ~SecretBytes() { SecureZeroMemory(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  [[nodiscard]] std::string& get() { return bytes_; }

 private:
  std::string bytes_;
};

// Frees what CredReadW returned.
struct CredentialDeleter {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<std::wstring> utf16FromUtf8(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    char32_t point = 0;
    // The smallest code point that needs this many bytes; a smaller result means an overlong form.
    // E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    char32_t lowest = 0;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
      lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
      lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
      lowest = 0x10000;
    } else {
      return std::nullopt;  // a continuation byte, an overlong two-byte lead, or past U+10FFFF
    }
    // Written as a subtraction from the size, which cannot wrap because `at` is below it here. It
    // also keeps the loop below within the input.
    if (bytes.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      if (!isContinuation(next)) return std::nullopt;
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
      // 0x20AC, the euro sign.
      point = (point << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule these out: ED A0 80 gives the surrogate 0xD800, and F4 90
    // 80 80 gives 0x110000.
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return std::nullopt;
    }
    if (point >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
      // 0xF600, which becomes D83D DE00.
      point -= 0x10000;
      text.push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
      text.push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
    } else {
      text.push_back(static_cast<wchar_t>(point));
    }
    at += length;
  }
  return text;
}

std::optional<std::string> utf8FromUtf16(std::wstring_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  const auto put = [&bytes](char32_t value) { bytes.push_back(static_cast<char>(value)); };
  for (std::size_t at = 0; at < text.size(); ++at) {
    char32_t point = static_cast<char16_t>(text[at]);
    // A valid pair is consumed whole further down, so a low surrogate met here has no high one
    // before it.
    if (point >= 0xDC00 && point <= 0xDFFF) return std::nullopt;
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (at + 1 == text.size()) return std::nullopt;
      const char32_t low = static_cast<char16_t>(text[at + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
      ++at;
    }
    if (point < 0x80) {
      put(point);
    } else if (point < 0x800) {
      put(0xC0 | (point >> 6));
      put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      put(0xE0 | (point >> 12));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    } else {
      put(0xF0 | (point >> 18));
      put(0x80 | ((point >> 12) & 0x3F));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    }
  }
  return bytes;
}

std::wstring credentialTarget(std::wstring_view service, std::wstring_view key) {
  if (service.empty() || key.empty()) {
    throw CredentialError("A secure store entry needs a service and a key");
  }
  // Only the service is barred from having a slash, so the first slash in a target always ends the
  // service. Otherwise "a/b" with "c" and "a" with "b/c" would name the same entry.
  if (service.find(L'/') != std::wstring_view::npos) {
    throw CredentialError("A secure store service name cannot contain a slash");
  }
  if (service.find(L'\0') != std::wstring_view::npos ||
      key.find(L'\0') != std::wstring_view::npos) {
    throw CredentialError("A secure store key cannot contain a NUL character");
  }
  if (service.size() + 1 + key.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    throw CredentialError("A secure store key is too long for the Windows credential store");
  }
  std::wstring target;
  target.reserve(service.size() + 1 + key.size());
  target.append(service).append(L"/").append(key);
  return target;
}

std::optional<std::wstring> readCredential(std::wstring_view service, std::wstring_view key) {
  const std::wstring target = credentialTarget(service, key);
  CREDENTIALW* found = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    // Taken straight after the failed call, before another system call can replace it.
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    fail("Cannot read an entry", code);
  }
  // From here on the buffer is freed on every way out, including the throws below.
  const std::unique_ptr<CREDENTIALW, CredentialDeleter> credential(found);
  const DWORD size = credential->CredentialBlobSize;
  if (size > kMaxCredentialBytes) {
    throw CredentialError("An entry in the Windows credential store is larger than " +
                          std::to_string(kMaxCredentialBytes) + " bytes");
  }
  if (size > 0 && credential->CredentialBlob == nullptr) {
    throw CredentialError("An entry in the Windows credential store has no value");
  }
  const std::string_view bytes(
      size > 0 ? reinterpret_cast<const char*>(credential->CredentialBlob) : "", size);
  std::optional<std::wstring> text = utf16FromUtf8(bytes);
  // Wipes the system's buffer before the result is checked, so bytes that fail to decode are
  // cleared too, and before CredFree releases it.
  SecureZeroMemory(credential->CredentialBlob, size);
  if (!text) throw CredentialError("An entry in the Windows credential store is not UTF-8 text");
  return text;
}

void writeCredential(std::wstring_view service, std::wstring_view key, std::wstring_view value) {
  std::wstring target = credentialTarget(service, key);
  std::optional<std::string> utf8 = utf8FromUtf16(value);
  if (!utf8) throw CredentialError("A secure store value is not valid Unicode text");
  SecretBytes bytes(std::move(*utf8));
  // The limit counts UTF-8 bytes, not characters: 1281 Arabic letters of two bytes each take 2562
  // and are refused. Throwing here leaves an existing entry as it was.
  if (bytes.get().size() > kMaxCredentialBytes) {
    throw CredentialError("A secure store value takes " + std::to_string(bytes.get().size()) +
                          " bytes; the Windows credential store keeps at most " +
                          std::to_string(kMaxCredentialBytes));
  }
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // The structure takes non-const pointers, so `target` is a mutable string; it and `bytes` must
  // live until CredWriteW returns.
  credential.TargetName = target.data();
  credential.CredentialBlobSize = static_cast<DWORD>(bytes.get().size());
  credential.CredentialBlob =
      bytes.get().empty() ? nullptr : reinterpret_cast<BYTE*>(bytes.get().data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) fail("Cannot write an entry", GetLastError());
}

void removeCredential(std::wstring_view service, std::wstring_view key) {
  const std::wstring target = credentialTarget(service, key);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_FOUND) fail("Cannot remove an entry", code);
  }
}

}  // namespace korvel::app::win32
