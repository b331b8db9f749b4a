// The alarm process on Windows: the task dialog and the user's session.
#include "korvel/host/platform/win32_alarm.h"

// commctrl.h needs windows.h first.
#include <commctrl.h>

#include "korvel/host/host_system.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/platform/win32_scheduler.h"

namespace korvel::host::platform {

namespace {

// What the dialog callback shares with the waiting call.
struct DialogData {
  // Borrowed from show()'s caller. It stays valid because show() does not return before the dialog
  // has ended.
  const std::function<bool(bool created)>* stillCurrent = nullptr;
  // Set once the dialog is told to close, so that later notifications no longer ask stillCurrent.
  bool closing = false;
};

// Asks stillCurrent when the dialog is created and again at each timer notification, and presses
// Stop on the dialog's behalf once the answer is no.
HRESULT CALLBACK alarmCallback(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR reference) {
  auto* data = reinterpret_cast<DialogData*>(reference);
  if ((notification != TDN_CREATED && notification != TDN_TIMER) || data->closing) return S_OK;
  const bool created = notification == TDN_CREATED;
  bool current = false;
  try {
    // An exception must not unwind through the system's dialog code that called this, so a check
    // that throws counts as "not current" and closes the dialog.
    current = (*data->stillCurrent)(created);
  } catch (...) {
    current = false;
  }
  if (!current) {
    // Closes as if stopped; the alarm ignores the answer of a stale dialog.
    data->closing = true;
    // SendMessageW returns only after the click is handled, and the click calls this callback
    // again; closing has to be true by then.
    SendMessageW(dialog, TDM_CLICK_BUTTON, kStopButton, 0);
  } else if (created) {
    MessageBeep(MB_ICONWARNING);
  }
  // S_OK also lets a clicked button close the dialog, and leaves the timer's tick count running.
  return S_OK;
}

}  // namespace

// The input desktop is the one that receives the user's keyboard and mouse. On a locked session it
// is a different one, so the open fails or the name is not "Default"; both give false.
bool inputDesktopIsDefault() {
  HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desktop == nullptr) return false;
  wchar_t name[256] = {};
  // The size is in bytes, not characters: 512 for these 256 wide characters.
  const BOOL named = GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, nullptr);
  CloseDesktop(desktop);
  name[255] = L'\0';
  return named != FALSE && _wcsicmp(name, L"Default") == 0;
}

// Blocks until the dialog closes. Failed means that a text could not be converted or the dialog
// could not be shown, never a choice of the user.
AlarmAnswer TaskDialogAlarm::show(const std::string& title,
                                  const std::function<bool(bool created)>& stillCurrent) {
  // The dialog configuration keeps only pointers into these strings, so they must live until
  // TaskDialogIndirect returns.
  std::wstring windowTitle;
  std::wstring instruction;
  std::wstring content;
  std::wstring stop;
  std::wstring snooze;
  std::wstring openTask;
  try {
    windowTitle = toUtf16(kWindowTitle);
    instruction = toUtf16(kInstruction);
    content = toUtf16(title);
    stop = toUtf16(kStop);
    snooze = toUtf16(kSnooze);
    openTask = toUtf16(kOpenTask);
  } catch (const HostError&) {
    return AlarmAnswer::Failed;
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  const TASKDIALOG_BUTTON buttons[] = {{kStopButton, stop.c_str()},
                                       {kSnoozeButton, snooze.c_str()},
                                       {kOpenTaskButton, openTask.c_str()}};
  DialogData data{&stillCurrent, false};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hInstance = GetModuleHandleW(nullptr);
  config.dwFlags = kAlarmDialogFlags;
  config.pszWindowTitle = windowTitle.c_str();
  config.pszMainInstruction = instruction.c_str();
  config.pszContent = content.c_str();
  config.cButtons = static_cast<UINT>(std::size(buttons));
  config.pButtons = buttons;
  config.nDefaultButton = kStopButton;
  config.pfCallback = alarmCallback;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&data);
  int pressed = kStopButton;
  if (FAILED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) return AlarmAnswer::Failed;
  switch (pressed) {
    case kSnoozeButton:
      return AlarmAnswer::Snooze;
    case kOpenTaskButton:
      return AlarmAnswer::OpenTask;
    default:
      // Stop, Esc and the close button.
      return AlarmAnswer::Stop;
  }
}

Win32AlarmSession::Win32AlarmSession(std::wstring executable)
    : executable_(std::move(executable)) {}

// Returns at once for a time already past. The clock is read again after every sleep: with 600 ms
// left it sleeps 600, and if the clock was set back meanwhile, it sleeps for the new remainder.
void Win32AlarmSession::waitUntil(std::int64_t epochMs) {
  WindowsSystem clock;
  for (std::int64_t now = clock.nowMs(); now < epochMs; now = clock.nowMs()) {
    Sleep(static_cast<DWORD>(epochMs - now));
  }
}

void Win32AlarmSession::openMainInstance(std::int64_t mainWindow) {
  const std::wstring executable = executable_.empty() ? exePathWide() : executable_;
  // The running instance restores its window and delivers the pending action.
  if (mainWindow != 0 &&
      Win32SingleInstance(std::wstring(), executable).send(mainWindow, MainInstanceRequest::Show)) {
    return;
  }
  // None runs: a new one reads the pending action once its home screen shows.
  std::wstring command = L"\"" + executable + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, hence the mutable data(). The quotes keep a path
  // with spaces as one argument. If the start fails, the call returns without a report.
  if (CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process)) {
    // Closing the handles does not end the new process; it only gives up this process's hold on
    // it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// Takes the backends by value: the store takes over storage and sealer, while mutex, system and
// scheduler stay owned here and are used by reference until the alarm ends.
void runWin32Alarm(const StartMode& mode, HostBackends backends, AlarmSession& session,
                   AlarmDialog& dialog) {
  try {
    const ComScope com;
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    // Every receipt written here reaches the running application: its main
    // window is told (0x817F) once the receipt is stored.
    NoShell mainWindow(std::make_unique<Win32SingleInstance>());
    // The callback refers to mainWindow and store, so both are declared first and outlive reports.
    ReminderReports reports(store, *backends.system, [&] { mainWindow.receiptRecorded(store); });
    runAlarmMode(mode,
                 AlarmServices{store, *backends.mutex, *backends.system, *backends.scheduler,
                               reports, session},
                 dialog);
  } catch (const std::exception&) {
    // An alarm ends quietly.
  }
}

}  // namespace korvel::host::platform
