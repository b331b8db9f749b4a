/*
 * Runs a single sync and reports whether the scheduler should retry. The QObject starts a detached
 * coroutine, which opens a database, builds a store on it, syncs, then tears both down, store
 * first; the outcome comes back through finish().
 */
#include "background_sync.h"

#include <QPointer>

#include "app_store.h"

namespace korvel::app {

QCoro::Task<bool> runBackgroundTask(std::string task, BackgroundServices services) {
  if (task != kBackgroundSyncTask) co_return true;
  // Declared outside the try because closing must await, which a catch handler cannot do; the
  // store comes second so it is destroyed before the database it uses.
  std::unique_ptr<LocalDatabase> database;
  std::unique_ptr<AppStore> store;
  bool done = false;
  try {
    database = co_await services.openDatabase();
    store = std::make_unique<AppStore>(*database,
                                       StoreServices{services.platform, services.secureStore});
    co_await store->initialize(true);
    if (store->user() && !store->needsSignIn()) {
      co_await store->sync();
      // A refused sign-in will not heal by retrying; anything else may.
      done = store->needsSignIn() || !store->lastError();
    } else {
      done = true;
    }
  } catch (const std::exception&) {
    done = false;
  }
  if (store) store->dispose();
  if (database) {
    try {
      co_await database->close();
    } catch (const std::exception&) {
      // The connection goes with the database object.
    }
  }
  co_return done;
}

// What one run holds while it waits: the channel client and the secure store.
struct BackgroundSync::Run {
  explicit Run(channel::BinaryMessenger& messenger) : bridge(messenger, context) {}
  // Must precede bridge, whose constructor receives it.
  QObject context;
  PlatformBridge bridge;
  KeychainStore secureStore;
};

BackgroundSync::BackgroundSync(QObject* parent) : QObject(parent) {}

BackgroundSync::~BackgroundSync() = default;

void BackgroundSync::run(const QString& task) {
  if (messenger_ == nullptr) {
    finish(false);
    return;
  }
  auto state = std::make_shared<Run>(*messenger_);
  // Captures nothing: the closure dies with this statement, while its parameters live on in the
  // coroutine frame.
  [](std::shared_ptr<Run> held, std::string name,
     QPointer<BackgroundSync> owner) -> QCoro::Task<void> {
    const bool done = co_await runBackgroundTask(
        std::move(name), BackgroundServices{held->bridge, held->secureStore});
    // Null if the object was destroyed during the wait.
    if (owner) owner->finish(done);
  }(state, task.toStdString(), this);
}

void BackgroundSync::finish(bool done) {
  // Set before the signal so that handlers read the new result.
  result_ = done;
  emit finished(done);
}

}  // namespace korvel::app
