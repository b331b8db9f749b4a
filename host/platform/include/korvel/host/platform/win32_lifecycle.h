#pragma once

// The Windows side of the main instance, Qt-free: the single-instance mutex,
// the messages other processes post to the main window, the Run value, and
// the main window's notification-area behaviour (icon, menu, close to tray).

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <functional>
#include <optional>
#include <string>

#include "korvel/host/single_instance.h"
#include "korvel/host/start_on_login.h"

namespace korvel::host::platform {

// Window messages of the main window (WM_APP range).
inline constexpr UINT kTrayCallbackMessage = 0x817D;
inline constexpr UINT kPendingActionMessage = 0x817E;
inline constexpr UINT kReceiptMessage = 0x817F;

// Tray menu command ids.
inline constexpr UINT kOpenCommand = 61001;
inline constexpr UINT kAddTaskCommand = 61002;
inline constexpr UINT kStartOnLoginCommand = 61003;
inline constexpr UINT kExitCommand = 61004;

// "Local\Korvel.Main." followed by the account SID.
[[nodiscard]] std::wstring mainInstanceMutexName();

// The command text of the Run value: the quoted path, one space and
// "--korvel-startup".
[[nodiscard]] std::wstring startupCommand(const std::wstring& executable);

// The image path of the process that owns `window`; empty when it cannot be
// told.
[[nodiscard]] std::wstring windowProcessImage(HWND window, DWORD* processId = nullptr);

inline constexpr const wchar_t* kPersonalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// True when the user chose dark apps ("AppsUseLightTheme" is 0), false for
// light; nothing when the value cannot be read as a number.
[[nodiscard]] std::optional<bool> systemPrefersDark(const std::wstring& key = kPersonalizeKey);

// Gives the window a dark or light title bar to match, when the preference
// can be read; the window keeps its title bar otherwise.
void applyTitleBarTheme(HWND window, const std::wstring& key = kPersonalizeKey);

class Win32SingleInstance final : public SingleInstance {
 public:
  // Empty texts mean the real mutex name and exePath(), looked up when needed.
  explicit Win32SingleInstance(std::wstring mutexName = {}, std::wstring executable = {});

  // Creates the named mutex and keeps its handle for the process's life when
  // it is new; closes it again when another instance made it first.
  bool becomeMainInstance() override;
  // `mainWindow` is a window handle. Posts only to a window whose process
  // runs this executable (image paths compared ignoring case); a show request
  // also lets that process take the foreground.
  bool send(std::int64_t mainWindow, MainInstanceRequest request) override;

 private:
  std::wstring mutexName_;
  std::wstring executable_;
};

// The value "Korvel" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
class RunValueEntry final : public LoginEntry {
 public:
  static constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

  // Empty `executable` means exePath(), looked up when needed.
  explicit RunValueEntry(std::wstring key = kRunKey, std::wstring executable = {});

  bool enabled() override;
  void set(bool enabled) override;

 private:
  std::wstring key_;
  std::wstring executable_;
};

// The notification-area side of the main window, attached by a window
// subclass: the icon and its menu, close to tray, a hidden start, and the
// messages 0x817D-0x817F. Everything runs on the window's thread; the store
// work is handed in as actions, which take the native lock themselves.
class TrayHost {
 public:
  struct Actions {
    // The 0x817E and 0x817F handlers: deliver on the event channel.
    std::function<void()> pendingAction;
    std::function<void()> receipt;
    // The tray's "add task"; errors are ignored.
    std::function<void()> addTask;
    // Reads and changes start on login; the change raises on failure.
    std::function<bool()> startOnLoginEnabled;
    std::function<void(bool)> setStartOnLogin;
    // Adds (NIM_ADD), deletes (NIM_DELETE) the icon; Shell_NotifyIconW when empty.
    std::function<bool(DWORD, NOTIFYICONDATAW&)> notifyIcon;
    // Shows the menu and returns the chosen command (0: none); the real
    // pop-up menu when empty.
    std::function<UINT(HMENU)> chooseCommand;
    // Tells the user that start on login could not be changed; a warning
    // message box when empty.
    std::function<void()> warn;
  };

  static constexpr const wchar_t* kTooltip = L"Korvel · مزامنة المهام والمنبّهات";

  TrayHost(HWND window, bool startHidden, Actions actions);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Subclasses the window and adds the icon; when both succeed, applies the
  // stored start-on-login wish (done by the caller through `reapply`) and
  // hides a start on login. Returns whether the tray is available.
  bool install(const std::function<void()>& reapply);

  [[nodiscard]] bool trayAvailable() const { return trayAvailable_; }
  [[nodiscard]] bool startHidden() const { return startHidden_; }

  void restoreMainWindow();
  // The menu with the start-on-login item checked as given; the caller
  // destroys it.
  [[nodiscard]] HMENU buildMenu(bool startOnLogin) const;
  void showTrayMenu();
  // `startOnLogin` is what the menu showed.
  void runCommand(UINT command, bool startOnLogin);

 private:
  static LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR id, DWORD_PTR self);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool addIcon();
  void deleteIcon();

  HWND window_;
  bool startHidden_;
  bool trayAvailable_ = false;
  bool quitting_ = false;
  bool subclassed_ = false;
  UINT taskbarCreated_ = 0;
  Actions actions_;
};

}  // namespace korvel::host::platform
