/*
 * Turns loosely keyed JSON about notification candidates and source apps into plain views, and
 * runs QML commands against the store and the host. InboxController rebuilds its rows from the
 * store whenever they are read and relays the store's change signal as its own.
 * NotificationSourcesState loads the offered apps, lets the selection be edited, then saves it.
 * Its host calls run in static coroutines holding a QPointer to it, so after a wait, loading and
 * saving check that it still exists and is open before changing it.
 */
#include "ui/inbox_screen.h"

#include <QJSEngine>

#include "ui/screen_logic.h"

namespace korvel::app::ui {

namespace {

const char* const kNoApps = "لا توجد تطبيقات متاحة. هذه الميزة تعمل على Android.";
const char* const kSourcesUnreadable = "تعذر قراءة قائمة التطبيقات.";

// The first of `keys` with a text (or a number, written out) that is not
// empty.
QString firstText(const Json& map, std::initializer_list<std::string_view> keys) {
  // An empty string, or a value of another type, falls through to the next key: {"id": "",
  // "capture_id": 42} gives "42".
  for (const std::string_view key : keys) {
    const Json& value = field(map, key);
    QString text;
    if (value.is_string()) {
      text = QString::fromStdString(value.get<std::string>());
    } else if (value.is_number()) {
      text = QString::fromStdString(value.dump());
    }
    if (!text.isEmpty()) return text;
  }
  return {};
}

// The type is tested first, so the text "true" or the number 1 counts as false instead of being
// converted.
bool isTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

QString CandidateView::reviewTitle() const {
  return firstUnits(body.isEmpty() ? title : body, 256);
}

CandidateView candidateView(const Json& candidate) {
  CandidateView view;
  view.id = firstText(candidate, {"id", "capture_id"});
  view.title = firstText(candidate, {"title"});
  view.body = firstText(candidate, {"text", "body"});
  view.app = firstText(candidate, {"appName", "app_name", "packageName"});
  if (view.app.isEmpty()) view.app = QStringLiteral("تطبيق");
  return view;
}

SourceEntry sourceEntry(const Json& entry) {
  SourceEntry source;
  source.package = firstText(entry, {"packageName", "package_name", "package"});
  source.label = firstText(entry, {"label", "appName"});
  if (source.label.isEmpty()) source.label = source.package;
  source.chosen = isTrue(field(entry, "enabled")) || isTrue(field(entry, "selected"));
  return source;
}

// ---- InboxController ----

InboxController::InboxController(QObject* parent) : QObject(parent) {}

void InboxController::setStore(AppStore* store) {
  if (store_ == store) return;
  // Without this the previous store would go on triggering refreshed() after it was replaced.
  if (connection_) disconnect(connection_);
  store_ = store;
  if (store_) connection_ = connect(store_, &AppStore::changed, this, &InboxController::refreshed);
  emit storeChanged();
  // `candidates` is notified by refreshed(), so QML reads the rows again for the new store, or
  // gets none when it is null.
  emit refreshed();
}

QVariantList InboxController::candidates() const {
  QVariantList rows;
  if (!store_ || !store_->inbox().is_array()) return rows;
  for (const Json& candidate : store_->inbox()) {
    const CandidateView view = candidateView(candidate);
    QVariantMap row;
    row[QStringLiteral("id")] = view.id;
    row[QStringLiteral("title")] = view.title;
    row[QStringLiteral("body")] = view.body;
    row[QStringLiteral("app")] = view.app;
    row[QStringLiteral("reviewable")] = view.reviewable();
    row[QStringLiteral("reviewTitle")] = view.reviewTitle();
    rows.append(row);
  }
  return rows;
}

void InboxController::refresh() {
  if (store_) store_->refreshInbox();
}

namespace {

// The id and callback are taken by value because the coroutine outlives the caller's statement;
// references could dangle once it suspends.
QCoro::Task<void> removeNow(QPointer<AppStore> store, std::string id,
                            std::function<void(bool, QString)> done) {
  bool ok = true;
  QString message;
  try {
    co_await store->removeCandidate(std::move(id));
  } catch (const std::exception& error) {
    ok = false;
    message = failureText(error);
  }
  // Called outside the try, so an exception from the callback is not mistaken for a failed
  // removal.
  done(ok, message);
}

}  // namespace

void InboxController::remove(const QString& id, const QJSValue& done) {
  if (!store_) return;
  QPointer<InboxController> self(this);
  // The controller may be destroyed before the answer comes; the QPointer then reads null and the
  // script callback is skipped.
  removeNow(store_, id.toStdString(), [self, done](bool ok, QString message) mutable {
    if (!self || !done.isCallable()) return;
    done.call(QJSValueList{QJSValue(ok), QJSValue(message)});
  });
}

// ---- NotificationSourcesState ----

NotificationSourcesState::NotificationSourcesState(QObject* parent) : QObject(parent) {}

// A QPointer is cleared in ~QObject, which runs after this class's members are destroyed. Until
// then the open_ check is what stops a resumed coroutine.
NotificationSourcesState::~NotificationSourcesState() { open_ = false; }

void NotificationSourcesState::setStore(AppStore* store) {
  if (store_ == store) return;
  store_ = store;
  emit storeChanged();
}

void NotificationSourcesState::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  messenger_ = messenger;
  bridge_ = messenger_ ? std::make_unique<PlatformBridge>(*messenger_, *this) : nullptr;
  emit messengerChanged();
}

QVariant NotificationSourcesState::sources() const {
  // A null QVariant means no answer yet; an empty list means the answer held no apps or the load
  // failed.
  if (!sources_) return QVariant();
  QVariantList list;
  for (const SourceEntry& source : *sources_) {
    QVariantMap row;
    row[QStringLiteral("package")] = source.package;
    row[QStringLiteral("label")] = source.label;
    list.append(row);
  }
  return list;
}

QString NotificationSourcesState::emptyText() const {
  return message_.value_or(QString::fromUtf8(kNoApps));
}

void NotificationSourcesState::load() {
  if (bridge_) loadNow(this);
}

QCoro::Task<void> NotificationSourcesState::loadNow(QPointer<NotificationSourcesState> self) {
  std::vector<SourceEntry> entries;
  bool failed = false;
  try {
    const Json list = co_await self->bridge_->notificationSources();
    // An answer that is not an array counts as an empty list, not as a failure.
    if (list.is_array()) {
      for (const Json& entry : list) entries.push_back(sourceEntry(asJson(entry)));
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self || !self->open_) co_return;
  if (failed) {
    // An empty list, rather than none, ends the loading state and lets emptyText() show the
    // message.
    self->sources_.emplace();
    self->message_ = QString::fromUtf8(kSourcesUnreadable);
  } else {
    // Apps the host marks as chosen are added to the selection without duplicates; choices already
    // there stay. This runs before `entries` is moved away below.
    for (const SourceEntry& entry : entries) {
      if (entry.chosen && !self->selected_.contains(entry.package)) {
        self->selected_.append(entry.package);
      }
    }
    self->sources_ = std::move(entries);
  }
  emit self->changed();
}

void NotificationSourcesState::choose(const QString& package, bool chosen) {
  // The selection is frozen during a save, so it keeps matching what was sent.
  if (saving_) return;
  if (chosen && !selected_.contains(package)) selected_.append(package);
  if (!chosen) selected_.removeAll(package);
  emit changed();
}

void NotificationSourcesState::save() {
  // Before the list arrives, selected_ lacks the apps the host already has enabled, so a save then
  // could drop them.
  if (saving_ || !sources_ || !bridge_) return;
  saveNow(this);
}

QCoro::Task<void> NotificationSourcesState::saveNow(QPointer<NotificationSourcesState> self) {
  // Set before the first wait, so a second save() is turned away while this one runs.
  self->saving_ = true;
  emit self->changed();
  QStringList packages;
  for (const QString& package : self->selected_) {
    // An entry without a package key reads as an empty name and can be selected by loading; it is
    // left out of what the host receives.
    if (!package.isEmpty()) packages.append(package);
  }
  std::optional<QString> failure;
  try {
    co_await self->bridge_->setNotificationSources(packages);
    // The object may have gone during the first wait, so it is checked again. An exception from
    // either step becomes the failure message.
    if (self && self->store_) co_await self->store_->refreshInbox();
  } catch (const std::exception& error) {
    failure = failureText(error);
  }
  if (!self || !self->open_) co_return;
  if (failure) {
    self->saving_ = false;
    self->message_ = failure;
    emit self->changed();
    co_return;
  }
  // saving_ stays true after success, so further choose() and save() calls on this object do
  // nothing.
  emit self->saved();
}

void NotificationSourcesState::openAccess() {
  if (bridge_) openAccessNow(this);
}

QCoro::Task<void> NotificationSourcesState::openAccessNow(QPointer<NotificationSourcesState> self) {
  try {
    co_await self->bridge_->call(QStringLiteral("openNotificationAccess"));
  } catch (const std::exception&) {
    // Whatever the host answers, the dialog goes on as it was.
  }
}

}  // namespace korvel::app::ui
