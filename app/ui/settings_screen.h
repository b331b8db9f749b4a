#pragma once

// The settings screen with its account dialog, password dialog and conflict
// review: the rules that decide what they show, as plain functions for table
// tests, and the controller through which the QML calls the store and the
// host.

#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app_store.h"
#include "korvel/channel/qt_metatype.h"

namespace korvel::app::ui {

// The header line of the account card: the display name, else the e-mail;
// "مساحتك الشخصية" in guest mode.
[[nodiscard]] QString accountName(const std::optional<Account>& user);

// One outside-assistant connection as its row shows it.
struct ConnectionRow {
  QString id;
  QString title;
  QString subtitle;
  bool revocable = false;  // only an active connection offers "فصل"
};
[[nodiscard]] ConnectionRow connectionRow(const Json& connection);

// One refused command as the conflict review shows it.
struct ConflictEntry {
  QString message;
  std::optional<QString> serverTitle;  // "نسخة الخادم: " + title
  bool offersServerCopy = false;
  QString retryText;
};
[[nodiscard]] ConflictEntry conflictEntry(const SyncConflict& conflict);

// The password dialog's own checks, first failing rule first; none when the
// change may be sent.
[[nodiscard]] std::optional<QString> passwordRefusal(const QString& current, const QString& next,
                                                     const QString& confirmation);

// The account dialog offers to carry the guest data along only in guest mode
// and only when there is something to carry.
[[nodiscard]] bool offersGuestImport(const AppStore& store);

// Opens an address in the external browser; false when nothing opened it.
using UrlOpener = std::function<bool(const QUrl&)>;

// The door of the settings screen and its dialogs to the store and the
// host. Every command reports through `done(ok, message)`.
class SettingsController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::app::AppStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(QString accountName READ accountNameText NOTIFY refreshed)
  Q_PROPERTY(QString email READ email NOTIFY refreshed)
  Q_PROPERTY(QString syncLabel READ syncLabel NOTIFY refreshed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY refreshed)
  Q_PROPERTY(bool needsSignIn READ needsSignIn NOTIFY refreshed)
  Q_PROPERTY(bool syncing READ syncing NOTIFY refreshed)
  Q_PROPERTY(QString pendingText READ pendingText NOTIFY refreshed)
  Q_PROPERTY(QString lastError READ lastError NOTIFY refreshed)
  Q_PROPERTY(bool showsComputer READ showsComputer NOTIFY refreshed)
  Q_PROPERTY(bool startOnLogin READ startOnLogin NOTIFY refreshed)
  Q_PROPERTY(QString startOnLoginText READ startOnLoginText CONSTANT)
  Q_PROPERTY(QVariantList connections READ connections NOTIFY refreshed)
  Q_PROPERTY(QString voiceText READ voiceText NOTIFY refreshed)
  Q_PROPERTY(QVariantList conflicts READ conflicts NOTIFY refreshed)
  Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY refreshed)
  Q_PROPERTY(bool offersGuestImport READ guestImportOffered NOTIFY refreshed)
  // ---- Time and date (the active profile's, see TimePreferences) ----
  // "arab" or "latn"; "off", "beside" or "first".
  Q_PROPERTY(QString digits READ digits NOTIFY refreshed)
  Q_PROPERTY(QString hijriMode READ hijriMode NOTIFY refreshed)
  // A date as the lists now show it, so the choice is seen where it is made.
  Q_PROPERTY(QString datePreview READ datePreview NOTIFY refreshed)
  Q_PROPERTY(bool prayerOn READ prayerOn NOTIFY refreshed)
  // The chosen city's zone, empty for typed coordinates; the place as shown;
  // the typed coordinates in the chosen digits (empty for a city).
  Q_PROPERTY(QString prayerCity READ prayerCity NOTIFY refreshed)
  Q_PROPERTY(QString placeText READ placeText NOTIFY refreshed)
  Q_PROPERTY(QVariantMap typedPlace READ typedPlace NOTIFY refreshed)
  Q_PROPERTY(QString prayerMethod READ prayerMethod NOTIFY refreshed)
  Q_PROPERTY(bool asrHanafi READ asrHanafi NOTIFY refreshed)
  // [{"key", "name"}] of every method; [{"zone", "name"}] of every city, and
  // why there are none when the list is empty.
  Q_PROPERTY(QVariantList prayerMethods READ prayerMethods CONSTANT)
  Q_PROPERTY(QVariantList cities READ cities CONSTANT)
  Q_PROPERTY(QString citiesProblem READ citiesProblem CONSTANT)

 public:
  explicit SettingsController(QObject* parent = nullptr);
  ~SettingsController() override;

  [[nodiscard]] AppStore* store() const { return store_; }
  void setStore(AppStore* store);
  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);
  // Tests replace the browser.
  void setUrlOpener(UrlOpener opener) { opener_ = std::move(opener); }

  [[nodiscard]] QString accountNameText() const;
  [[nodiscard]] QString email() const;
  [[nodiscard]] QString syncLabel() const;
  [[nodiscard]] bool signedIn() const;
  [[nodiscard]] bool needsSignIn() const;
  [[nodiscard]] bool syncing() const;
  [[nodiscard]] QString pendingText() const;
  // The start-on-login switch's label, in the system's own words.
  [[nodiscard]] static QString startOnLoginText();
  [[nodiscard]] QString lastError() const;
  [[nodiscard]] bool showsComputer() const;
  [[nodiscard]] bool startOnLogin() const;
  [[nodiscard]] QVariantList connections() const;
  [[nodiscard]] QString voiceText() const;
  [[nodiscard]] QVariantList conflicts() const;
  [[nodiscard]] QString serverUrl() const;
  [[nodiscard]] bool guestImportOffered() const;
  [[nodiscard]] QString digits() const;
  [[nodiscard]] QString hijriMode() const;
  [[nodiscard]] QString datePreview() const;
  [[nodiscard]] bool prayerOn() const;
  [[nodiscard]] QString prayerCity() const;
  [[nodiscard]] QString placeText() const;
  [[nodiscard]] QVariantMap typedPlace() const;
  [[nodiscard]] QString prayerMethod() const;
  [[nodiscard]] bool asrHanafi() const;
  [[nodiscard]] static QVariantList prayerMethods();
  [[nodiscard]] static QVariantList cities();
  [[nodiscard]] static QString citiesProblem();
  // The day the preview shows; tests fix it.
  void setToday(std::function<QDate()> today) { today_ = std::move(today); }

  // ---- Commands ----
  Q_INVOKABLE void connectAccount(bool createAccount, const QString& email, bool importGuest,
                                  const QString& displayName, const QString& password,
                                  const QString& url, const QJSValue& done);
  Q_INVOKABLE void signOut(const QJSValue& done);
  // The password dialog's own refusal, or an empty text.
  Q_INVOKABLE QString passwordRefusal(const QString& current, const QString& next,
                                      const QString& confirmation) const;
  // Checks the dialog's rules first; a refusal is reported without calling
  // the store.
  Q_INVOKABLE void changePassword(const QString& current, const QString& next,
                                  const QString& confirmation, const QJSValue& done);
  Q_INVOKABLE void revoke(const QString& connectionId, const QJSValue& done);
  Q_INVOKABLE void syncNow();
  Q_INVOKABLE void setStartOnLogin(bool enabled, const QJSValue& done);
  Q_INVOKABLE void reviewAlarmPermissions();
  Q_INVOKABLE void openConnectSteps(const QJSValue& done);
  Q_INVOKABLE void openChatGptPlugins(const QJSValue& done);
  // `index` into `conflicts` as last shown.
  Q_INVOKABLE void resolveConflict(int index, bool takeServerCopy, const QJSValue& done);
  // The time and date settings; each stores at once for the active profile.
  // Turning prayer times on takes the city of the app's time zone; without
  // one it is refused with a request to choose a place.
  Q_INVOKABLE void setDigits(const QString& digits, const QJSValue& done);
  Q_INVOKABLE void setHijriMode(const QString& mode, const QJSValue& done);
  Q_INVOKABLE void setPrayerOn(bool on, const QJSValue& done);
  Q_INVOKABLE void chooseCity(const QString& zone, const QJSValue& done);
  // Refused (nothing stored) with the field at fault named.
  Q_INVOKABLE void setTypedPlace(const QString& latitude, const QString& longitude,
                                 const QString& elevation, const QJSValue& done);
  Q_INVOKABLE void setPrayerMethod(const QString& key, const QJSValue& done);
  Q_INVOKABLE void setAsrHanafi(bool hanafi, const QJSValue& done);

  using Done = std::function<void(bool ok, QString message)>;
  void run(QCoro::Task<void> work, Done done);

 signals:
  void storeChanged();
  void messengerChanged();
  void refreshed();

 private:
  Done callback(const QJSValue& done);
  void open(const QUrl& url, const QJSValue& done);
  static QCoro::Task<void> finish(QCoro::Task<void> work, Done done);
  QCoro::Task<void> startOnLoginNow(bool enabled);
  QCoro::Task<void> alarmPermissionsNow();
  void changeTime(const std::function<bool(TimePreferences&)>& edit, const Done& done);

  QPointer<AppStore> store_;
  channel::BinaryMessenger* messenger_ = nullptr;
  std::unique_ptr<PlatformBridge> bridge_;
  UrlOpener opener_;
  std::function<QDate()> today_ = [] { return QDate::currentDate(); };
};

}  // namespace korvel::app::ui
