// Korvel as real processes on a private virtual display: one main instance
// per user, the hand-over of a second start, the hidden start on login, close
// to tray. A stand-in tray manager owns the display's tray selection, which is
// all Qt asks of a tray before it docks an icon there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "korvel/host/native_store.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "korvel/host/single_instance.h"

// Last: Xlib's macros (None, Status, Success) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process, ended on a bounded wait when the test is done with it.
class Process {
 public:
  Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  [[nodiscard]] bool running() { return !wait(0ms); }
  void stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ShellProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Xvfb picks a free display number and tells it through a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string fd = std::to_string(pipeFds[1]);
    xvfb = new Process(
        {"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {});
    ::close(pipeFds[1]);
    pollfd entry{pipeFds[0], POLLIN, 0};
    char text[16] = {};
    const bool ready = ::poll(&entry, 1, 30000) == 1 && ::read(pipeFds[0], text, 15) > 0;
    ::close(pipeFds[0]);
    ASSERT_TRUE(ready) << "the virtual display (Xvfb, package xvfb) did not start";
    display = std::string(":") + std::to_string(std::atoi(text));
    x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
  }
  static void TearDownTestSuite() {
    if (x != nullptr) XCloseDisplay(x);
    x = nullptr;
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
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
    environment.push_back("DISPLAY=" + display);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // No session bus: the tray is the display's, not a StatusNotifier one.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  }
  void TearDown() override {
    processes.clear();
    releaseTray();
    fs::remove_all(root);
  }

  Process& korvel(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), KORVEL_EXECUTABLE);
    processes.push_back(std::make_unique<Process>(arguments, environment));
    return *processes.back();
  }

  // Owns the tray selection of screen 0, as a tray manager does.
  void provideTray() {
    trayOwner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(x, selection, trayOwner, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = DefaultRootWindow(x);
    announce.xclient.message_type = XInternAtom(x, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(trayOwner);
    XSendEvent(x, DefaultRootWindow(x), False, StructureNotifyMask, &announce);
    XSync(x, False);
  }
  void releaseTray() {
    if (trayOwner == 0) return;
    XDestroyWindow(x, trayOwner);
    XSync(x, False);
    trayOwner = 0;
  }

  // The main window of process `pid`: a top-level window titled "Korvel" whose
  // _NET_WM_PID is that process.
  Window windowOf(pid_t pid) {
    Window rootWindow = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &rootWindow, &parent, &children, &count)) return 0;
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      const bool titled =
          XFetchName(x, children[i], &name) && name != nullptr && std::string(name) == "Korvel";
      if (name != nullptr) XFree(name);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (titled &&
          XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr && items == 1) {
        if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
          found = children[i];
        }
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  bool viewable(pid_t pid) {
    const Window window = windowOf(pid);
    XWindowAttributes attributes{};
    return window != 0 && XGetWindowAttributes(x, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  bool focused(pid_t pid) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    const Window window = windowOf(pid);
    return window != 0 && focus == window;
  }
  // The window manager's close button.
  void closeWindow(pid_t pid) {
    const Window window = windowOf(pid);
    ASSERT_NE(window, 0u);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &close);
    XSync(x, False);
  }
  // Moves the input focus away, as another program's window would take it.
  void focusElsewhere() {
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
  }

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

  static inline Process* xvfb = nullptr;
  static inline Display* x = nullptr;
  static inline std::string display;
  fs::path root;
  std::vector<std::string> environment;
  std::vector<std::unique_ptr<Process>> processes;
  Window trayOwner = 0;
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
