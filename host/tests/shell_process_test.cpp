// Korvel as real processes on a private virtual display: one main instance
// per user, the hand-over of a second start, the hidden start on login, close
// to tray, the start-on-login entry following the stored wish.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "korvel/host/single_instance.h"
#include "support/desktop_session.h"

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Process;
using korvel::testing::waitUntil;

class ShellProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = new korvel::testing::VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(desktop->error(), "");
    std::string pattern = (fs::temp_directory_path() / "korvel-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& [name, folder] :
         {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_STATE_HOME", "state"},
          std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_RUNTIME_DIR", "run"},
          std::pair{"HOME", "home"}}) {
      ::setenv(name, (root / folder).c_str(), 1);
      environment.push_back(std::string(name) + "=" + (root / folder).string());
    }
    environment.push_back("DISPLAY=" + desktop->name());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // No session bus: the tray is the display's, not a StatusNotifier one.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  }
  void TearDown() override {
    processes.clear();
    desktop->releaseTray();
    fs::remove_all(root);
  }

  Process& korvel(std::vector<std::string> arguments = {}) {
    return korvelAt(KORVEL_EXECUTABLE, std::move(arguments));
  }
  Process& korvelAt(const fs::path& program, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), program.string());
    processes.push_back(std::make_unique<Process>(arguments, environment));
    return *processes.back();
  }

  void provideTray() { desktop->provideTray(); }
  Window windowOf(pid_t pid) { return desktop->windowOf(pid); }
  bool viewable(pid_t pid) { return desktop->viewable(pid); }
  bool focused(pid_t pid) { return desktop->focused(pid); }
  void closeWindow(pid_t pid) { ASSERT_TRUE(desktop->closeWindow(pid)); }
  void focusElsewhere() { desktop->focusElsewhere(); }

  std::int64_t recordedMainWindow() {
    auto backends = platform::makeNativeBackends();
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    try {
      const NativeLock lock(*backends.mutex);
      return host::mainWindowOf(store.readRecord("State"));
    } catch (const std::exception&) {
      return 0;
    }
  }
  bool waitForMainInstance(Process& process) {
    return waitUntil([&] { return recordedMainWindow() == process.pid(); }, 30s);
  }

  static inline korvel::testing::VirtualDisplay* desktop = nullptr;
  fs::path root;
  std::vector<std::string> environment;
  std::vector<std::unique_ptr<Process>> processes;
};

TEST_F(ShellProcessTest, SecondStartShowsAndActivatesTheRunningWindowAndEnds) {
  provideTray();
  Process& first = korvel();
  ASSERT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 30s)) << "no main window";
  ASSERT_TRUE(waitForMainInstance(first));

  // Closing hides the window; the process and its timers run on.
  closeWindow(first.pid());
  ASSERT_TRUE(waitUntil([&] { return !viewable(first.pid()); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(first.running());
  focusElsewhere();

  Process& second = korvel();
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_TRUE(waitUntil([&] { return viewable(first.pid()) && focused(first.pid()); }, 10s))
      << "the running window was not shown and activated";
  EXPECT_EQ(windowOf(second.pid()), 0u) << "the second start opened a window";
  EXPECT_TRUE(first.running());
}

// A package upgrade renames the new program over the running one, as dpkg
// does; a start of the new program still reaches the running instance.
TEST_F(ShellProcessTest, SecondStartAfterAnUpgradeInPlaceShowsTheRunningWindow) {
  provideTray();
  const fs::path installed = root / "lib" / "korvel";
  const fs::path program = installed / "korvel";
  fs::create_directories(installed);
  fs::copy_file(KORVEL_EXECUTABLE, program);
  fs::create_directory_symlink(fs::path(KORVEL_EXECUTABLE).parent_path() / "data",
                               installed / "data");
  Process& first = korvelAt(program);
  ASSERT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 30s)) << "no main window";
  ASSERT_TRUE(waitForMainInstance(first));
  closeWindow(first.pid());
  ASSERT_TRUE(waitUntil([&] { return !viewable(first.pid()); }, 10s));

  fs::copy_file(KORVEL_EXECUTABLE, installed / "korvel.dpkg-new");
  fs::rename(installed / "korvel.dpkg-new", program);
  Process& second = korvelAt(program);
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 10s))
      << "the running window was not shown after the upgrade";
  EXPECT_EQ(windowOf(second.pid()), 0u) << "the second start opened a window";
  EXPECT_TRUE(first.running());
}

// Where no private folder for the guard can be had, the start ends at once
// with the reason instead of running unguarded or ending without a word.
TEST_F(ShellProcessTest, StartWithoutAPrivateFolderFailsWithTheReason) {
  const fs::path folder = root / "state" / "korvel";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  processes.push_back(std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>&1", KORVEL_EXECUTABLE}, environment,
      true));
  Process& start = *processes.back();
  const auto message = start.readLine(10s);
  EXPECT_EQ(start.wait(10s), 1);
  ASSERT_TRUE(message.has_value()) << "nothing said";
  EXPECT_EQ(message->rfind("korvel: cannot start: ", 0), 0u) << *message;
  EXPECT_NE(message->find(folder.string()), std::string::npos) << *message;
  EXPECT_EQ(windowOf(start.pid()), 0u);
}

