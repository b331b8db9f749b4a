// Single instance, main-window messages, the Run value and the tray of the
// Windows main window.
#include "korvel/host/platform/win32_lifecycle.h"

// commctrl.h and dwmapi.h need windows.h first.
#include <commctrl.h>
#include <dwmapi.h>

#include <vector>

#include "korvel/host/host_error.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/win32_backends.h"

namespace korvel::host::platform {

namespace {
// In wide characters: the longest path Windows supports, 32767, plus a terminator.
constexpr DWORD kPathCapacity = 32768;
// Together with subclassProc this identifies the subclass, so installing and removing must use the
// same value.
constexpr UINT_PTR kSubclassId = 0x4B56;
constexpr const char* kUnavailable = "Native reminder storage is unavailable";
constexpr const wchar_t* kRunValueName = L"Korvel";
constexpr const wchar_t* kStartOnLoginFailed =
    L"تعذر تعديل التشغيل التلقائي. تحقق من صلاحيات حساب Windows.";

// A path that does not fit makes GetModuleFileNameW return the full capacity, so that length
// counts as a failure and a cut path is never returned.
std::wstring exePathW() {
  std::vector<wchar_t> buffer(kPathCapacity);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathCapacity);
  if (length == 0 || length >= kPathCapacity) throw HostError("Cannot locate Korvel executable");
  return std::wstring(buffer.data(), length);
}

// Process-wide: the mutex lives exactly as long as the main instance.
HANDLE mainInstanceMutex = nullptr;
}  // namespace

std::string exePath() { return toUtf8(exePathW()); }

// The Local prefix confines the name to one logon session and the SID to one account, so neither
// another user nor another session blocks this one.
std::wstring mainInstanceMutexName() { return L"Local\\Korvel.Main." + accountSid(); }

// The quotes keep a path with spaces in one piece: C:\A B\k.exe becomes "C:\A B\k.exe"
// --korvel-startup. RunValueEntry both writes this text and compares against it, so after a change
// of format, values stored earlier read as disabled.
std::wstring startupCommand(const std::wstring& executable) {
  return L"\"" + executable + L"\" --korvel-startup";
}

// Returns the full path of the program that owns the window, or an empty string when the window is
// gone or its process cannot be queried. processId is filled before the process is opened, so it
// may be set even when the result is empty.
std::wstring windowProcessImage(HWND window, DWORD* processId) {
  DWORD id = 0;
  if (!IsWindow(window) || GetWindowThreadProcessId(window, &id) == 0 || id == 0) return {};
  if (processId != nullptr) *processId = id;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return {};
  std::vector<wchar_t> buffer(kPathCapacity);
  // Goes in as the buffer's capacity and comes back as the path length without the terminator.
  DWORD length = kPathCapacity;
  const bool ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &length) != FALSE;
  CloseHandle(process);
  return ok ? std::wstring(buffer.data(), length) : std::wstring();
}

// Empty when the value is missing or not a DWORD, so that callers can tell "no preference" from
// "light". A stored 0 means dark.
std::optional<bool> systemPrefersDark(const std::wstring& key) {
  DWORD light = 1;
  DWORD size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr,
                   &light, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return light == 0;
}

void applyTitleBarTheme(HWND window, const std::wstring& key) {
  const auto dark = systemPrefersDark(key);
  if (!dark) return;
  // DWMWA_USE_IMMERSIVE_DARK_MODE; older systems ignore it.
  constexpr DWORD kImmersiveDarkMode = 20;
  // The attribute is read as a four-byte BOOL, so a C++ bool cannot be passed in its place.
  const BOOL value = *dark ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof value);
}

Win32SingleInstance::Win32SingleInstance(std::wstring mutexName, std::wstring executable)
    : mutexName_(std::move(mutexName)), executable_(std::move(executable)) {}

