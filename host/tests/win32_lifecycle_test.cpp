// The Windows main-instance layer for real (under Wine on a virtual display
// here, for the windows): the
// single-instance mutex across two processes, the image-path check before a
// message is posted, the Run value, and the tray behaviour of a plain Win32
// window standing in for the main window.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"

namespace korvel::host::platform {
namespace {

std::wstring uniqueText() { return toUtf16(WindowsSystem().newIdentifier()); }

std::wstring thisExecutable() {
  // Four times MAX_PATH leaves room for paths beyond the classic limit. The returned length
  // excludes the terminator, so it fits the string constructor.
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, length);
}

// Runs this test program again with only `test` selected and `variable` set;
// its exit code.
DWORD runChild(const std::string& test, const std::wstring& variable, const std::wstring& value) {
  // The child gets a copy of this process's environment when it is created, so the variable must
  // be set before that and can be cleared right after.
  SetEnvironmentVariableW(variable.c_str(), value.c_str());
  // The path is quoted because it may contain spaces. The string is not const, as CreateProcessW
  // may write to the command line it is given.
  std::wstring command = L"\"" + thisExecutable() + L"\" --gtest_filter=" + toUtf16(test);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  SetEnvironmentVariableW(variable.c_str(), nullptr);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  // Neither this start value nor the code of a child still running after the 60 seconds (259)
  // equals the 0 or 1 that the callers expect.
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// In the child: whether this second process may become the main instance.
TEST(Win32LifecycleChild, SecondProcessProbe) {
  wchar_t name[256];
  // In an ordinary run of the whole program the variable is not set and the probe skips itself.
  if (GetEnvironmentVariableW(L"KORVEL_TEST_MAIN_MUTEX", name, 256) == 0) {
    GTEST_SKIP() << "run by the hand-over test";
  }
  // The exit code carries the answer: 1 when this process became the main instance, 0 when it was
  // refused. Exiting here keeps gtest from replacing it with its own result.
  std::exit(Win32SingleInstance(name).becomeMainInstance() ? 1 : 0);
}

TEST(Win32LifecycleTest, OnlyTheFirstProcessBecomesTheMainInstance) {
  EXPECT_EQ(mainInstanceMutexName(), L"Local\\Korvel.Main." + accountSid());
  // A name of the test's own, so that a running Korvel of the same account does not decide the
  // outcome.
  const std::wstring name = L"Local\\Korvel.Main.Test-" + uniqueText();
  // Nobody holds it: the child would be first.
  EXPECT_EQ(runChild("Win32LifecycleChild.*", L"KORVEL_TEST_MAIN_MUTEX", name), 1u);
  // This object has to stay alive across the next child run, since that child must find the name
  // taken.
  Win32SingleInstance first(name);
  ASSERT_TRUE(first.becomeMainInstance());
  EXPECT_EQ(runChild("Win32LifecycleChild.*", L"KORVEL_TEST_MAIN_MUTEX", name), 0u)
      << "a second process became the main instance";
  EXPECT_TRUE(first.becomeMainInstance()) << "kept for the process's life";
}

// A plain window that records the messages it receives.
class RecordingWindow {
 public:
  RecordingWindow() {
    // The static registers the window class once per process. Several tests create this window,
    // and registering the same name again would fail.
    static const ATOM atom = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = procedure;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"KorvelTestMainWindow";
      return RegisterClassW(&windowClass);
    }();
    EXPECT_NE(atom, 0);
    handle = CreateWindowExW(0, L"KorvelTestMainWindow", L"Korvel", WS_OVERLAPPEDWINDOW, 10, 10,
                             320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Messages sent while the window is being created arrive before this pointer is set; the
    // procedure then sees null and leaves them to DefWindowProcW. From here on the object must
    // stay at its address.
    SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~RecordingWindow() {
    // Some tests have the window destroyed by the code under test, so the handle may already be
    // dead.
    if (IsWindow(handle)) DestroyWindow(handle);
  }
  // Handles what is queued for this thread and returns at once when the queue is empty; it does
  // not wait for messages still to come.
  void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }

  HWND handle = nullptr;
  std::vector<std::tuple<UINT, WPARAM, LPARAM>> received;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The application's own messages are recorded and swallowed; those below WM_APP, such as
    // WM_CLOSE, get the default handling, which for WM_CLOSE destroys the window.
    if (self != nullptr && message >= WM_APP) {
      self->received.emplace_back(message, wParam, lParam);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
};

TEST(Win32LifecycleTest, RequestsArePostedOnlyToAWindowOfThisExecutable) {
  RecordingWindow window;
  ASSERT_NE(window.handle, nullptr);
  // send() takes the window as a plain integer, so the handle goes through intptr_t to keep its
  // value.
  const auto handle = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(window.handle));
  std::wstring upper = thisExecutable();
  CharUpperW(upper.data());

  Win32SingleInstance same(L"unused", upper);  // image paths compare ignoring case
  EXPECT_TRUE(same.send(handle, MainInstanceRequest::Show));
  EXPECT_TRUE(same.send(handle, MainInstanceRequest::PendingAction));
  EXPECT_TRUE(same.send(handle, MainInstanceRequest::Receipt));
  // The requests were posted, not sent, so they reach the window procedure only once the queue is
  // run.
  window.pump();
  using Message = std::tuple<UINT, WPARAM, LPARAM>;
  // Show looks exactly like a left click on the tray icon, with 1 as the icon's id, so the window
  // needs no separate handling for it. The other two have a message each and no parameters.
  EXPECT_THAT(window.received,
              ::testing::ElementsAre(Message{0x817D, 1, WM_LBUTTONUP}, Message{0x817E, 0, 0},
                                     Message{0x817F, 0, 0}));
  window.received.clear();

  // Another program's image, a window of another process, no window at all.
  EXPECT_FALSE(Win32SingleInstance(L"unused", L"C:\\Program Files\\Other\\other.exe")
                   .send(handle, MainInstanceRequest::Show));
  HWND desktop = GetDesktopWindow();
  DWORD desktopProcess = 0;
  GetWindowThreadProcessId(desktop, &desktopProcess);
  // The desktop window normally belongs to another process. Should it belong to this one, the
  // refusal could not be expected and the check is left out.
  if (desktopProcess != GetCurrentProcessId()) {
    EXPECT_FALSE(same.send(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(desktop)),
                           MainInstanceRequest::Show));
  }
  EXPECT_FALSE(same.send(0, MainInstanceRequest::Show));
  EXPECT_FALSE(same.send(0x7FFF0001, MainInstanceRequest::Show));
  // A request posted by mistake would still sit in the queue, so it is run before checking that
  // nothing arrived.
  window.pump();
  EXPECT_TRUE(window.received.empty());
}

TEST(Win32LifecycleTest, TitleBarFollowsTheAppsThemeWhenItCanBeRead) {
  const std::wstring key = L"Software\\KorvelTests\\" + uniqueText();
  // The key does not exist yet; an unknown setting is reported as no answer and not as light.
  EXPECT_EQ(systemPrefersDark(key), std::nullopt);
  const auto put = [&](DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"AppsUseLightTheme", type, data, size),
        ERROR_SUCCESS);
  };
  const DWORD zero = 0, one = 1;
  // The value asks whether apps use the light theme, so the answer is inverted: 0 means dark, 1
  // means light.
  put(REG_DWORD, &zero, sizeof zero);
  EXPECT_EQ(systemPrefersDark(key), true);
  put(REG_DWORD, &one, sizeof one);
  EXPECT_EQ(systemPrefersDark(key), false);
  // Four bytes are L\"0\" with its terminator. The type decides: a text is not converted, even
  // when it reads like a number.
  put(REG_SZ, L"0", 4);
  EXPECT_EQ(systemPrefersDark(key), std::nullopt);
  RecordingWindow window;
  applyTitleBarTheme(window.handle, key);  // unreadable: left alone, no failure
  put(REG_DWORD, &zero, sizeof zero);
  applyTitleBarTheme(window.handle, key);
  // What the title bar looks like is not read back; the check is that both calls leave the window
  // alive.
  EXPECT_TRUE(IsWindow(window.handle));
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

