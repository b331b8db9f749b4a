#include "korvel_bootstrap.h"

#include <QQuickItem>
#include <QQuickWindow>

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
};

KorvelBootstrap::KorvelBootstrap(QObject* parent) : QObject(parent) {}

KorvelBootstrap::~KorvelBootstrap() {
  if (!session_) return;
  session_->removed = true;
  if (session_->store) session_->store->dispose();
  // The database finishes what is queued and closes when the session ends.
  if (session_->database) (void)session_->database->close();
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
  // Opening the data can wait until the loading page is on screen: the first
  // frame comes before the database, the store and the home screen.
  if (QQuickWindow* window = windowOf(parent())) {
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
          if (!session_) start();
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    return;
  }
  if (messenger_ != nullptr) start();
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
    session->store = std::make_unique<AppStore>(
        *session->database, StoreServices{session->bridge, session->secureStore});
    co_await session->store->initialize();
  } catch (const std::exception&) {
    failed = true;
  }
  if (session->removed || root == nullptr || root->session_ != session) {
    // The root screen went away (or started again) while this attempt ran.
    if (session->store) session->store->dispose();
    if (session->database) co_await session->database->close();
    co_return;
  }
  if (failed) {
    if (session->store) session->store->dispose();
    session->store.reset();
    if (session->database) co_await session->database->close();
    if (root != nullptr && root->session_ == session) root->setStatus(Status::Failed, kOpenFailed);
    co_return;
  }
  root->setStatus(Status::Ready, QString());
}

}  // namespace korvel::app