// The existence of the named mutex is what counts; nobody ever owns or waits for it. Once this
// process is the main instance, later calls return true at once, from any object and whatever its
// mutex name.
bool Win32SingleInstance::becomeMainInstance() {
  if (mainInstanceMutex != nullptr) return true;
  const std::wstring name = mutexName_.empty() ? mainInstanceMutexName() : mutexName_;
  HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
  if (handle == nullptr) throw HostError("Main instance mutex unavailable");
  // Must directly follow the creation check, before another call can overwrite the last error.
  // CreateMutexW returns a valid handle for an existing mutex too; keeping it open would hold the
  // name alive after the real main instance has ended.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return false;
  }
  mainInstanceMutex = handle;
  return true;
}

// Delivers a request to the main instance by posting a message to its window. Window handles are
// reused by Windows, so the owner's path must first match the expected executable, ignoring case.
// True means that the message was queued, not that it was handled.
bool Win32SingleInstance::send(std::int64_t mainWindow, MainInstanceRequest request) {
  try {
    const HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(mainWindow));
    DWORD processId = 0;
    const std::wstring image = windowProcessImage(window, &processId);
    const std::wstring executable = executable_.empty() ? exePathW() : executable_;
    if (image.empty() || _wcsicmp(image.c_str(), executable.c_str()) != 0) return false;
    switch (request) {
      case MainInstanceRequest::Show:
        // Windows restricts which process may come to the front; this passes the right on, so that
        // SetForegroundWindow in restoreMainWindow can work in the other process.
        AllowSetForegroundWindow(processId);
        // The same message a click on the notification-area icon produces.
        return PostMessageW(window, kTrayCallbackMessage, 1, WM_LBUTTONUP) != FALSE;
      case MainInstanceRequest::PendingAction:
        return PostMessageW(window, kPendingActionMessage, 0, 0) != FALSE;
      case MainInstanceRequest::Receipt:
        return PostMessageW(window, kReceiptMessage, 0, 0) != FALSE;
    }
  } catch (const HostError&) {
  }
  return false;
}

std::unique_ptr<SingleInstance> makeSingleInstance() {
  return std::make_unique<Win32SingleInstance>();
}

RunValueEntry::RunValueEntry(std::wstring key, std::wstring executable)
    : key_(std::move(key)), executable_(std::move(executable)) {}

// True only when the stored command equals the expected one exactly, so an entry that starts a
// copy in another folder counts as off. A failure to read the value or find the executable also
// gives false.
bool RunValueEntry::enabled() {
  std::vector<wchar_t> buffer(65536 / sizeof(wchar_t));
  DWORD size = 65536;
  if (RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), kRunValueName, RRF_RT_REG_SZ, nullptr,
                   buffer.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  try {
    const std::wstring expected = startupCommand(executable_.empty() ? exePathW() : executable_);
    return std::wstring(buffer.data()) == expected;
  } catch (const HostError&) {
    return false;
  }
}

void RunValueEntry::set(bool enabled) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    throw HostError(kUnavailable);
  }
  LSTATUS result = ERROR_SUCCESS;
  try {
    if (enabled) {
      const std::wstring command = startupCommand(executable_.empty() ? exePathW() : executable_);
      // The size is in bytes and includes the terminator: a command of 10 characters is stored as
      // 22 bytes.
      result = RegSetValueExW(key, kRunValueName, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
      result = RegDeleteValueW(key, kRunValueName);
      // A value that is already absent is the wanted state, so switching off twice succeeds.
      if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    }
  } catch (...) {
    // Finding the executable path can throw, and the key would then stay open.
    RegCloseKey(key);
    throw;
  }
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw HostError(kUnavailable);
}

std::unique_ptr<LoginEntry> makeLoginEntry() { return std::make_unique<RunValueEntry>(); }

TrayHost::TrayHost(HWND window, bool startHidden, Actions actions)
    : window_(window), startHidden_(startHidden), actions_(std::move(actions)) {}

// The window may outlive this object, so the subclass has to go: its reference data is a pointer
// to this object.
TrayHost::~TrayHost() {
  if (trayAvailable_) deleteIcon();
  if (subclassed_) RemoveWindowSubclass(window_, subclassProc, kSubclassId);
}

