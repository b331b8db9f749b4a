#include "alarm_process.h"

#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/win32_alarm.h"

namespace korvel::host {

// Windows presents the alarm with the system's task dialog: no Qt at all.
int runAlarmProcess(int& /*argc*/, char** /*argv*/, const StartMode& mode) {
  platform::Win32AlarmSession session;
  platform::TaskDialogAlarm dialog;
  platform::runWin32Alarm(mode, platform::makeNativeBackends(), session, dialog);
  return 0;
}

}  // namespace korvel::host
