// Text conversions, step errors, COM set-up and the account identity shared by
// every Windows call of the native layer.
#include <objbase.h>
#include <sddl.h>

#include <climits>
#include <memory>
#include <vector>

#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

std::wstring toUtf16(std::string_view text) {
  if (text.empty()) return {};
  // The API takes an int length, and a larger size could turn negative in the cast, where -1 means
  // null-terminated text.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw HostError("Invalid UTF-8 text");
  const int size = static_cast<int>(text.size());
  // The first call only measures. Passing the size explicitly leaves the terminator out of the
  // count, and the flag makes malformed bytes fail instead of being replaced.
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) throw HostError("Invalid UTF-8 text");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) !=
      length) {
    throw HostError("Invalid UTF-8 text");
  }
  return wide;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw HostError("Invalid Unicode text");
  const int size = static_cast<int>(text.size());
  // Measures first, as toUtf16 does; an unpaired surrogate fails here. One UTF-16 unit can need up
  // to three bytes, so the input length would not do as a buffer size.
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (length <= 0) throw HostError("Invalid Unicode text");
  std::string narrow(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), length,
                          nullptr, nullptr) != length) {
    throw HostError("Invalid Unicode text");
  }
  return narrow;
}

// The result is printed unsigned: 0x80070005 reads 2147942405 rather than a negative number.
StepError::StepError(std::string_view step, HRESULT result)
    : HostError(std::string(step) + " failed (" +
                std::to_string(static_cast<unsigned long>(static_cast<std::uint32_t>(result))) +
                ")"),
      result_(result) {}

ComScope::ComScope() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The thread already runs in the other apartment model. COM is usable there, but this call took
  // no reference, so the destructor must not give one back. S_FALSE, already initialised, does
  // need the matching CoUninitialize.
  if (result == RPC_E_CHANGED_MODE) return;
  if (FAILED(result)) throw StepError("Initialize task scheduler", result);
  initialized_ = true;
}

ComScope::~ComScope() {
  if (initialized_) CoUninitialize();
}

std::wstring accountSid() {
  constexpr const char* kFailure = "Cannot identify Windows account";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw HostError(kFailure);
  DWORD size = 0;
  // Expected to fail, as it only asks for the size; size stays 0 when even that is not known.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  const bool ok =
      size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != FALSE;
  CloseHandle(token);
  if (!ok) throw HostError(kFailure);
  wchar_t* text = nullptr;
  // The SID pointer in TOKEN_USER points into buffer, which must therefore outlive the conversion.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    throw HostError(kFailure);
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

std::wstring nativeLockName() { return L"Local\\Korvel-Native." + accountSid(); }

std::string accountIdentity() { return toUtf8(accountSid()); }

}  // namespace korvel::host::platform
