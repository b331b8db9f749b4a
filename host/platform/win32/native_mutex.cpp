#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

NamedMutex::NamedMutex(std::wstring name, std::chrono::milliseconds wait)
    : name_(std::move(name)), wait_(wait) {}

NamedMutex::~NamedMutex() { release(); }

void NamedMutex::take() {
  if (handle_ != nullptr) throw HostError("Native reminder lock unavailable");
  const std::wstring name = name_.empty() ? nativeLockName() : name_;
  HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
  if (handle == nullptr) throw HostError("Native reminder lock unavailable");
  // An owner that ended while holding the mutex leaves it abandoned; the store
  // is written whole per record, so taking it over is safe.
  const DWORD result = WaitForSingleObject(handle, static_cast<DWORD>(wait_.count()));
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    CloseHandle(handle);
    throw HostError("Native reminders are busy");
  }
  handle_ = handle;
}

void NamedMutex::release() noexcept {
  if (handle_ == nullptr) return;
  ReleaseMutex(handle_);
  CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace korvel::host::platform
