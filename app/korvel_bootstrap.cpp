#include "korvel_bootstrap.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <chrono>

#include <qcoro/qcorosignal.h>

#ifdef Q_OS_LINUX
#include "platform/background_scheduler.h"
#endif
#include "platform/platform_bridge.h"
#include "platform/secure_store.h"

namespace korvel::app {

// Everything one opening attempt needs. Shared with the opening coroutine, so
// that it stays alive while the coroutine waits even when the root screen
// has gone away meanwhile.
struct KorvelBootstrap::Session {
  explicit Session(channel::BinaryMessenger& messenger) : bridge(messenger, context) {}

  QObject context;  // where host replies resume
  PlatformBridge bridge;
  KeychainStore secureStore;
  std::unique_ptr<LocalDatabase> database;
  std::unique_ptr<AppStore> store;
  bool removed = false;
  bool opening = true;  // `open` still runs and will release what it opened
};

KorvelBootstrap::KorvelBootstrap(QObject* parent) : QObject(parent) {}

KorvelBootstrap::~KorvelBootstrap() {
  if (!session_) return;
  session_->removed = true;
  if (session_->store) session_->store->dispose();
  if (!session_->opening) release(session_);
}

// Operations of the store may still be suspended (on the database, the
// server or the host) when the root screen goes: freeing the store or the
// database under them would let them resume into freed memory, and freeing
// the database at once would block this thread until its queue ran out. So
// the store is disposed (its operations stop at their next check), the
// database closes after the work queued before, and both are freed only once
// the last operation has ended, on a later turn of the event loop.
QCoro::Task<void> KorvelBootstrap::release(std::shared_ptr<Session> session) {
  if (session->store) session->store->dispose();
  if (session->database) {
    try {
      co_await session->database->close();
    } catch (const std::exception&) {
      // Closing failed: the connection goes with the database object.
    }
  }
  if (AppStore* store = session->store.get()) {
    for (;;) {
      while (store->runningOperations() > 0) co_await qCoro(store, &AppStore::idle);
      // `idle` is sent from inside the last operation: let it unwind first.
      QTimer nextTurn;
      nextTurn.setSingleShot(true);
      nextTurn.start(0);
      co_await qCoro(&nextTurn, &QTimer::timeout);
      if (store->runningOperations() == 0) break;
    }
  }
  session->store.reset();
  session->database.reset();
}

namespace {

QQuickWindow* windowOf(QObject* object) {
  for (; object != nullptr; object = object->parent()) {
    if (auto* window = qobject_cast<QQuickWindow*>(object)) return window;
    if (auto* item = qobject_cast<QQuickItem*>(object); item != nullptr && item->window()) {
      return item->window();
    }
  }
  return nullptr;
}

}  // namespace

void KorvelBootstrap::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  messenger_ = messenger;
  emit messengerChanged();
  if (completed_ && !session_) start();
}

void KorvelBootstrap::componentComplete() {
  completed_ = true;
  // The store starts at once, also in a window that starts hidden and draws
  // nothing yet; the home screen waits for the first frame instead (below).
  if (QQuickWindow* window = windowOf(parent())) {
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
          frameDrawn_ = true;
          if (readyWaitsForFrame_) {
            readyWaitsForFrame_ = false;
            setStatus(Status::Ready, QString());
          }
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  if (messenger_ != nullptr && !session_) start();
}

void KorvelBootstrap::showReady() {
  const QQuickWindow* window = windowOf(parent());
  if (window != nullptr && window->isVisible() && !frameDrawn_) {
    readyWaitsForFrame_ = true;
    return;
  }
  setStatus(Status::Ready, QString());
}

AppStore* KorvelBootstrap::store() const {
  return status_ == Status::Ready && session_ ? session_->store.get() : nullptr;
}

void KorvelBootstrap::retry() {
  if (status_ == Status::Failed) start();
}

void KorvelBootstrap::start() {
  if (messenger_ == nullptr) return;
  setStatus(Status::Loading, QString());
  session_ = std::make_shared<Session>(*messenger_);
  open(session_, this);
}

void KorvelBootstrap::setStatus(Status status, QString errorText) {
  status_ = status;
  errorText_ = std::move(errorText);
  emit statusChanged();
}

QCoro::Task<void> KorvelBootstrap::open(std::shared_ptr<Session> session,
                                        QPointer<KorvelBootstrap> root) {
  bool failed = false;
  try {
    session->database = co_await LocalDatabase::open();
    if (!session->removed) {
      StoreServices services{session->bridge, session->secureStore};
#ifdef Q_OS_LINUX
      services.configureBackground = [](bool enabled) {
        return configureBackgroundSync(enabled, QCoreApplication::applicationFilePath());
      };
#endif
      session->store = std::make_unique<AppStore>(*session->database, std::move(services));
      co_await session->store->initialize();
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (session->removed || root == nullptr || root->session_ != session) {
    // The root screen went away (or started again) while this attempt ran.
    co_await release(session);
    co_return;
  }
  if (failed) {
    co_await release(session);
    session->opening = false;
    if (root != nullptr && root->session_ == session && !session->removed) {
      root->setStatus(Status::Failed, kOpenFailed);
    }
    co_return;
  }
  session->opening = false;
  root->showReady();
}

}  // namespace korvel::app
