#pragma once

// korvel.exe as real processes under Wine, for the tests of the whole
// program: starting and ending them, the user's state they share (the native
// store, the data folder, the channel trace) and their windows as the system
// sees them. Everything here is plain Win32; nothing of the program is linked
// but the host's own store and dispatcher, used the way the program uses them.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/channel/method_codec.h"
#include "korvel/channel/value.h"
#include "korvel/host/native_store.h"
#include "korvel/host/reminder_scheduler.h"

namespace korvel::host::program {

using namespace std::chrono_literals;

// The program under test and the helper that fills its database, from the
// paths the build compiled in.
[[nodiscard]] std::wstring korvelExe();
[[nodiscard]] std::wstring seedTool();

// A started program whose standard output and error go to a file of its own.
// Ended (TerminateProcess) when the object goes, unless it ended by itself.
class Program {
 public:
  using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

  // `environment` is added to (or replaces in) this process's environment.
  explicit Program(std::vector<std::wstring> arguments = {}, const Environment& environment = {},
                   const std::wstring& executable = korvelExe());
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] DWORD pid() const { return pid_; }
  [[nodiscard]] bool running() const;
  // The exit code once the process ended within `limit`.
  [[nodiscard]] std::optional<DWORD> wait(std::chrono::milliseconds limit) const;
  // Everything it wrote so far.
  [[nodiscard]] std::string output() const;
  void end();

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::wstring outputPath_;
};

// Runs this thread's window messages until `done` or `limit`; true when done.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The user's state of the program in this prefix, as on a machine that never
// ran it: every korvel.exe of this build ended, HKCU\Software\Korvel (the
// native store and Qt's settings), the Run value, the application's data
// folders, its stored credentials and the reminder tasks of `reminderIds`
// deleted.
void resetUserState(const std::vector<std::string>& reminderIds = {});

// A record of this user's native store, read under the program's lock.
[[nodiscard]] channel::Map readRecord(std::string_view key);

// The window the running main instance recorded for other processes, when
// it is a window of `pid`.
[[nodiscard]] HWND recordedMainWindow(DWORD pid);

// Top-level windows of a process (`visibleOnly`: those shown).
[[nodiscard]] std::vector<HWND> windowsOf(DWORD pid, bool visibleOnly);
[[nodiscard]] std::wstring windowText(HWND window);
// The first top-level window of `pid` titled `title`, else nullptr.
[[nodiscard]] HWND windowTitled(DWORD pid, const std::wstring& title);
// The first descendant of `parent` whose text is `text`, else nullptr.
[[nodiscard]] HWND childWithText(HWND parent, const std::wstring& text);
// The texts of every descendant of `parent`.
[[nodiscard]] std::vector<std::wstring> childTexts(HWND parent);

// A shown window of this process that takes the foreground from the program,
// as another application the user switched to.
class OtherApplication {
 public:
  OtherApplication();
  ~OtherApplication();
  OtherApplication(const OtherApplication&) = delete;
  OtherApplication& operator=(const OtherApplication&) = delete;
  // True once it is the foreground window.
  bool takeForeground();

 private:
  HWND window_ = nullptr;
};

// The channel trace a program writes when KORVEL_CHANNEL_TRACE names it.
class ChannelTraceFile {
 public:
  ChannelTraceFile();
  ~ChannelTraceFile();
  ChannelTraceFile(const ChannelTraceFile&) = delete;
  ChannelTraceFile& operator=(const ChannelTraceFile&) = delete;

  // The variable that makes a program write here.
  [[nodiscard]] std::pair<std::wstring, std::wstring> variable() const;
  [[nodiscard]] std::vector<std::string> lines() const;
  // True when lines from index `from` on contain `sequence` in this order
  // (other lines between them allowed).
  [[nodiscard]] bool containsInOrder(std::size_t from,
                                     const std::vector<std::string>& sequence) const;

 private:
  std::wstring path_;
};

// The Task Scheduler as the reminder machine sees it, when Wine cannot make
// the real one: keeps each task that would have been registered, so that a
// test starts the alarm exactly as the task would.
struct HeldTasks {
  std::vector<ReminderTask> registered;
};
[[nodiscard]] std::unique_ptr<ReminderScheduler> heldScheduler(std::shared_ptr<HeldTasks> tasks);

// One platform-channel call as the application makes it: the host's
// dispatcher on this user's native store and lock, the real Task Scheduler
// unless `scheduler` is given. The active profile and epoch of the State
// record are added to `arguments`.
[[nodiscard]] channel::MethodResult callPlatform(
    const std::string& method, channel::Map arguments,
    std::unique_ptr<ReminderScheduler> scheduler = nullptr);
// The value of a successful reply; a failed test otherwise.
[[nodiscard]] channel::Value successOf(const channel::MethodResult& result);

// The receipts of `reminderId` the application would read
// ("getReminderReceipts"), oldest first, and their states.
[[nodiscard]] std::vector<channel::Map> reminderReceipts(const std::string& reminderId);
[[nodiscard]] std::vector<std::string> receiptStates(const std::string& reminderId);

// Whether the real Task Scheduler holds an enabled task for the reminder.
[[nodiscard]] bool reminderTaskEnabled(const std::string& reminderId);

// The arguments of a task's action split into words.
[[nodiscard]] std::vector<std::wstring> alarmCommand(const ReminderTask& task);

[[nodiscard]] std::int64_t epochMs();

}  // namespace korvel::host::program
