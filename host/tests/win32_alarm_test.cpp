// The Windows alarm for real under Wine on a virtual display: the task dialog
// of a scheduled reminder shows, a change made meanwhile closes it as stale
// within a few timer ticks, and each button's answer lands in the registry
// store (the open-task answer also reaches the recorded main window). The
// alarm runs on a thread of its own, as it would in its own process; this
// thread plays the user and the application.
#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.h"
#include "korvel/channel/method_codec.h"
#include "korvel/host/field_readers.h"
#include "korvel/host/platform/win32_alarm.h"
#include "korvel/host/platform/win32_backends.h"
#include "korvel/host/platform/win32_lifecycle.h"
#include "korvel/host/platform/win32_scheduler.h"
#include "korvel/host/single_instance.h"

namespace korvel::host::platform {
namespace {

using channel::Map;
using channel::Value;
using namespace std::chrono_literals;

constexpr const char* kReminder = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kTask = "2C1B3A4D-0000-4000-8000-0000000000AA";

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the window messages of this thread until `done` or `limit`.
template <typename Condition>
bool pumpUntil(Condition done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stands in for the main window: counts the tray clicks posted to it.
class MainWindowStandIn {
 public:
  MainWindowStandIn() {
    static const ATOM atom = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = procedure;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"KorvelAlarmTestMainWindow";
      return RegisterClassW(&windowClass);
    }();
    EXPECT_NE(atom, 0);
    window_ = CreateWindowExW(0, L"KorvelAlarmTestMainWindow", L"Korvel", WS_OVERLAPPEDWINDOW, 0, 0,
                              100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~MainWindowStandIn() { DestroyWindow(window_); }
  MainWindowStandIn(const MainWindowStandIn&) = delete;
  MainWindowStandIn& operator=(const MainWindowStandIn&) = delete;

  [[nodiscard]] HWND handle() const { return window_; }
  int trayClicks = 0;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<MainWindowStandIn*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kTrayCallbackMessage && wParam == 1 &&
        lParam == WM_LBUTTONUP) {
      ++self->trayClicks;
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  HWND window_ = nullptr;
};

class Win32AlarmTest : public ::testing::Test {
 protected:
  std::wstring unique = toUtf16(WindowsSystem().newIdentifier());
  std::wstring root = L"Software\\Korvel\\AlarmTest-" + unique;
  std::wstring lockName = L"Local\\Korvel-AlarmTest." + unique;
  std::shared_ptr<testing::FakeSchedulerState> tasks =
      std::make_shared<testing::FakeSchedulerState>();
  NativeStore store{std::make_unique<RegistryRecordStorage>(root), std::make_unique<DpapiSealer>()};
  NamedMutex mutex{lockName, 10000ms};
  MainWindowStandIn mainWindow;
  std::string generation;

  HostBackends backends() {
    return HostBackends{
        std::make_unique<RegistryRecordStorage>(root), std::make_unique<DpapiSealer>(),
        std::make_unique<NamedMutex>(lockName, 10000ms), std::make_unique<WindowsSystem>(),
        std::make_unique<testing::FakeScheduler>(tasks)};
  }

  // Should the alarm fail to reach the stand-in window, it starts this
  // program as the main instance: with every test filtered out, that start
  // does nothing.
  void SetUp() override { SetEnvironmentVariableW(L"GTEST_FILTER", L"-*"); }
  void TearDown() override {
    SetEnvironmentVariableW(L"GTEST_FILTER", nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
  }

  Map read(std::string_view key) {
    NativeLock lock(mutex);
    return store.readRecord(std::string(key));
  }

  // The application's "scheduleReminder", due in a moment.
  void scheduleDueReminder() {
    {
      NativeLock lock(mutex);
      store.writeRecord(record_keys::kState,
                        Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}});
      recordMainWindow(store, reinterpret_cast<std::intptr_t>(mainWindow.handle()));
    }
    call("scheduleReminder", Map{{"id", kReminder},
                                 {"atEpochMs", WindowsSystem().nowMs() + 300},
                                 {"revision", std::int64_t{1}},
                                 {"title", "اتصل بأحمد"},
                                 {"taskId", kTask}});
    generation = readText(read(alarmKey(kReminder)), "generation");
    ASSERT_TRUE(isUuid(generation));
  }

  void call(const std::string& method, Map arguments) {
    arguments["profileId"] = "guest";
    arguments["activationEpoch"] = std::int64_t{1};
    PlatformDispatcher dispatcher(backends(), std::make_unique<NoShell>());
    channel::Bytes reply;
    dispatcher.handle({method, Value(arguments)},
                      std::make_unique<channel::MethodReplier>(
                          [&](channel::Bytes bytes) { reply = std::move(bytes); }));
    const auto result = channel::method_codec::decodeResult(reply);
    ASSERT_NE(std::get_if<channel::Success>(&result), nullptr) << method;
  }

  // The alarm of the scheduled reminder, started on its own thread.
  std::thread startAlarm() {
    return std::thread(
        [this, mode = parseStartMode({"korvel.exe", "--korvel-alarm", kReminder, generation})] {
          Win32AlarmSession session;
          TaskDialogAlarm dialog;
          runWin32Alarm(mode, backends(), session, dialog);
        });
  }

  static HWND alarmDialog() { return FindWindowW(nullptr, L"Korvel | كورفل"); }

  std::vector<std::string> receiptStates() {
    NativeLock lock(mutex);
    std::vector<std::pair<std::int64_t, std::string>> all;
    for (const auto& name : store.listRecords("Receipts")) {
      const Map receipt = store.readRecord("Receipts\\" + name);
      all.emplace_back(readNumber(receipt, "sequence", 0), readText(receipt, "state"));
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> states;
    for (auto& [sequence, state] : all) states.push_back(state);
    return states;
  }
};

TEST_F(Win32AlarmTest, TheDialogShowsAndAChangeMadeMeanwhileClosesItAsStale) {
  scheduleDueReminder();
  std::thread alarm = startAlarm();
  HWND dialog = nullptr;
  EXPECT_TRUE(pumpUntil([&] { return (dialog = alarmDialog()) != nullptr; }, 20s))
      << "no task dialog";
  EXPECT_TRUE(
      pumpUntil([&] { return readText(read(alarmKey(kReminder)), "status") == "fired"; }, 5s));
  EXPECT_GE(WindowsSystem().nowMs(), readNumber(read(alarmKey(kReminder)), "atEpochMs", 0))
      << "shown before its time";
  EXPECT_THAT(receiptStates(), ::testing::ElementsAre("scheduled_local", "fired"));
  EXPECT_TRUE(tasks->tasks.empty()) << "the task is deleted once the dialog is up";

  // The application cancels the reminder while its dialog is open. The
  // dialog is hidden at once; Wine then waits up to two seconds for the
  // window manager that Xvfb does not have before the window is destroyed.
  const std::int64_t cancelled = steadyMs();
  call("cancelReminder", Map{{"id", kReminder}, {"revision", std::int64_t{2}}});
  const bool hidden = pumpUntil([&] { return !IsWindowVisible(dialog); }, 10s);
  const std::int64_t took = steadyMs() - cancelled;
  const bool closed = pumpUntil([] { return alarmDialog() == nullptr; }, 10s);
  alarm.join();
  ASSERT_TRUE(hidden && closed) << "the stale dialog stayed open";
  std::printf("stale dialog hidden %lld ms after the cancel was sent\n",
              static_cast<long long>(took));
  // A check comes every 200 ms; the cancel itself and a loaded machine get
  // some slack.
  EXPECT_LT(took, 1000);
  EXPECT_EQ(read(alarmKey(kReminder)).at("status"), Value("cancelled"));
  EXPECT_THAT(receiptStates(), ::testing::ElementsAre("scheduled_local", "fired", "cancelled"))
      << "nothing is recorded for the closed dialog";
  EXPECT_EQ(mainWindow.trayClicks, 0);
}

TEST_F(Win32AlarmTest, EachAnswerIsRecorded) {
  const struct {
    const char* name;
    std::function<void(HWND)> answer;
    std::string status;
    bool snoozeTask;
    bool opensMainWindow;
  } cases[] = {
      {"stop", [](HWND d) { SendMessageW(d, TDM_CLICK_BUTTON, kStopButton, 0); }, "dismissed",
       false, false},
      {"snooze", [](HWND d) { SendMessageW(d, TDM_CLICK_BUTTON, kSnoozeButton, 0); }, "snoozed",
       true, false},
      {"open task", [](HWND d) { SendMessageW(d, TDM_CLICK_BUTTON, kOpenTaskButton, 0); },
       "dismissed", false, true},
      {"close button", [](HWND d) { PostMessageW(d, WM_CLOSE, 0, 0); }, "dismissed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
    tasks->tasks.clear();
    mainWindow.trayClicks = 0;
    scheduleDueReminder();
    std::thread alarm = startAlarm();
    HWND dialog = nullptr;
    const bool shown =
        pumpUntil([&] { return (dialog = alarmDialog()) != nullptr; }, 20s) &&
        pumpUntil([&] { return readText(read(alarmKey(kReminder)), "status") == "fired"; }, 5s);
    EXPECT_TRUE(shown);
    if (shown) c.answer(dialog);
    EXPECT_TRUE(pumpUntil([] { return alarmDialog() == nullptr; }, 10s));
    alarm.join();
    // The posted tray click arrives with this thread's next messages.
    pumpUntil([&] { return mainWindow.trayClicks > 0 || !c.opensMainWindow; }, 5s);

    const Map record = read(alarmKey(kReminder));
    EXPECT_EQ(record.at("status"), Value(c.status));
    EXPECT_THAT(receiptStates(), ::testing::ElementsAre("scheduled_local", "fired", c.status));
    EXPECT_EQ(tasks->tasks.contains(kReminder), c.snoozeTask);
    if (c.snoozeTask) {
      EXPECT_NE(readText(record, "generation"), generation);
      EXPECT_EQ(tasks->tasks.at(kReminder).generation, readText(record, "generation"));
    }
    EXPECT_EQ(mainWindow.trayClicks, c.opensMainWindow ? 1 : 0);
    const Map pending = read(record_keys::kPending);
    if (c.opensMainWindow) {
      EXPECT_EQ(pending, (Map{{"action", "open_task"},
                              {"taskId", kTask},
                              {"profileId", "guest"},
                              {"activationEpoch", std::int64_t{1}}}));
    } else {
      EXPECT_EQ(pending, Map{});
    }
  }
}

TEST(Win32AlarmDesktopTest, TheDesktopOfThisSessionIsTheDefaultOne) {
  EXPECT_TRUE(inputDesktopIsDefault());
}

}  // namespace
}  // namespace korvel::host::platform
