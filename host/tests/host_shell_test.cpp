// The main instance in-process (offscreen, no tray): events reach the
// application from the platform worker, never by the UI thread taking the
// native lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <string_view>

extern char** environ;

#include "host_shell.h"
#include "korvel/channel/event_channel.h"
#include "korvel/channel/method_channel.h"
#include "korvel/host/host_system.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/platform/native_backends.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "korvel/host/reminder_reports.h"
#include "korvel/host/single_instance.h"
#include "tray_watch.h"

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

// Another process (an alarm) records a receipt and keeps the native lock: the
// window hears of it at once, yet the event waits on the platform worker
// until the lock is free while the UI thread runs on.
TEST_F(HostShellTest, ReceiptOfAnotherProcessArrivesOnceItsLockIsFreeWhileTheUiRuns) {
  // This process as the main instance, as the program's start makes it.
  const auto folders = platform::nativeLocations().lockFolders;
  platform::PosixSingleInstance guard(folders);
  ASSERT_TRUE(guard.becomeMainInstance());
  platform::MainInstanceServer requests(
      folders.back(), platform::exePath(), [this](MainInstanceRequest request) {
        QMetaObject::invokeMethod(
            shell.get(), [this, request] { shell->handleRequest(request); }, Qt::QueuedConnection);
      });
  recordMainWindow(*store, ::getpid());
  listen();
  QTest::qWait(200);  // the listen's own delivery (nothing stored) is done
  ASSERT_TRUE(events.empty());

  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  char self[] = "/proc/self/exe";
  std::string program = fs::read_symlink(self).string();
  char mode[] = "--record-receipt-holding-the-lock";
  char* argv[] = {program.data(), mode, nullptr};
  pid_t writer = -1;
  ASSERT_EQ(::posix_spawn(&writer, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char byte = 0;
  ASSERT_EQ(::read(fromChild[0], &byte, 1), 1) << "the writer ended early";

  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QTest::qWait(1000);
  EXPECT_TRUE(events.empty()) << "sent before the lock was free";
  EXPECT_GE(ticks, 10) << "the UI thread was blocked";

  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0], Value(Map{{"type", "reminder_receipt"}}));
  EXPECT_EQ(store->listRecords("Receipts").size(), 1u);
  QTest::qWait(200);
  EXPECT_EQ(events.size(), 1u);
  for (int fd : {toChild[1], fromChild[0]}) ::close(fd);
}

