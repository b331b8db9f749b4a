#pragma once

// What the Task Scheduler's COM interfaces need on every path: interfaces
// released and strings freed on the way out, failures raised as StepError,
// and the connection to this computer's scheduler as the current user.

#include <windows.h>
// taskschd.h needs windows.h first.
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <string>
#include <string_view>

#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

// Releases a COM interface on every path out of a function.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() { return &pointer_; }
  void** outVoid() { return reinterpret_cast<void**>(&pointer_); }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

// A BSTR made from a text, or filled by a call through out(); freed at the end.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text) : text_(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* out() { return &text_; }
  operator BSTR() const { return text_; }
  [[nodiscard]] std::wstring text() const {
    return text_ == nullptr ? std::wstring() : std::wstring(text_, SysStringLen(text_));
  }

 private:
  BSTR text_ = nullptr;
};

inline void check(HRESULT result, std::string_view step) {
  if (FAILED(result)) throw StepError(step, result);
}

inline VARIANT emptyVariant() {
  VARIANT value;
  VariantInit(&value);
  return value;
}

// This computer's Task Scheduler, as the current user, and one of its folders.
inline void openTaskFolder(Com<ITaskService>& service, Com<ITaskFolder>& folder,
                           const std::wstring& path) {
  check(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                         service.outVoid()),
        "Create task scheduler");
  check(service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant()),
        "Connect task scheduler");
  check(service->GetFolder(Bstr(path), folder.out()), "Read task folder");
}

}  // namespace korvel::host::platform
