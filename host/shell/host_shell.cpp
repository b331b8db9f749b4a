#include "host_shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlComponent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "korvel/channel/method_channel.h"
#include "korvel/channel/qt_metatype.h"
#include "korvel/host/main_window_actions.h"
#include "korvel/host/platform/lifecycle_backends.h"
#include "korvel/host/start_on_login.h"
#ifdef _WIN32
#include <QAbstractNativeEventFilter>

#include "korvel/host/platform/win32_lifecycle.h"
#else
#include <unistd.h>

#include "alarm_spool_watcher.h"
#include "korvel/host/platform/posix_backends.h"
#include "korvel/host/platform/posix_instance.h"
#include "tray_watch.h"
#endif

namespace korvel::host {

namespace {
// Tray texts. The start-on-login item and its warning name the system the
// user signs in to.
const char* const kTrayTooltip = "Korvel · مزامنة المهام والمنبّهات";
const char* const kOpenText = "فتح Korvel";
const char* const kAddTaskText = "إضافة مهمة";
const char* const kExitText = "خروج وإيقاف المزامنة";
const char* const kOkText = "حسنًا";
#ifdef _WIN32
const char* const kStartOnLoginText = "تشغيل تلقائي عند دخول Windows";
const char* const kStartOnLoginFailed =
    "تعذر تعديل التشغيل التلقائي. تحقق من صلاحيات حساب Windows.";
#else
const char* const kStartOnLoginText = "تشغيل تلقائي عند تسجيل الدخول";
const char* const kStartOnLoginFailed = "تعذر تعديل التشغيل التلقائي. تحقق من صلاحيات حسابك.";
#endif

#ifdef _WIN32
HWND handleOf(QWindow& window) { return reinterpret_cast<HWND>(window.winId()); }

// What other processes post to the main window (a second start's tray click,
// an alarm's pending action, a receipt), taken from Qt's message loop before
// Qt sees it; also the system's colour changes for the title bar.
class MainWindowMessages final : public QAbstractNativeEventFilter {
 public:
  MainWindowMessages(HWND window, std::function<void(MainInstanceRequest)> onRequest)
      : window_(window), onRequest_(std::move(onRequest)) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
    if (type != "windows_generic_MSG") return false;
    const MSG& msg = *static_cast<const MSG*>(message);
    if (msg.hwnd != window_) return false;
    switch (msg.message) {
      case platform::kTrayCallbackMessage:
        if (msg.lParam == WM_LBUTTONUP || msg.lParam == WM_LBUTTONDBLCLK) {
          onRequest_(MainInstanceRequest::Show);
        }
        break;
      case platform::kPendingActionMessage:
        onRequest_(MainInstanceRequest::PendingAction);
        break;
      case platform::kReceiptMessage:
        onRequest_(MainInstanceRequest::Receipt);
        break;
      case WM_DWMCOLORIZATIONCOLORCHANGED:
        platform::applyTitleBarTheme(window_);
        return false;
      default:
        return false;
    }
    if (result != nullptr) *result = 0;
    return true;
  }

 private:
  HWND window_;
  std::function<void(MainInstanceRequest)> onRequest_;
};
#endif

// Frames that only advance an animation running on the render thread (the
// loading page's progress indicator while the store opens) come at most once
// per refresh interval. Where the buffer swap does not wait for the display
// (software OpenGL on X), they would otherwise follow each other as fast as
// the processor draws them, each a whole window, and take it from the start
// itself. Frames the UI thread asks for are never held back.
void paceAnimationFrames(QQuickWindow& window) {
  using Clock = std::chrono::steady_clock;
  struct Pace {
    std::atomic<bool> synced{false};
    Clock::time_point last;
    Clock::duration interval{};
  };
  auto pace = std::make_shared<Pace>();
  const qreal rate = window.screen() != nullptr ? window.screen()->refreshRate() : 0;
  pace->interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / (rate >= 30 && rate <= 480 ? rate : 60.0)));
  QObject::connect(
      &window, &QQuickWindow::beforeSynchronizing, &window, [pace] { pace->synced = true; },
      Qt::DirectConnection);
  // After the scene is synchronised, so that the UI thread never waits here.
  QObject::connect(
      &window, &QQuickWindow::beforeRendering, &window,
      [pace] {
        const Clock::time_point now = Clock::now();
        if (!pace->synced.exchange(false) && now - pace->last < pace->interval) {
          std::this_thread::sleep_for(pace->interval - (now - pace->last));
        }
        pace->last = Clock::now();
      },
      Qt::DirectConnection);
}

// The dispatcher owns its shell state; the window shares it through this.
class SharedShellState final : public ShellState {
 public:
  explicit SharedShellState(std::shared_ptr<ShellLifecycleState> state)
      : state_(std::move(state)) {}
  bool trayAvailable() override;
  bool startOnLoginEnabled() override;
  void setStartOnLoginEntry(bool enabled) override;
  void receiptRecorded(NativeStore& store) override;

