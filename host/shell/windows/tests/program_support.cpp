/*
 * Starts korvel.exe and its helper as child processes, clears what they leave behind for the user,
 * and looks at their store and windows from outside. Program's constructor builds the command line
 * and environment block; its other methods ask the process handle, and waits go through waitUntil,
 * which keeps this thread's window messages flowing. readRecord holds the store's lock for the
 * length of one read, while callPlatform runs a new dispatcher in this process over the same
 * native backends. The receipt helpers build on callPlatform. resetUserState has to end running
 * programs before it deletes anything, because a live one could write its state again.
 */
#include "program_support.h"

// wincred.h, shlobj.h and tlhelp32.h need windows.h first.
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "korvel/channel/method_channel.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/host_system.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/platform/win32_scheduler.h"
#include "korvel/host/platform_dispatcher.h"
#include "korvel/host/single_instance.h"

namespace korvel::host::program {

namespace fs = std::filesystem;
using channel::Map;
using channel::Value;

namespace {

// A path of the build machine as this process names it: Wine maps the Unix
// file system to a drive of its own.
std::wstring hostPath(const char* unixPath) {
  using ToDos = LPWSTR(CDECL*)(LPCSTR);
  // Wine's kernel32 exports this function and Windows' own does not, so it is looked up at run
  // time; without it the path is merely widened. The step through void (*)() is the generic
  // function type that GCC accepts in such a cast without a warning.
  const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (toDos != nullptr) {
    if (LPWSTR converted = toDos(unixPath)) {
      std::wstring path(converted);
      // Wine allocates the converted path on the process heap and leaves it to the caller, so it
      // is freed there once copied.
      HeapFree(GetProcessHeap(), 0, converted);
      return path;
    }
  }
  return platform::toUtf16(unixPath);
}

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
  // The caller frees the path whether the call succeeded or not, and CoTaskMemFree accepts null. A
  // folder that cannot be found gives an empty string, which resetUserState checks for.
  CoTaskMemFree(path);
  return result;
}

std::wstring temporaryPath(const std::wstring& name) {
  // GetTempPathW ends the folder with a backslash, so the name follows directly. The new
  // identifier keeps the files of two programs running at once apart.
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, folder);
  return std::wstring(folder) + name + L"-" +
         platform::toUtf16(platform::WindowsSystem().newIdentifier());
}

std::string readWhole(const std::wstring& path) {
  // The child may still hold the file open for writing, so this open has to share writing or it
  // would fail with a sharing violation. A new handle starts at the beginning, so a call returns
  // the whole text so far; a missing file reads as empty.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// The environment block of this process with `changes` applied.
std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::vector<std::wstring> entries;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one, so the next entry
    // starts one past the terminator.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    // Windows compares variable names without case. The test for '=' right after the name stops
    // prefixes from matching: for PATH, the entry PATHEXT=... has an E at index 4 and stays. As an
    // earlier entry of the name is removed, the last change of a name wins.
    std::erase_if(entries, [&](const std::wstring& entry) {
      return entry.size() > name.size() && entry[name.size()] == L'=' &&
             _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
    });
    entries.push_back(name + L"=" + value);
  }
  std::wstring block;
  // The nulls are part of the string: one after an entry, and one more below to close the block.
  for (const auto& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

std::wstring commandWord(const std::wstring& argument) {
  // An empty argument has to be quoted, or it would vanish from the command line. A word such as
  // --self-test passes unchanged, a b becomes "a b", and a"b becomes "a\"b".
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring text = L"\"";
  for (const wchar_t c : argument) {
    if (c == L'"') text += L'\\';
    text += c;
  }
  return text + L"\"";
}

template <typename Work>
auto withStore(Work work) {
  // The storage and sealer move into the store while the mutex stays in backends, so backends must
  // outlive the lock. Locals go in reverse order: the lock is released first, after the result of
  // the work has been made.
  auto backends = platform::makeNativeBackends();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  const NativeLock lock(*backends.mutex);
  return work(store);
}

// The list is shared because callPlatform gives the scheduler to a dispatcher that is destroyed
// before the call returns; the test reads the tasks afterwards through its own pointer. A repeated
// id is appended beside the first entry, and deleteTask removes both.
class HeldScheduler final : public ReminderScheduler {
 public:
  explicit HeldScheduler(std::shared_ptr<HeldTasks> tasks) : tasks_(std::move(tasks)) {}
  void registerTask(const ReminderTask& task) override { tasks_->registered.push_back(task); }
  void deleteTask(std::string_view reminderId) override {
    std::erase_if(tasks_->registered,
                  [&](const ReminderTask& task) { return task.reminderId == reminderId; });
  }
  bool taskEnabled(std::string_view reminderId) override {
    return std::any_of(tasks_->registered.begin(), tasks_->registered.end(),
                       [&](const ReminderTask& task) { return task.reminderId == reminderId; });
  }
  SchedulerReach reach() override { return {true, true}; }

 private:
  std::shared_ptr<HeldTasks> tasks_;
};

}  // namespace