// The panel that holds the tray restarts while the window is hidden: when a
// tray is back within the grace period the window stays hidden and the icon
// docks again; when none comes back the window shows, and closing it then
// ends the program as it does without a tray.
TEST_F(ShellProcessTest, TrayLossShowsTheHiddenWindowUnlessATrayComesBack) {
  provideTray();
  Process& first = korvel({"--korvel-startup"});
  ASSERT_TRUE(waitForMainInstance(first));
  ASSERT_TRUE(desktop->dockRequested(10s)) << "the icon never docked";
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(viewable(first.pid()));

  desktop->releaseTray();
  std::this_thread::sleep_for(1s);
  provideTray();
  EXPECT_TRUE(desktop->dockRequested(10s)) << "the icon was not added to the new tray";
  std::this_thread::sleep_for(7s);
  EXPECT_FALSE(viewable(first.pid())) << "shown although a tray came back";

  desktop->releaseTray();
  const auto lost = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 20s))
      << "the hidden window was not shown after the tray went away";
  EXPECT_GE(Clock::now() - lost, 4s) << "shown before the grace period passed";
  closeWindow(first.pid());
  EXPECT_EQ(first.wait(10s), 0);
}

TEST_F(ShellProcessTest, StartOnLoginStaysHiddenAndASecondOneEndsAtOnce) {
  provideTray();
  Process& first = korvel({"--korvel-startup"});
  ASSERT_TRUE(waitForMainInstance(first));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(viewable(first.pid())) << "a start on login showed its window";

  const auto started = Clock::now();
  Process& again = korvel({"--korvel-startup"});
  EXPECT_EQ(again.wait(10s), 0);
  EXPECT_LT(Clock::now() - started, 2s) << "a start on login while running must end at once";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(viewable(first.pid()));
  EXPECT_TRUE(first.running());

  // A normal start opens the hidden instance.
  Process& normal = korvel();
  EXPECT_EQ(normal.wait(10s), 0);
  EXPECT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 10s));
}

TEST_F(ShellProcessTest, WithoutATrayTheWindowShowsAndClosingItEndsTheProgram) {
  Process& first = korvel({"--korvel-startup"});
  ASSERT_TRUE(waitUntil([&] { return viewable(first.pid()); }, 30s))
      << "without a tray a start on login must show its window";
  closeWindow(first.pid());
  EXPECT_EQ(first.wait(10s), 0);
}

TEST_F(ShellProcessTest, StaleRecordOfAnotherProgramMakesTheSecondStartGiveUp) {
  // The guard is held (by this test) and the record names a running process
  // of another program, as after a crash when the number was reused.
  platform::PosixSingleInstance guard(platform::nativeLocations().lockFolders);
  ASSERT_TRUE(guard.becomeMainInstance());
  Process other({"/bin/sleep", "30"}, {});
  {
    auto backends = platform::makeNativeBackends();
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    const NativeLock lock(*backends.mutex);
    recordMainWindow(store, other.pid());
  }
  const auto started = Clock::now();
  Process& second = korvel();
  EXPECT_EQ(second.wait(20s), 0);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(windowOf(second.pid()), 0u);
}

TEST_F(ShellProcessTest, PendingActionReachesTheApplicationOnListenAndOnRestore) {
  provideTray();
  auto backends = platform::makeNativeBackends();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  const auto locked = [&](const std::function<void()>& work) {
    const NativeLock lock(*backends.mutex);
    work();
  };
  const channel::Map action{
      {"action", "add_task"}, {"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}};
  locked([&] {
    store.writeRecord("State",
                      channel::Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{1}}});
    store.writeRecord("Pending", action);
  });
  const auto pendingTaken = [&] {
    bool taken = false;
    locked([&] { taken = store.readRecord("Pending").empty(); });
    return taken;
  };

  // Stored before anybody listened: delivered when the home screen listens.
  Process& first = korvel();
  ASSERT_TRUE(waitUntil(pendingTaken, 60s)) << "not delivered on listen";
  ASSERT_TRUE(waitForMainInstance(first));
  // The home screen also asks for an action after its first frame, right
  // after it starts listening; let that pass.
  std::this_thread::sleep_for(3s);

  // Stored by another process while the window is closed (as the alarm's
  // open-task answer does), then a normal start: delivered on restore.
  closeWindow(first.pid());
  ASSERT_TRUE(waitUntil([&] { return !viewable(first.pid()); }, 10s));
  locked([&] { store.writeRecord("Pending", action); });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(pendingTaken()) << "delivered before the window was restored";
  Process& second = korvel();
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_TRUE(waitUntil(pendingTaken, 10s)) << "not delivered on restore";
  EXPECT_TRUE(viewable(first.pid()));
}

TEST_F(ShellProcessTest, StoredWishCorrectsTheAutostartFileAtEveryStart) {
  provideTray();
  const fs::path file = root / "config" / "autostart" / "korvel.desktop";
  const std::string ours = "Exec=\"" + std::string(KORVEL_EXECUTABLE) + "\" --korvel-startup";
  const auto fileHolds = [&](const std::string& line) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  const auto storeWish = [&](bool enabled) {
    auto backends = platform::makeNativeBackends();
    NativeStore store(std::move(backends.storage), std::move(backends.sealer));
    const NativeLock lock(*backends.mutex);
    store.writeRecord("Settings", channel::Map{{"startOnLogin", enabled}});
  };

  // Turned on, then the executable moved (a hand-edited path): the next start
  // writes this executable's command again.
  storeWish(true);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Korvel\n"
                         "Exec=\"/opt/old/korvel\" --korvel-startup\n";
  {
    Process& first = korvel({"--korvel-startup"});
    EXPECT_TRUE(waitUntil([&] { return fileHolds(ours); }, 30s));
    first.stop();
  }
  // Turned off: an entry added by hand goes at the next start.
  storeWish(false);
  Process& second = korvel({"--korvel-startup"});
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(file); }, 30s));
  EXPECT_TRUE(second.running());
}

}  // namespace
}  // namespace korvel::host
