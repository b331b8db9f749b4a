// The main instance in-process (offscreen, no tray): events reach the
// application from the platform worker, never by the UI thread taking the
// native lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "host_shell.h"
#include "korvel/channel/event_channel.h"
#include "korvel/channel/method_channel.h"
#include "korvel/host/platform/posix_backends.h"

namespace korvel::host {
namespace {

namespace fs = std::filesystem;
using channel::Map;
using channel::Value;

class HostShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    shell = std::make_unique<HostShell>();
    auto backends = platform::makeNativeBackends();
    store = std::make_unique<NativeStore>(std::move(backends.storage), std::move(backends.sealer));
    store->writeRecord("State", Map{{"profileId", "guest"}, {"activationEpoch", std::int64_t{2}}});
  }
  void TearDown() override {
    subscription.reset();
    shell.reset();
    fs::remove_all(root);
  }

  void listen() {
    channel::EventCallbacks callbacks;
    callbacks.onEvent = [this](const Value& event) { events.push_back(event); };
    subscription = channel::EventChannel(shell->applicationSide(), HostShell::kEventChannelName)
                       .listen(Value(), std::move(callbacks));
  }
  void storePending(const std::string& action) { store->writeRecord("Pending", pendingOf(action)); }
  static Map pendingOf(const std::string& action) {
    return Map{{"action", action}, {"profileId", "guest"}, {"activationEpoch", std::int64_t{2}}};
  }
  // Runs the event loop until `count` events arrived or `limit` passed.
  bool waitForEvents(std::size_t count, int limit = 5000) {
    return QTest::qWaitFor([&] { return events.size() >= count; }, limit);
  }

  fs::path root;
  std::unique_ptr<HostShell> shell;
  std::unique_ptr<NativeStore> store;
  std::unique_ptr<channel::EventSubscription> subscription;
  std::vector<Value> events;
};

TEST_F(HostShellTest, PendingActionIsDeliveredOnListenAndOnEachRestore) {
  storePending("add_task");
  listen();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0], Value(pendingOf("add_task")));
  EXPECT_EQ(store->readRecord("Pending"), Map{});

  // Restoring with nothing stored sends nothing; with an action, that action.
  shell->restoreMainWindow();
  QTest::qWait(300);
  EXPECT_EQ(events.size(), 1u);
  storePending("add_task");
  shell->handleRequest(MainInstanceRequest::Show);
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events[1], Value(pendingOf("add_task")));

  // Another process's "pending action changed" nudge delivers it as well.
  storePending("add_task");
  shell->handleRequest(MainInstanceRequest::PendingAction);
  ASSERT_TRUE(waitForEvents(3));
  QTest::qWait(200);
  EXPECT_EQ(events.size(), 3u) << "each action is delivered once";
}

TEST_F(HostShellTest, NothingIsDeliveredWhileNobodyListens) {
  storePending("add_task");
  shell->handleRequest(MainInstanceRequest::Show);
  shell->handleRequest(MainInstanceRequest::Receipt);
  QTest::qWait(300);
  EXPECT_EQ(store->readRecord("Pending"), pendingOf("add_task")) << "kept for the listener";
}

TEST_F(HostShellTest, ReceiptEventWaitsForTheLockWhileTheWindowStaysResponsive) {
  listen();
  ASSERT_TRUE(QTest::qWaitFor([&] { return subscription != nullptr; }, 1000));
  QTest::qWait(200);  // the listen's own delivery (nothing stored) is done

  // Another process holds the native lock, as an alarm process writing a receipt does.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const fs::path lockFile =
      platform::nativeLocations("/run/user").lockFolders.back() / "native.lock";
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  fs::create_directories(lockFile.parent_path());
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  shell->handleRequest(MainInstanceRequest::Receipt);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QElapsedTimer held;
  held.start();
  QTest::qWait(1000);
  EXPECT_TRUE(events.empty()) << "sent before the lock was free";
  EXPECT_GE(ticks, 10) << "the UI thread was blocked";

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0], Value(Map{{"type", "reminder_receipt"}}));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(HostShellTest, ConfigureLifecycleWithoutATrayIsRefused) {
  std::optional<channel::MethodResult> answer;
  channel::MethodChannel(shell->applicationSide(), "korvel/platform")
      .invokeMethod("configureLifecycle", Map{{"startOnLogin", true}},
                    [&](channel::MethodResult result) { answer = std::move(result); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
  const auto* error = std::get_if<channel::MethodError>(&*answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Windows tray is unavailable");
  EXPECT_FALSE(fs::exists(root / "config" / "autostart" / "korvel.desktop"));
}

TEST_F(HostShellTest, TheTraysExitCommandEndsTheEventLoop) {
  QTimer::singleShot(0, shell.get(), [this] { shell->exitFromTray(); });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(shell->trayAvailable());
}

}  // namespace
}  // namespace korvel::host

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