std::wstring korvelExe() { return hostPath(KORVEL_EXE); }
std::wstring seedTool() { return hostPath(KORVEL_SEED_TOOL); }

Program::Program(std::vector<std::wstring> arguments, const Environment& environment,
                 const std::wstring& executable) {
  outputPath_ = temporaryPath(L"korvel-output");
  // TRUE makes the handle inheritable. The child gets it because CreateProcessW below also turns
  // inheritance on; either one alone would leave the child without its output.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE output = CreateFileW(outputPath_.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The executable comes first because programs take the first word of the command line as their
  // own name.
  std::wstring command = commandWord(executable);
  for (const auto& argument : arguments) command += L" " + commandWord(argument);
  // Qt Quick draws through Wine's OpenGL; Direct3D does not work under Wine.
  std::vector<std::pair<std::wstring, std::wstring>> changes;
  for (const auto& [name, value] :
       {std::pair{L"QSG_RHI_BACKEND", L"opengl"}, std::pair{L"QSG_RENDER_LOOP", L"basic"}}) {
    // With no buffer the call returns the size needed, which counts the terminator, so 0 means the
    // variable is not set. A value already set for the test run is kept, and one in `environment`
    // replaces either, as it is applied later.
    if (GetEnvironmentVariableW(name, nullptr, 0) == 0) changes.emplace_back(name, value);
  }
  changes.insert(changes.end(), environment.begin(), environment.end());
  std::wstring block = environmentWith(changes);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
  // The Unicode flag is needed because the block is wide text and would otherwise be read as ANSI.
  if (CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    // After a failed start process_ stays null, which running(), wait() and end() take as a
    // process that is not running.
    process_ = process.hProcess;
    pid_ = process.dwProcessId;
  } else {
    ADD_FAILURE() << "cannot start " << platform::toUtf8(command) << " (" << GetLastError() << ")";
  }
  // The child holds its own inherited copy, so closing this one does not cut off its output.
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
}

Program::~Program() {
  // The process is ended and waited for first, so that its handle to the output file is closed
  // before the file is deleted.
  end();
  if (process_ != nullptr) CloseHandle(process_);
  DeleteFileW(outputPath_.c_str());
}

bool Program::running() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> Program::wait(std::chrono::milliseconds limit) const {
  if (process_ == nullptr) return std::nullopt;
  // Polling through waitUntil instead of blocking on the handle lets windows of this thread, such
  // as OtherApplication's, go on answering. A limit of 0 ms still looks once. No value means not
  // started, or not ended in time.
  const bool ended =
      waitUntil([this] { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }, limit);
  DWORD code = 0;
  if (!ended || !GetExitCodeProcess(process_, &code)) return std::nullopt;
  return code;
}

std::string Program::output() const { return readWhole(outputPath_); }

void Program::end() {
  if (!running()) return;
  TerminateProcess(process_, 1);
  // TerminateProcess only asks for the end and returns before it is complete, hence the wait, up
  // to 10 s.
  WaitForSingleObject(process_, 10000);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The condition is tested before the deadline, so a limit of 0 tests it once. It runs about
  // every 20 ms and should be quick, because its own run time can carry the wait past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    MSG message;
    // Windows of this thread get their activation messages here. Without this loop
    // OtherApplication could not react, and programs sending to its window would be held up.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

namespace {

// Ends every running korvel.exe of this build, however it was started.
void endEveryKorvel() {
  const std::wstring ours = korvelExe();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // The cheap test by file name comes first; the full path below then spares a korvel.exe from
    // another folder.
    if (_wcsicmp(entry.szExeFile, L"korvel.exe") != 0) continue;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    entry.th32ProcessID);
    // The process has ended since the snapshot, or this user may not open it.
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4] = {};
    DWORD length = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(process, 0, image, &length) &&
        _wcsicmp(image, ours.c_str()) == 0) {
      TerminateProcess(process, 1);
      // Waiting lets the process's files and registry keys close before resetUserState deletes
      // them.
      WaitForSingleObject(process, 10000);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

}  // namespace