// A receipt of one of this process's own calls is announced the same way.
TEST_F(HostShellTest, ReceiptOfACallOfThisProcessIsAnnouncedOnce) {
  listen();
  QTest::qWait(200);
  std::optional<channel::MethodResult> answer;
  channel::MethodChannel(shell->applicationSide(), "korvel/platform")
      .invokeMethod("scheduleReminder",
                    Map{{"profileId", "guest"},
                        {"activationEpoch", std::int64_t{2}},
                        {"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        {"atEpochMs", std::int64_t{QDateTime::currentMSecsSinceEpoch() + 3600000}},
                        {"revision", std::int64_t{1}},
                        {"title", "اتصل بأحمد"},
                        {"taskId", nullptr},
                        {"serverRevision", std::int64_t{0}}},
                    [&](channel::MethodResult result) { answer = std::move(result); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0], Value(Map{{"type", "reminder_receipt"}}));
  QTest::qWait(300);
  EXPECT_EQ(events.size(), store->listRecords("Receipts").size());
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

// A session bus of the test's own: dbus-daemon started for it, ended with it.
class PrivateBus {
 public:
  PrivateBus() {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char program[] = "/usr/bin/dbus-daemon";
    char session[] = "--session";
    char noFork[] = "--nofork";
    char print[] = "--print-address";
    char* argv[] = {program, session, noFork, print, nullptr};
    const bool started = ::posix_spawn(&daemon_, program, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    char c = 0;
    while (started && ::read(output[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(output[0]);
  }
  ~PrivateBus() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon (package dbus) did not start.
  [[nodiscard]] QString address() const { return QString::fromStdString(address_); }
  // A new connection to this bus under `name`.
  [[nodiscard]] QDBusConnection connect(const QString& name) const {
    return QDBusConnection::connectToBus(address(), name);
  }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

// What the watch said, in order.
struct TrayEvents {
  explicit TrayEvents(TrayWatch& watch) {
    QObject::connect(&watch, &TrayWatch::appeared, [this] { said.push_back("appeared"); });
    QObject::connect(&watch, &TrayWatch::disappeared, [this] { said.push_back("disappeared"); });
    QObject::connect(&watch, &TrayWatch::stayedAway, [this] { said.push_back("stayed away"); });
  }
  bool waitFor(std::size_t count, int limit = 5000) {
    return QTest::qWaitFor([&] { return said.size() >= count; }, limit);
  }
  std::vector<std::string> said;
};

// A panel that restarts takes its StatusNotifier watcher off the bus and puts
// a new one there, and a new panel may take the watcher's name over: each new
// watcher gets the icon again, and the hidden window is shown only when no
// watcher came back within the grace period.
TEST(TrayWatchTest, FollowsTheStatusNotifierWatcherOnTheSessionBus) {
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus) did not start";
  constexpr std::chrono::milliseconds grace{1500};
  const QString watcherName = QString::fromLatin1(TrayWatch::kWatcherService);
  QDBusConnection shellSide = bus.connect(QStringLiteral("shell"));
  ASSERT_TRUE(shellSide.isConnected()) << qPrintable(shellSide.lastError().message());
  TrayWatch watch(shellSide, grace);
  TrayEvents events(watch);
  EXPECT_FALSE(watch.available()) << "no watcher on the bus yet";

  // A panel holds the watcher's name on a connection of its own; no handle
  // is kept here, so that dropping the connection is the panel ending.
  const auto startPanel = [&](const QString& name) {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.connect(name).interface()->registerService(
            watcherName, QDBusConnectionInterface::ReplaceExistingService,
            QDBusConnectionInterface::AllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
  };
  using Said = std::vector<std::string>;

  // The panel comes up after the program; another one takes over.
  ASSERT_TRUE(startPanel(QStringLiteral("panel")));
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_TRUE(watch.available());
  ASSERT_TRUE(startPanel(QStringLiteral("other panel")));
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.said, (Said{"appeared", "appeared"}));

  // It restarts: its watcher goes with the process, a new one follows soon.
  QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
  QDBusConnection::disconnectFromBus(QStringLiteral("other panel"));
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_FALSE(watch.available());
  QTest::qWait(static_cast<int>(grace.count() / 5));
  ASSERT_TRUE(startPanel(QStringLiteral("restarted")));
  ASSERT_TRUE(events.waitFor(4));
  QTest::qWait(static_cast<int>(grace.count() * 3 / 2));
  EXPECT_EQ(events.said, (Said{"appeared", "appeared", "disappeared", "appeared"}));
  EXPECT_TRUE(watch.available());

  // It goes for good: the grace period passes first.
  QElapsedTimer clock;
  clock.start();
  QDBusConnection::disconnectFromBus(QStringLiteral("restarted"));
  ASSERT_TRUE(events.waitFor(6, 10000));
  EXPECT_GE(clock.elapsed(), grace.count());
  EXPECT_EQ(events.said, (Said{"appeared", "appeared", "disappeared", "appeared", "disappeared",
                               "stayed away"}));
  EXPECT_FALSE(watch.available());
}

}  // namespace
}  // namespace korvel::host

namespace {

// The other process of the receipt test: records one receipt under the
// native lock as an alarm process does, says so on standard output and keeps
// the lock until a byte arrives on standard input.
int recordReceiptHoldingTheLock() {
  using namespace korvel::host;
  auto backends = platform::makeNativeBackends();
  NativeStore store(std::move(backends.storage), std::move(backends.sealer));
  NoShell mainWindow(platform::makeSingleInstance());
  ReminderReports reports(store, *backends.system, [&] { mainWindow.receiptRecorded(store); });
  const NativeLock lock(*backends.mutex);
  reports.addReceipt(korvel::channel::Map{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                          {"profileId", "guest"},
                                          {"activationEpoch", std::int64_t{2}}},
                     "fired", nullptr, "", "");
  (void)!::write(1, "x", 1);
  char byte;
  (void)!::read(0, &byte, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--record-receipt-holding-the-lock") {
    return recordReceiptHoldingTheLock();
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