class RunValueTest : public ::testing::Test {
 protected:
  // The key is not created here, so the first set(true) has to create it together with its
  // parents.
  void SetUp() override { key = L"Software\\KorvelTests\\" + uniqueText() + L"\\Run"; }
  void TearDown() override {
    // Cutting off the last part, \\Run, deletes the test's own parent key and the Run key with it.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.substr(0, key.rfind(L'\\')).c_str());
  }
  std::wstring rawValue(DWORD& type) {
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Korvel", RRF_RT_ANY, &type, buffer, &size) !=
        ERROR_SUCCESS) {
      // A marker that differs from an empty value, so a value cleared but left in place would not
      // pass as removed.
      return L"<none>";
    }
    return buffer;
  }
  std::wstring key;
  const std::wstring exe = L"C:\\Program Files\\Korvel\\korvel.exe";
};

TEST_F(RunValueTest, WrittenReadBackExactlyAndRemoved) {
  RunValueEntry entry(key, exe);
  EXPECT_FALSE(entry.enabled());
  // Removing must succeed although neither the value nor its key exists.
  entry.set(false);  // nothing to remove

  entry.set(true);
  DWORD type = 0;
  // The path contains a space, so the quotes are needed for Windows to tell the program from its
  // argument.
  EXPECT_EQ(rawValue(type), L"\"C:\\Program Files\\Korvel\\korvel.exe\" --korvel-startup");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_TRUE(entry.enabled());
  // Another case, a moved executable: off.
  EXPECT_FALSE(RunValueEntry(key, L"C:\\program files\\korvel\\korvel.exe").enabled());
  EXPECT_FALSE(RunValueEntry(key, L"D:\\Korvel\\korvel.exe").enabled());

  entry.set(false);
  EXPECT_EQ(rawValue(type), L"<none>");
  EXPECT_FALSE(entry.enabled());
}

