#pragma once

// The inbox of notification candidates and the dialog that chooses their
// source apps: how a candidate and a source entry read, and the controllers
// through which the QML reaches the store and the host.

#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app_store.h"
#include "korvel/channel/qt_metatype.h"

namespace korvel::app::ui {

// One candidate as its card shows it; missing keys fall back as listed.
struct CandidateView {
  QString id;     // "id", else "capture_id"
  QString title;  // "title"
  QString body;   // "text", else "body"
  QString app;    // "appName", else "app_name", else "packageName"; else "تطبيق"
  [[nodiscard]] bool reviewable() const { return !title.isEmpty() || !body.isEmpty(); }
  // The task composer's first title: the body, else the title, cut to at
  // most 256 UTF-16 units where a character ends (see firstUnits).
  [[nodiscard]] QString reviewTitle() const;
};
[[nodiscard]] CandidateView candidateView(const Json& candidate);

// One app offered by "getNotificationSources".
struct SourceEntry {
  QString package;      // "packageName", else "package_name", else "package"
  QString label;        // "label", else "appName"; else the package name
  bool chosen = false;  // "enabled" or "selected" is true
};
[[nodiscard]] SourceEntry sourceEntry(const Json& entry);

// The inbox screen's door to the store: the candidates as rows, refresh and
// removal. Commands report through `done(ok, message)`.
class InboxController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::app::AppStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(QVariantList candidates READ candidates NOTIFY refreshed)

 public:
  explicit InboxController(QObject* parent = nullptr);

  [[nodiscard]] AppStore* store() const { return store_; }
  void setStore(AppStore* store);
  // Each row: "id", "title", "body", "app", "reviewable", "reviewTitle".
  [[nodiscard]] QVariantList candidates() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void remove(const QString& id, const QJSValue& done);

 signals:
  void storeChanged();
  void refreshed();

 private:
  QPointer<AppStore> store_;
  QMetaObject::Connection connection_;
};

// The notification sources dialog: the apps the host offers, the chosen
// ones, and the save. `sources` is null while loading.
class NotificationSourcesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::app::AppStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(QVariant sources READ sources NOTIFY changed)
  Q_PROPERTY(QStringList selected READ selected NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

 public:
  explicit NotificationSourcesState(QObject* parent = nullptr);
  ~NotificationSourcesState() override;

  [[nodiscard]] AppStore* store() const { return store_; }
  void setStore(AppStore* store);
  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);
  // Each entry: "package", "label".
  [[nodiscard]] QVariant sources() const;
  [[nodiscard]] QStringList selected() const { return selected_; }
  [[nodiscard]] bool saving() const { return saving_; }
  [[nodiscard]] QString message() const { return message_.value_or(QString()); }
  // What an empty list shows: the message, else the platform note.
  [[nodiscard]] QString emptyText() const;

  Q_INVOKABLE void load();
  Q_INVOKABLE void choose(const QString& package, bool chosen);
  Q_INVOKABLE void save();
  Q_INVOKABLE void openAccess();
  // The dialog has closed: answers that arrive later change nothing.
  Q_INVOKABLE void close() { open_ = false; }

 signals:
  void storeChanged();
  void messengerChanged();
  void changed();
  // The save went through; the dialog closes.
  void saved();

 private:
  static QCoro::Task<void> loadNow(QPointer<NotificationSourcesState> self);
  static QCoro::Task<void> saveNow(QPointer<NotificationSourcesState> self);
  static QCoro::Task<void> openAccessNow(QPointer<NotificationSourcesState> self);

  QPointer<AppStore> store_;
  channel::BinaryMessenger* messenger_ = nullptr;
  std::unique_ptr<PlatformBridge> bridge_;
  bool open_ = true;
  std::optional<std::vector<SourceEntry>> sources_;
  QStringList selected_;
  bool saving_ = false;
  std::optional<QString> message_;
};

}  // namespace korvel::app::ui