 private:
  std::shared_ptr<ShellLifecycleState> state_;
};
}  // namespace

// What the window knows and the platform worker asks: whether the tray icon
// exists, and the login entry (touched only on the worker, under the lock).
class ShellLifecycleState {
 public:
  std::atomic<bool> tray{false};
  std::unique_ptr<LoginEntry> loginEntry = platform::makeLoginEntry();
  // Set before the worker runs anything: a receipt this process recorded.
  std::function<void()> receiptRecorded;
};

bool SharedShellState::trayAvailable() { return state_->tray.load(); }
bool SharedShellState::startOnLoginEnabled() { return state_->loginEntry->enabled(); }
void SharedShellState::setStartOnLoginEntry(bool enabled) { state_->loginEntry->set(enabled); }
void SharedShellState::receiptRecorded(NativeStore&) {
  if (state_->receiptRecorded) state_->receiptRecorded();
}

HostShell::HostShell(StartMode::Kind startKind)
    : startKind_(startKind),
      lifecycle_(std::make_shared<ShellLifecycleState>()),
      dispatcher_(std::make_unique<PlatformDispatcher>(
          platform::makeNativeBackends(), std::make_unique<SharedShellState>(lifecycle_))) {
  // A receipt of a call of this process is announced like one of another
  // process: the event is prepared after the call, under its own lock.
  lifecycle_->receiptRecorded = [runner = uiRunner_, this] {
    runner->post([this] { handleRequest(MainInstanceRequest::Receipt); });
  };
  registerPlatformChannels();
}

HostShell::~HostShell() {
  // Other processes' requests and channel calls stop before the window and
  // the module go away.
#ifdef _WIN32
  if (windowMessages_) QCoreApplication::instance()->removeNativeEventFilter(windowMessages_.get());
  windowMessages_.reset();
#else
  requests_.reset();
  trayWatch_.reset();
#endif
  platformWorker_->stop();
  tray_.reset();
  trayMenu_.reset();
  window_.reset();
  engine_.reset();
}

bool HostShell::trayAvailable() const { return lifecycle_->tray.load(); }

void HostShell::registerPlatformChannels() {
  channel::EventChannel(messenger_.hostSide(), kEventChannelName)
      .setStreamHandler({[this](const channel::Value&, std::shared_ptr<channel::EventSink> sink) {
                           eventSink_ = std::move(sink);
                           // An action stored while nobody listened is delivered at once.
                           deliverPendingAction();
                           return std::optional<channel::MethodError>{};
                         },
                         [this](const channel::Value&) {
                           eventSink_.reset();
                           return std::optional<channel::MethodError>{};
                         }},
                        uiRunner_);

  // The application's pass sends its reminders one call at a time: systemd
  // reloads its units once the calls pause, not once per reminder.
  dispatcher_->flushSchedulerWhenIdle();
  platformWorker_->setIdleTask(kSchedulerFlushQuiet, [this] { dispatcher_->flushScheduler(); });
  channel::MethodChannel(messenger_.hostSide(), PlatformDispatcher::kChannelName)
      .setMethodCallHandler(
          [this](channel::MethodCall call, std::unique_ptr<channel::MethodReplier> replier) {
            trace_.call(call.method);
            dispatcher_->handle(std::move(call), std::move(replier));
          },
          platformWorker_, &PlatformDispatcher::ignoresArguments);
}

void HostShell::startAlarmSpool() {
#ifndef _WIN32
  auto watcher = std::make_unique<AlarmSpoolThread>(platform::nativeLocations().alarmSpool,
                                                    QCoreApplication::applicationFilePath());
  // Without a usable folder alarms still fire where a user manager runs.
  if (watcher->start()) alarmSpool_ = std::move(watcher);
#endif
}

bool HostShell::createMainWindow(const QString& dataDirectory, QString& error) {
  engine_ = std::make_unique<QQmlEngine>();
  engine_->addImportPath(dataDirectory);
  QObject::connect(engine_.get(), &QQmlEngine::quit, QCoreApplication::instance(),
                   &QCoreApplication::quit, Qt::QueuedConnection);

  QQmlComponent component(engine_.get());
  component.setData("import Korvel.App\nMain {}\n", QUrl());
  std::unique_ptr<QObject> root(component.createWithInitialProperties({
      {"messenger", QVariant::fromValue(&messenger_.applicationSide())},
      {"x", 10},
      {"y", 10},
      {"width", 1280},
      {"height", 720},
      {"title", QStringLiteral("Korvel")},
  }));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (window == nullptr) {
    error = component.errorString();
    if (error.isEmpty()) error = QStringLiteral("The application module did not create a window");
    return false;
  }
  root.release();
  window_.reset(window);
  // The native window now, so that a system that cannot make one (no display,
  // no usable graphics) ends the start instead of failing later on its handle.
  window_->create();
  if (window_->handle() == nullptr) {
    window_.reset();
    error = QStringLiteral("The main window could not be created");
    return false;
  }
  window_->setIcon(QGuiApplication::windowIcon());
  window_->installEventFilter(this);
  paceAnimationFrames(*window_);
#ifdef _WIN32
  platform::applyTitleBarTheme(handleOf(*window_));
#endif
  return true;
}