TEST_F(RunValueTest, ValuesOfAnotherTypeOrTextCountAsOff) {
  const std::wstring command = startupCommand(exe);
  const auto put = [&](DWORD type, const std::wstring& text) {
    // The size is in bytes and includes the terminator, as registry strings require.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Korvel", type, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  // The text is right and just the type differs. The next two have the right type but lack the
  // quotes or end in an extra space.
  put(REG_MULTI_SZ, command);
  EXPECT_FALSE(RunValueEntry(key, exe).enabled());
  put(REG_SZ, L"C:\\Program Files\\Korvel\\korvel.exe --korvel-startup");
  EXPECT_FALSE(RunValueEntry(key, exe).enabled());
  put(REG_SZ, command + L" ");
  EXPECT_FALSE(RunValueEntry(key, exe).enabled());
  // The exact value counts as on, which shows that the refusals above came from the differences
  // and not from the setup.
  put(REG_SZ, command);
  EXPECT_TRUE(RunValueEntry(key, exe).enabled());
}

// The tray of a plain window, with the icon calls and the menu choice scripted.
class TrayHostTest : public ::testing::Test {
 protected:
  // The callbacks write to the fixture's members. Each test keeps its TrayHost as a local
  // variable, so the host is gone before the members they refer to.
  TrayHost::Actions actions() {
    TrayHost::Actions result;
    result.pendingAction = [this] { ++pending; };
    result.receipt = [this] { ++receipts; };
    result.addTask = [this] { ++tasksAdded; };
    result.startOnLoginEnabled = [this] { return startOnLogin; };
    result.setStartOnLogin = [this](bool enabled) {
      // Throws before the flag is changed, so a failed attempt leaves the setting as it was.
      if (startOnLoginFails) throw HostError("Native reminder storage is unavailable");
      startOnLogin = enabled;
    };
    result.notifyIcon = [this](DWORD operation, NOTIFYICONDATAW& data) {
      iconCalls.emplace_back(operation, data.uCallbackMessage);
      if (operation == NIM_ADD) tooltip = data.szTip;
      // Only adding the icon can be made to fail; other operations report success.
      return operation != NIM_ADD || iconAddWorks;
    };
    // Takes the place of showing the menu: it notes the items while the menu exists and returns
    // the scripted choice, where 0 stands for a menu closed without one.
    result.chooseCommand = [this](HMENU menu) {
      shownMenu = describe(menu);
      return nextCommand;
    };
    result.warn = [this] { ++warnings; };
    return result;
  }
  // Turns each item into one comparable text: \"-\" for a separator, otherwise the command id, the
  // caption and \" [x]\" when checked. Items are addressed by position, as separators have no id
  // to find them by.
  static std::vector<std::wstring> describe(HMENU menu) {
    std::vector<std::wstring> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      if ((state & MF_SEPARATOR) != 0) {
        items.push_back(L"-");
        continue;
      }
      wchar_t text[128] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      items.push_back(std::to_wstring(GetMenuItemID(menu, i)) + L" " + text +
                      ((state & MF_CHECKED) != 0 ? L" [x]" : L""));
    }
    return items;
  }
  // SendMessageW runs the window procedure before it returns, so the effects can be checked right
  // after, except for those that are posted. The 1 is the icon's id and lParam carries the mouse
  // event.
  void tray(UINT mouseMessage) { SendMessageW(window.handle, 0x817D, 1, mouseMessage); }

  RecordingWindow window;
  int pending = 0, receipts = 0, tasksAdded = 0, warnings = 0;
  bool startOnLogin = false, startOnLoginFails = false, iconAddWorks = true;
  UINT nextCommand = 0;
  std::vector<std::pair<DWORD, UINT>> iconCalls;
  std::vector<std::wstring> shownMenu;
  std::wstring tooltip;
};

