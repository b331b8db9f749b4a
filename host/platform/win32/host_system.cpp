/*
 * Answers small questions the host has for Windows: the time as Unix milliseconds, a new
 * identifier, the current zone's name as ICU knows it, and whether the task scheduler accepts a
 * connection. The functions share no state and can be called in any order. Creating an identifier
 * throws on failure, whereas a zone that cannot be mapped gives an empty string and an unreachable
 * scheduler gives false.
 */
#include <objbase.h>
#include <taskschd.h>

#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

// Dividing by 10000 turns ticks into milliseconds, and the constant is the span from 1601 to 1970:
// 116444736000000000 ticks give 0.
std::int64_t WindowsSystem::nowMs() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // FILETIME counts 100-nanosecond intervals since 1601-01-01.
  return static_cast<std::int64_t>(ticks / 10000) - 11644473600000LL;
}

std::string WindowsSystem::newIdentifier() {
  GUID guid{};
  if (const HRESULT result = CoCreateGuid(&guid); FAILED(result)) {
    throw StepError("Create identifier", result);
  }
  // 38 characters with the braces, plus the terminator; StringFromGUID2 counts the terminator in
  // its result, hence the comparison with 39.
  wchar_t text[39];
  if (StringFromGUID2(guid, text, 39) != 39) throw StepError("Create identifier", E_FAIL);
  // "{…}" without the braces: 36 upper-case characters.
  return toUtf8(std::wstring_view(text + 1, 36));
}

std::string windowsTimeZoneId() {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      zone.TimeZoneKeyName[0] == L'\0') {
    return "";
  }
  // Only the copy of ICU in the system folder, never one found elsewhere.
  HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (icu == nullptr) icu = LoadLibraryExW(L"icuin.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (icu == nullptr) return "";
  // Unloads ICU on every return below, so the looked-up function must not be used beyond this
  // scope.
  struct Library {
    HMODULE module;
    ~Library() { FreeLibrary(module); }
  } library{icu};

  using Lookup =
      std::int32_t(__cdecl*)(const wchar_t* windowsId, std::int32_t length, const char* region,
                             wchar_t* id, std::int32_t capacity, int* status);
  const auto lookup = reinterpret_cast<Lookup>(
      reinterpret_cast<void*>(GetProcAddress(icu, "ucal_getTimeZoneIDForWindowsID")));
  if (lookup == nullptr) return "";

  const ComScope com;
  wchar_t id[128] = {};
  int status = 0;
  // -1 marks the Windows name as null-terminated, and a null region asks for the default zone of
  // that name.
  const std::int32_t length = lookup(zone.TimeZoneKeyName, -1, nullptr, id, 128, &status);
  // ICU errors are positive and its warnings negative; length 0 means that no zone matches.
  if (status > 0 || length < 1 || length > 127) return "";
  return toUtf8(std::wstring_view(id, static_cast<std::size_t>(length)));
}

bool taskSchedulerReachable() {
  try {
    const ComScope com;
    ITaskService* service = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskService, reinterpret_cast<void**>(&service)))) {
      return false;
    }
    VARIANT empty;
    VariantInit(&empty);
    // This computer, the current user.
    const bool connected = SUCCEEDED(service->Connect(empty, empty, empty, empty));
    // Released by hand before com leaves scope, because the interface must not outlive the COM
    // initialization.
    service->Release();
    return connected;
  } catch (const HostError&) {
    return false;
  }
}

}  // namespace korvel::host::platform