void HostShell::start() {
  startHidden_ = startKind_ == StartMode::Kind::Startup;
  setUpTray();
  if (trayAvailable()) {
    // The login entry follows the stored wish at every start.
    platformWorker_->post([this] {
      try {
        dispatcher_->withNativeStore(
            [](NativeStore& store, ShellState& shell) { reapplyStartOnLogin(store, shell); });
      } catch (...) {
        // The entry stays as it is; the menu shows what it holds.
      }
      uiRunner_->post([this] { refreshStartOnLoginCheck(); });
    });
  } else {
    // Without a tray a hidden window could never be opened again.
    startHidden_ = false;
  }
  // Closing the window only hides it while the tray icon can bring it back.
  QGuiApplication::setQuitOnLastWindowClosed(!trayAvailable());
  if (!startHidden_) window_->show();

  startTakingRequests();
  // Other processes find this instance by its window handle on Windows, by
  // its process id elsewhere.
#ifdef _WIN32
  const auto mainWindow =
      static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(handleOf(*window_)));
#else
  const auto mainWindow = static_cast<std::int64_t>(::getpid());
#endif
  platformWorker_->post([this, mainWindow] {
    try {
      dispatcher_->withNativeStore(
          [mainWindow](NativeStore& store, ShellState&) { recordMainWindow(store, mainWindow); });
    } catch (...) {
      // The program runs on; only a second start cannot find this one.
    }
  });
}

void HostShell::setUpTray() {
#ifdef _WIN32
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
#else
  // The tray may go and come back while the program runs (a panel restart).
  if (!trayWatch_) {
    trayWatch_ = std::make_unique<TrayWatch>();
    QObject::connect(trayWatch_.get(), &TrayWatch::appeared, this, &HostShell::trayAppeared);
    QObject::connect(trayWatch_.get(), &TrayWatch::disappeared, this, &HostShell::trayDisappeared);
    QObject::connect(trayWatch_.get(), &TrayWatch::stayedAway, this, &HostShell::trayStayedAway);
  }
  if (!trayWatch_->available()) return;
#endif
  trayMenu_ = std::make_unique<QMenu>();
  trayMenu_->setLayoutDirection(Qt::RightToLeft);
  trayMenu_->addAction(QString::fromUtf8(kOpenText), this, &HostShell::restoreMainWindow);
  trayMenu_->addAction(QString::fromUtf8(kAddTaskText), this, &HostShell::addTaskFromTray);
  trayMenu_->addSeparator();
  startOnLoginAction_ = trayMenu_->addAction(QString::fromUtf8(kStartOnLoginText));
  startOnLoginAction_->setCheckable(true);
  // The checkmark is what the entry holds; a click asks for the opposite.
  QObject::connect(startOnLoginAction_, &QAction::triggered, this,
                   [this] { toggleStartOnLogin(); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(QString::fromUtf8(kExitText), this, &HostShell::exitFromTray);
  QObject::connect(trayMenu_.get(), &QMenu::aboutToShow, this,
                   [this] { refreshStartOnLoginCheck(); });

  tray_ = std::make_unique<QSystemTrayIcon>(QGuiApplication::windowIcon());
  tray_->setToolTip(QString::fromUtf8(kTrayTooltip));
  tray_->setContextMenu(trayMenu_.get());
  QObject::connect(
      tray_.get(), &QSystemTrayIcon::activated, this,
      [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
          restoreMainWindow();
        }
      });
  tray_->show();
  lifecycle_->tray = true;
}

#ifndef _WIN32
void HostShell::trayAppeared() {
  if (quitting_) return;
  if (tray_) {
    // The new host knows nothing of the icon: it is added again.
    tray_->hide();
    tray_->show();
    lifecycle_->tray = true;
  } else {
    // There was none at the start (the panel came up after the program).
    setUpTray();
  }
  QGuiApplication::setQuitOnLastWindowClosed(!trayAvailable());
}

void HostShell::trayDisappeared() {
  if (quitting_) return;
  // Nothing on the screen leads back to a hidden window now: closing the
  // window ends the program, as it does without a tray.
  lifecycle_->tray = false;
  QGuiApplication::setQuitOnLastWindowClosed(true);
}

void HostShell::trayStayedAway() {
  if (quitting_ || !window_ || window_->isVisible()) return;
  restoreMainWindow();
}
#endif

void HostShell::refreshStartOnLoginCheck() {
  if (!startOnLoginAction_) return;
  // Read on the worker: the entry is touched only under the native lock.
  platformWorker_->post([this] {
    bool enabled = false;
    try {
      dispatcher_->withNativeStore(
          [&](NativeStore&, ShellState& shell) { enabled = shell.startOnLoginEnabled(); });
    } catch (...) {
      enabled = false;
    }
    uiRunner_->post([this, enabled] {
      if (startOnLoginAction_) startOnLoginAction_->setChecked(enabled);
    });
  });
}

void HostShell::restoreMainWindow() {
  startHidden_ = false;
  if (window_) {
    window_->show();
    window_->raise();
    window_->requestActivate();
  }
  deliverPendingAction();
}

void HostShell::addTaskFromTray() {
  platformWorker_->post([this] {
    try {
      dispatcher_->withNativeStore([](NativeStore& store, ShellState&) { addTaskAction(store); });
    } catch (...) {
      // The window opens all the same.
    }
    uiRunner_->post([this] { restoreMainWindow(); });
  });
}

void HostShell::toggleStartOnLogin() {
  platformWorker_->post([this] {
    bool failed = false;
    try {
      dispatcher_->withNativeStore([](NativeStore& store, ShellState& shell) {
        setStartOnLogin(store, shell, !shell.startOnLoginEnabled());
      });
    } catch (...) {
      failed = true;
    }
    uiRunner_->post([this, failed] {
      if (failed) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Korvel"),
                        QString::fromUtf8(kStartOnLoginFailed), QMessageBox::Ok);
        box.setLayoutDirection(Qt::RightToLeft);
        // Arabic even where Qt's own translations are not installed.
        box.button(QMessageBox::Ok)->setText(QString::fromUtf8(kOkText));
        box.exec();
      }
      refreshStartOnLoginCheck();
    });
  });
}