TEST_F(TrayHostTest, StartOnLoginStaysHiddenUntilTheIconIsClicked) {
  TrayHost host(window.handle, true, actions());
  int reapplied = 0;
  ASSERT_TRUE(host.install([&] { ++reapplied; }));
  // The callback given to install runs once, after the icon could be added; without an icon it
  // does not run at all.
  EXPECT_EQ(reapplied, 1);
  EXPECT_EQ(iconCalls, (std::vector<std::pair<DWORD, UINT>>{{NIM_ADD, 0x817D}}));
  EXPECT_EQ(tooltip, TrayHost::kTooltip);

  // The engine's first-frame show is turned into a hide.
  ShowWindow(window.handle, SW_SHOWNORMAL);
  EXPECT_FALSE(IsWindowVisible(window.handle));

  tray(WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(window.handle));
  // The click ends the hidden start, so from now on showing the window is no longer turned into
  // hiding it.
  EXPECT_FALSE(host.startHidden());
  // Runs whatever the restore left in the queue before the count is checked.
  window.pump();
  EXPECT_EQ(pending, 1) << "the pending action is delivered on restore";

  // Closing hides; the window lives on. The posted event messages are handled.
  SendMessageW(window.handle, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window.handle));
  EXPECT_FALSE(IsWindowVisible(window.handle));
  // The same message that MainInstanceRequest::Receipt posts; the host answers it with the receipt
  // callback.
  PostMessageW(window.handle, 0x817F, 0, 0);
  window.pump();
  EXPECT_EQ(receipts, 1);
  tray(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(IsWindowVisible(window.handle));
  tray(WM_MOUSEMOVE);  // ignored
}

TEST_F(TrayHostTest, MenuCommandsThroughTheWindowProcedure) {
  TrayHost host(window.handle, false, actions());
  // An empty callback is accepted when there is nothing to reapply.
  ASSERT_TRUE(host.install({}));

  // Set before the menu opens: the item must show its check mark, and choosing it must store the
  // opposite, false.
  startOnLogin = true;
  nextCommand = kStartOnLoginCommand;
  tray(WM_RBUTTONUP);
  EXPECT_THAT(shownMenu, ::testing::ElementsAre(L"61001 فتح Korvel", L"61002 إضافة مهمة", L"-",
                                                L"61003 تشغيل تلقائي عند دخول Windows [x]", L"-",
                                                L"61004 خروج وإيقاف المزامنة"));
  EXPECT_FALSE(startOnLogin) << "toggled off";
  // The setter now throws. The host has to turn that into one warning, as the exception must not
  // leave through the window procedure.
  startOnLoginFails = true;
  tray(WM_CONTEXTMENU);
  EXPECT_EQ(warnings, 1);

  nextCommand = kAddTaskCommand;
  tray(WM_RBUTTONUP);
  EXPECT_EQ(tasksAdded, 1);
  // The window has not been shown in this test before, so it is the add-task command that brings
  // it up.
  EXPECT_TRUE(IsWindowVisible(window.handle));

  nextCommand = 0;  // the menu dismissed
  tray(WM_RBUTTONUP);
  window.pump();

  nextCommand = kExitCommand;
  tray(WM_RBUTTONUP);
  EXPECT_FALSE(IsWindow(window.handle)) << "exit destroys the window";
  EXPECT_EQ(iconCalls.back().first, static_cast<DWORD>(NIM_DELETE));
  // The host outlives its window here and must report that the tray is gone.
  EXPECT_FALSE(host.trayAvailable());
}

TEST_F(TrayHostTest, WithoutAnIconTheWindowShowsAndClosingDestroysIt) {
  iconAddWorks = false;
  TrayHost host(window.handle, true, actions());
  int reapplied = 0;
  EXPECT_FALSE(host.install([&] { ++reapplied; }));
  EXPECT_EQ(reapplied, 0) << "the stored wish is applied only with a tray";
  // The wish to start hidden is dropped, since without an icon nothing could bring the window
  // back.
  EXPECT_FALSE(host.startHidden());
  ShowWindow(window.handle, SW_SHOWNORMAL);
  EXPECT_TRUE(IsWindowVisible(window.handle));
  // With a tray, closing hides the window; without one it has to go through to the default
  // handling and destroy it.
  SendMessageW(window.handle, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window.handle));
}

TEST_F(TrayHostTest, ExplorerRestartAddsTheIconAgainOrShowsTheWindow) {
  TrayHost host(window.handle, true, actions());
  ASSERT_TRUE(host.install({}));
  // Registering the same text gives the same number in every process of the session, so this is
  // the message Explorer broadcasts when it creates the taskbar.
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  SendMessageW(window.handle, taskbarCreated, 0, 0);
  // One call from install and one from the restart. Adding the icon again does not end the hidden
  // start, so the window stays hidden.
  EXPECT_EQ(iconCalls.size(), 2u);
  EXPECT_FALSE(IsWindowVisible(window.handle));

  iconAddWorks = false;
  SendMessageW(window.handle, taskbarCreated, 0, 0);
  EXPECT_TRUE(IsWindowVisible(window.handle)) << "no way back without the icon";
  EXPECT_FALSE(host.trayAvailable());
}

}  // namespace
}  // namespace korvel::host::platform
