#pragma once

// The Windows alarm process, Qt-free: the common-controls task dialog, the
// input-desktop test and the way back to the main instance.

#include <windows.h>

#include <string>

#include "korvel/host/alarm_mode.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/start_mode.h"

namespace korvel::host::platform {

// Button ids of the alarm's task dialog.
inline constexpr int kStopButton = 100;
inline constexpr int kSnoozeButton = 101;
inline constexpr int kOpenTaskButton = 102;
// TDF_ALLOW_DIALOG_CANCELLATION | TDF_CALLBACK_TIMER |
// TDF_POSITION_RELATIVE_TO_WINDOW | TDF_RTL_LAYOUT.
inline constexpr unsigned kAlarmDialogFlags = 0x3808;

// True when the input desktop can be opened for reading and is named
// "Default" (ignoring case): the secure desktop of a locked session, the
// sign-in screen or a consent prompt do not count.
[[nodiscard]] bool inputDesktopIsDefault();

// `TaskDialogIndirect` with the three answers, stop as the default, right to
// left; the checks run when the dialog is created and on every timer tick
// (about every 200 ms). A stale dialog is closed by clicking stop for it.
class TaskDialogAlarm final : public AlarmDialog {
 public:
  AlarmAnswer show(const std::string& title,
                   const std::function<bool(bool created)>& stillCurrent) override;
};

// The user's session: the input desktop, and the main instance reached by a
// posted tray click to its recorded window (after the image-path check) or
// started with `CreateProcessW` when none answers.
class Win32AlarmSession final : public AlarmSession {
 public:
  // An empty `executable` means exePathWide(), looked up when needed.
  explicit Win32AlarmSession(std::wstring executable = {});

  bool desktopUnlocked() override { return inputDesktopIsDefault(); }
  void waitUntil(std::int64_t epochMs) override;
  void openMainInstance(std::int64_t mainWindow) override;

 private:
  std::wstring executable_;
};

// `korvel --korvel-alarm <id> <generation>` on Windows: COM and the common
// controls for this thread, then the alarm decisions with the given backends
// (the machine's own in the program). Always ends normally.
void runWin32Alarm(const StartMode& mode, HostBackends backends, AlarmSession& session,
                   AlarmDialog& dialog);

}  // namespace korvel::host::platform