// Hooks the window first and adds the icon second, since clicks on the icon arrive as window
// messages that only the subclass handles. reapply runs only when both worked. Returns whether the
// icon is there.
bool TrayHost::install(const std::function<void()>& reapply) {
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The address of this object is stored with the window, so the object must not move while the
  // subclass is installed.
  subclassed_ = SetWindowSubclass(window_, subclassProc, kSubclassId,
                                  reinterpret_cast<DWORD_PTR>(this)) != FALSE;
  if (subclassed_) addIcon();
  if (subclassed_ && trayAvailable_) {
    try {
      if (reapply) reapply();
    } catch (...) {
      // The Run value stays as it is this time.
    }
    if (startHidden_) ShowWindow(window_, SW_HIDE);
  } else {
    // Without the icon a hidden window could never be opened again.
    startHidden_ = false;
  }
  return trayAvailable_;
}

// Used at installation and again when the taskbar is recreated. The window and the ID 1 together
// identify the icon, and deleteIcon has to repeat both. No icon version is requested, so callbacks
// carry the ID in wParam and the mouse message in lParam, the form that Win32SingleInstance::send
// imitates.
bool TrayHost::addIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = reinterpret_cast<HICON>(SendMessageW(window_, WM_GETICON, ICON_SMALL, 0));
  // Falls back from the window's own small icon to that of its class, then to the system's
  // default, so the tray entry is not left blank.
  if (data.hIcon == nullptr) {
    data.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(window_, GCLP_HICONSM));
  }
  if (data.hIcon == nullptr)
    data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // Cut to fit the field, always terminated.
  const std::wstring_view tip(kTooltip);
  const std::size_t length = std::min(tip.size(), std::size(data.szTip) - 1);
  tip.copy(data.szTip, length);
  data.szTip[length] = L'\0';
  trayAvailable_ =
      actions_.notifyIcon ? actions_.notifyIcon(NIM_ADD, data) : Shell_NotifyIconW(NIM_ADD, &data);
  return trayAvailable_;
}

void TrayHost::deleteIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = 1;
  if (actions_.notifyIcon) {
    (void)actions_.notifyIcon(NIM_DELETE, data);
  } else {
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  trayAvailable_ = false;
}

// startHidden_ must be cleared before ShowWindow; otherwise the WM_WINDOWPOSCHANGING branch in
// handle would turn the showing into hiding. The posted message runs pendingAction later, from the
// message loop, once the window has been restored.
void TrayHost::restoreMainWindow() {
  startHidden_ = false;
  ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
  PostMessageW(window_, kPendingActionMessage, 0, 0);
}

// The caller owns the returned menu and has to destroy it; null means that it could not be
// created.
HMENU TrayHost::buildMenu(bool startOnLogin) const {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  AppendMenuW(menu, MF_STRING, kOpenCommand, L"فتح Korvel");
  AppendMenuW(menu, MF_STRING, kAddTaskCommand, L"إضافة مهمة");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (startOnLogin ? MF_CHECKED : MF_UNCHECKED), kStartOnLoginCommand,
              L"تشغيل تلقائي عند دخول Windows");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kExitCommand, L"خروج وإيقاف المزامنة");
  return menu;
}

void TrayHost::showTrayMenu() {
  bool startOnLogin = false;
  try {
    // Read afresh at each opening. The same value goes on to runCommand, so the choice reverses
    // the check mark the user saw, even if the registry has changed meanwhile.
    startOnLogin = actions_.startOnLoginEnabled && actions_.startOnLoginEnabled();
  } catch (...) {
    startOnLogin = false;
  }
  HMENU menu = buildMenu(startOnLogin);
  if (menu == nullptr) return;
  UINT command = 0;
  if (actions_.chooseCommand) {
    command = actions_.chooseCommand(menu);
  } else {
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without a foreground window the menu would stay open when the user clicks elsewhere; the
    // WM_NULL posted afterwards belongs to the same documented pattern.
    SetForegroundWindow(window_);
    // TPM_RETURNCMD hands back the chosen command here instead of sending WM_COMMAND, and 0 when
    // the menu is dismissed.
    command =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_LAYOUTRTL | TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                         cursor.x, cursor.y, 0, window_, nullptr));
  }
  DestroyMenu(menu);
  PostMessageW(window_, WM_NULL, 0, 0);
  runCommand(command, startOnLogin);
}