void HostShell::exitFromTray() {
  quitting_ = true;
  if (tray_) tray_->hide();
  lifecycle_->tray = false;
  QCoreApplication::quit();
}

bool HostShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get() && event->type() == QEvent::Close && trayAvailable() && !quitting_) {
    // The window goes away from the screen only; the engine and sync run on.
    event->ignore();
    window_->hide();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void HostShell::startTakingRequests() {
#ifdef _WIN32
  windowMessages_ = std::make_unique<MainWindowMessages>(
      handleOf(*window_), [this](MainInstanceRequest request) { handleRequest(request); });
  QCoreApplication::instance()->installNativeEventFilter(windowMessages_.get());
#else
  try {
    const auto folders = platform::nativeLocations().lockFolders;
    if (folders.empty()) return;
    requests_ = std::make_unique<platform::MainInstanceServer>(
        folders.back(), platform::exePath(),
        [runner = uiRunner_, this](MainInstanceRequest request) {
          runner->post([this, request] { handleRequest(request); });
        });
  } catch (const std::exception& error) {
    // Without the socket other processes cannot reach this one; it runs on,
    // and says why.
    std::fprintf(stderr, "korvel: other processes cannot reach this instance: %s\n", error.what());
  }
#endif
}

void HostShell::handleRequest(MainInstanceRequest request) {
  switch (request) {
    case MainInstanceRequest::Show:
      restoreMainWindow();
      break;
    case MainInstanceRequest::PendingAction:
      deliverPendingAction();
      break;
    case MainInstanceRequest::Receipt:
      deliverReceipt();
      break;
  }
}

void HostShell::deliverPendingAction() {
  if (!eventSink_) return;
  platformWorker_->post([this, sink = eventSink_] {
    std::optional<channel::Map> event;
    try {
      dispatcher_->withNativeStore(
          [&](NativeStore& store, ShellState&) { event = takePendingActionEvent(store); });
    } catch (...) {
      return;  // dropped, as every failure of event delivery
    }
    if (event)
      uiRunner_->post([this, sink, value = channel::Value(std::move(*event))] {
        trace_.event("pending_action");
        sink->success(value);
      });
  });
}

void HostShell::deliverReceipt() {
  if (!eventSink_) return;
  // Under the lock on the worker like every event, so that none lands inside
  // a call or between an alarm process's writes.
  platformWorker_->post([this, sink = eventSink_] {
    try {
      dispatcher_->withNativeStore([](NativeStore&, ShellState&) {});
    } catch (...) {
      return;
    }
    uiRunner_->post([this, sink] {
      trace_.event("reminder_receipt");
      sink->success(channel::Value(receiptEvent()));
    });
  });
}

}  // namespace korvel::host