void resetUserState(const std::vector<std::string>& reminderIds) {
  endEveryKorvel();
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Korvel");
  RegDeleteKeyValueW(HKEY_CURRENT_USER, platform::RunValueEntry::kRunKey, L"Korvel");
  for (const auto folder : {FOLDERID_RoamingAppData, FOLDERID_LocalAppData}) {
    const std::wstring base = knownFolder(folder);
    std::error_code ignored;
    // An empty base would turn this into the relative path Korvel under the working directory. The
    // error_code form reports a failed removal instead of throwing.
    if (!base.empty()) fs::remove_all(fs::path(base) / L"Korvel", ignored);
  }
  DWORD count = 0;
  PCREDENTIALW* credentials = nullptr;
  // The call fails when no credential matches, and then there is nothing to free. Otherwise the
  // array and its entries are one allocation, released by a single CredFree after the loop.
  if (CredEnumerateW(L"Korvel/*", 0, &count, &credentials)) {
    for (DWORD i = 0; i < count; ++i) {
      CredDeleteW(credentials[i]->TargetName, credentials[i]->Type, 0);
    }
    CredFree(credentials);
  }
  for (const auto& id : reminderIds) {
    try {
      platform::deleteTaskNamed(platform::reminderTaskName(platform::accountSid(), id));
    } catch (const std::exception&) {
      // No task was ever made.
    }
  }
}

Map readRecord(std::string_view key) {
  return withStore([&](NativeStore& store) { return store.readRecord(key); });
}

HWND recordedMainWindow(DWORD pid) {
  std::int64_t recorded = 0;
  try {
    // Callers poll this while the program starts, so a store that cannot be read counts as no
    // window recorded yet.
    recorded = mainWindowOf(readRecord(record_keys::kState));
  } catch (const std::exception&) {
    return nullptr;
  }
  const auto window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(recorded));
  DWORD owner = 0;
  // The record can outlive its window, and Windows reuses handle values. A number left by process
  // 100 is therefore refused when the caller asks for process 200, even if some window has that
  // handle now.
  if (recorded == 0 || !IsWindow(window) || GetWindowThreadProcessId(window, &owner) == 0 ||
      owner != pid) {
    return nullptr;
  }
  return window;
}

std::vector<HWND> windowsOf(DWORD pid, bool visibleOnly) {
  struct Search {
    DWORD pid;
    bool visibleOnly;
    std::vector<HWND> found;
  } search{pid, visibleOnly, {}};
  // EnumWindows takes a plain function pointer, so the lambda captures nothing and reaches the
  // search through its LPARAM.
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.pid && (!s.visibleOnly || IsWindowVisible(window))) {
          s.found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring windowText(HWND window) {
  wchar_t text[512] = {};
  // Through the window's own handler: the text of a control of another process.
  SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, 2000, nullptr);
  // The buffer starts zeroed and its last place is forced to null, so text is cut at 511
  // characters. A window that does not answer within 2 s does not hold up the test longer.
  text[std::size(text) - 1] = L'\0';
  return text;
}

HWND windowTitled(DWORD pid, const std::wstring& title) {
  // Hidden windows are searched too, and the whole title has to match.
  for (HWND window : windowsOf(pid, false)) {
    if (windowText(window) == title) return window;
  }
  return nullptr;
}