void TrayHost::runCommand(UINT command, bool startOnLogin) {
  switch (command) {
    case kOpenCommand:
      restoreMainWindow();
      break;
    case kAddTaskCommand:
      try {
        if (actions_.addTask) actions_.addTask();
      } catch (...) {
        // The window opens all the same.
      }
      restoreMainWindow();
      break;
    case kStartOnLoginCommand:
      try {
        if (actions_.setStartOnLogin) actions_.setStartOnLogin(!startOnLogin);
      } catch (...) {
        if (actions_.warn) {
          actions_.warn();
        } else {
          MessageBoxW(window_, kStartOnLoginFailed, L"Korvel",
                      MB_OK | MB_ICONWARNING | MB_RTLREADING);
        }
      }
      break;
    case kExitCommand:
      // Set before the window is destroyed, so that a WM_CLOSE arriving from here on is no longer
      // turned into hiding. deleteIcon clears trayAvailable_, which keeps the WM_NCDESTROY branch
      // from deleting the icon a second time.
      quitting_ = true;
      deleteIcon();
      DestroyWindow(window_);
      break;
    default:
      break;
  }
}

LRESULT CALLBACK TrayHost::subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR, DWORD_PTR self) {
  auto* host = reinterpret_cast<TrayHost*>(self);
  // The last message a window receives. The icon and subclass are removed here and their flags
  // cleared, so that the destructor leaves the dead window alone if this object lives longer.
  if (message == WM_NCDESTROY) {
    if (host->trayAvailable_) host->deleteIcon();
    RemoveWindowSubclass(window, subclassProc, kSubclassId);
    host->subclassed_ = false;
    return DefSubclassProc(window, message, wParam, lParam);
  }
  return host->handle(message, wParam, lParam);
}

// Runs on the window's thread for each message except WM_NCDESTROY. Messages of the program's own
// and the taskbar notice end here with 0; the rest reach the default handling, except a close that
// became a hide.
LRESULT TrayHost::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kPendingActionMessage || message == kReceiptMessage) {
    const auto& action =
        message == kPendingActionMessage ? actions_.pendingAction : actions_.receipt;
    try {
      if (action) action();
    } catch (...) {
      // Event delivery never fails visibly.
    }
    return 0;
  }
  if (message == kTrayCallbackMessage) {
    switch (static_cast<UINT>(lParam)) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        showTrayMenu();
        break;
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        restoreMainWindow();
        break;
      default:
        break;
    }
    return 0;
  }
  // The ID is 0 if registration failed, and 0 is also WM_NULL, which showTrayMenu posts; without
  // the first test that would add the icon again.
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    // Explorer restarted: add the icon again, or show the window so that the
    // user keeps a way back to it.
    if (!addIcon() && !IsWindowVisible(window_)) restoreMainWindow();
    return 0;
  }
  switch (message) {
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      // The user switched between light and dark apps.
      applyTitleBarTheme(window_);
      break;
    case WM_CLOSE:
      // Closing only hides the window while the icon offers a way back; without an icon the close
      // goes through.
      if (trayAvailable_ && !quitting_) {
        ShowWindow(window_, SW_HIDE);
        return 0;
      }
      break;
    case WM_WINDOWPOSCHANGING:
      if (startHidden_ && trayAvailable_) {
        auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
        // Turns the first attempt to show the window into hiding, until restoreMainWindow clears
        // startHidden_. Flags 0x43, for example, become 0x83: the show bit 0x40 is replaced by the
        // hide bit 0x80.
        if ((position->flags & SWP_SHOWWINDOW) != 0) {
          position->flags = (position->flags & ~SWP_SHOWWINDOW) | SWP_HIDEWINDOW;
        }
      }
      break;
    default:
      break;
  }
  return DefSubclassProc(window_, message, wParam, lParam);
}

}  // namespace korvel::host::platform