std::vector<std::wstring> childTexts(HWND parent) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM context) -> BOOL {
        reinterpret_cast<std::vector<std::wstring>*>(context)->push_back(windowText(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

HWND childWithText(HWND parent, const std::wstring& text) {
  struct Search {
    const std::wstring* text;
    HWND found;
  } search{&text, nullptr};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM context) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(context);
        // TRUE goes on to the next descendant; FALSE below ends the enumeration at the first
        // match.
        if (windowText(child) != *s.text) return TRUE;
        s.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

OtherApplication::OtherApplication() {
  // A class name can be registered once per process, so the static runs this for the first object
  // and later ones share the class.
  static const ATOM atom = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KorvelProgramTestOther";
    return RegisterClassW(&windowClass);
  }();
  EXPECT_NE(atom, 0);
  window_ =
      CreateWindowExW(0, L"KorvelProgramTestOther", L"Another application", WS_OVERLAPPEDWINDOW,
                      400, 300, 300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(window_, SW_SHOW);
}

// Windows lets only the thread that created a window destroy it, so the object has to go on the
// thread that made it.
OtherApplication::~OtherApplication() { DestroyWindow(window_); }

bool OtherApplication::takeForeground() {
  // The system may refuse the request or carry it out later, so the result is read from
  // GetForegroundWindow and not from this call.
  SetForegroundWindow(window_);
  return waitUntil([this] { return GetForegroundWindow() == window_; }, 5s);
}

// Only the name is made here. Until a program creates the file, lines() returns nothing.
ChannelTraceFile::ChannelTraceFile() : path_(temporaryPath(L"korvel-trace") + L".txt") {}

ChannelTraceFile::~ChannelTraceFile() { DeleteFileW(path_.c_str()); }

std::pair<std::wstring, std::wstring> ChannelTraceFile::variable() const {
  return {L"KORVEL_CHANNEL_TRACE", path_};
}

std::vector<std::string> ChannelTraceFile::lines() const {
  std::istringstream text(readWhole(path_));
  std::vector<std::string> lines;
  // Written in text mode: lines end with CR LF on Windows.
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool ChannelTraceFile::containsInOrder(std::size_t from,
                                       const std::vector<std::string>& sequence) const {
  // The file is read once, so the whole match sees one state of it. Taking the earliest match
  // suffices: in a, x, b, a the sequence a, b is found from index 0, but from index 1 the a at
  // index 3 has no b after it. An empty sequence matches.
  const auto all = lines();
  std::size_t next = 0;
  for (std::size_t i = from; i < all.size() && next < sequence.size(); ++i) {
    if (all[i] == sequence[next]) ++next;
  }
  return next == sequence.size();
}

std::unique_ptr<ReminderScheduler> heldScheduler(std::shared_ptr<HeldTasks> tasks) {
  return std::make_unique<HeldScheduler>(std::move(tasks));
}

channel::MethodResult callPlatform(const std::string& method, Map arguments,
                                   std::unique_ptr<ReminderScheduler> scheduler) {
  // This read takes and releases the lock before the dispatcher runs. Values the caller gave under
  // these two names are overwritten.
  const Map state = readRecord(record_keys::kState);
  arguments["profileId"] = readText(state, "profileId");
  arguments["activationEpoch"] = Value(readNumber(state, "activationEpoch", 0));
  auto backends = platform::makeNativeBackends();
  if (scheduler) backends.scheduler = std::move(scheduler);
  // Declared before the dispatcher, so COM is left only after the dispatcher and the scheduler it
  // owns are gone.
  const platform::ComScope com;
  PlatformDispatcher dispatcher(std::move(backends), std::make_unique<NoShell>());
  channel::Bytes reply;
  // The reply is decoded right after this call, so the code counts on the dispatcher answering
  // before handle() returns.
  dispatcher.handle({method, Value(std::move(arguments))},
                    std::make_unique<channel::MethodReplier>(
                        [&](channel::Bytes bytes) { reply = std::move(bytes); }));
  return channel::method_codec::decodeResult(reply);
}

Value successOf(const channel::MethodResult& result) {
  if (const auto* success = std::get_if<channel::Success>(&result)) return success->value;
  if (const auto* error = std::get_if<channel::MethodError>(&result)) {
    // ADD_FAILURE marks the test as failed but lets it go on, so callers get an empty value and
    // must cope with it; reminderReceipts then returns an empty list.
    ADD_FAILURE() << "platform error " << error->code << ": " << error->message.value_or("");
  } else {
    ADD_FAILURE() << "not implemented";
  }
  return {};
}

std::vector<Map> reminderReceipts(const std::string& reminderId) {
  std::vector<Map> found;
  const Value receipts = successOf(callPlatform("getReminderReceipts", Map{}));
  const auto* list = receipts.as<channel::List>();
  if (list == nullptr) return found;
  // Already oldest first.
  for (const Value& receipt : *list) {
    const auto* map = receipt.as<Map>();
    if (map != nullptr && readText(*map, "reminder_id") == reminderId) found.push_back(*map);
  }
  return found;
}

std::vector<std::string> receiptStates(const std::string& reminderId) {
  std::vector<std::string> states;
  for (const Map& receipt : reminderReceipts(reminderId)) {
    states.push_back(readText(receipt, "state"));
  }
  return states;
}

bool reminderTaskEnabled(const std::string& reminderId) {
  // The real scheduler is reached through COM, which has to be set up on this thread first.
  const platform::ComScope com;
  return platform::TaskScheduler().taskEnabled(reminderId);
}

std::vector<std::wstring> alarmCommand(const ReminderTask& task) {
  std::vector<std::wstring> words;
  std::wistringstream text(platform::toUtf16(alarmArguments(task)));
  // Words are split at white space and quotes have no meaning here, so an argument containing a
  // blank would come out as two words.
  for (std::wstring word; text >> word;) words.push_back(word);
  return words;
}

std::int64_t epochMs() { return platform::WindowsSystem().nowMs(); }

}  // namespace korvel::host::program
