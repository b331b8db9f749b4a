/*
 * Supplies the settings screen's texts and switches from the store and turns its commands into
 * store or host calls. The getters read store_ at the moment of the call and fall back to guest or
 * default values while it is null; the store's changed signal is passed on as refreshed, so
 * bindings read them again. Time and prayer choices go through changeTime, which edits a copy of
 * the preferences and hands it to the store. Work that reports back goes through run and finish,
 * which turn an exception into a message for the QML callback. Host calls need the bridge, which
 * exists only while a messenger is set.
 */
#include "ui/settings_screen.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>

#include "korvel/timelang/digits.h"
#include "ui/places.h"
#include "ui/screen_logic.h"

namespace korvel::app::ui {

namespace {

// The plug-in page of the ChatGPT service.
const char* const kChatGptPlugins = "https://chatgpt.com/gpts";

// A value that is not a string becomes an empty text, so an unexpected type in the server's JSON
// does not throw here.
QString text(const Json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Built outside coroutine bodies (GCC 12 mishandles braced lists there).
channel::Value lifecycleArgs(bool startOnLogin) {
  channel::Map args;
  args["startOnLogin"] = startOnLogin;
  return args;
}

}  // namespace

QString accountName(const std::optional<Account>& user) {
  if (!user) return QStringLiteral("مساحتك الشخصية");
  if (!user->displayName.empty()) return QString::fromStdString(user->displayName);
  return QString::fromStdString(user->email);
}

ConnectionRow connectionRow(const Json& connection) {
  ConnectionRow row;
  row.id = text(field(connection, "id"));
  const Json& name = field(connection, "client_name");
  // Only a missing or non-string name gets the generic title; an empty string is kept and leaves
  // the title empty.
  row.title = name.is_string() ? text(name) : QStringLiteral("اتصال المساعد");
  const Json& status = field(connection, "status");
  // Three outcomes: "active" gets the connected text and can be revoked, another string such as
  // "paused" is shown word for word, and a status that is no string reads as unavailable. The last
  // two keep revocable at its default of false.
  if (status.is_string() && status.get<std::string>() == "active") {
    row.subtitle = QStringLiteral("متصل بالصلاحيات التي منحتها");
    row.revocable = true;
  } else if (status.is_string()) {
    row.subtitle = text(status);
  } else {
    row.subtitle = QStringLiteral("غير متاح");
  }
  return row;
}

ConflictEntry conflictEntry(const SyncConflict& conflict) {
  ConflictEntry entry;
  entry.message = QString::fromStdString(conflict.message);
  const Json& remote = conflict.remote;
  // An empty object counts as no server copy. So a remote of {} gives the plain retry text, while
  // {"title": "x"} offers the server's copy and words the retry as applying the change to the new
  // version.
  entry.offersServerCopy = remote.is_object() && !remote.empty();
  // A title of another type is shown as its JSON text, so the number 5 appears as 5. A null title
  // leaves serverTitle unset.
  if (const Json& title = field(remote, "title"); !title.is_null()) {
    entry.serverTitle = QStringLiteral("نسخة الخادم: ") +
                        (title.is_string() ? text(title) : QString::fromStdString(title.dump()));
  }
  entry.retryText = entry.offersServerCopy ? QStringLiteral("طبّق تغييري على النسخة الجديدة")
                                           : QStringLiteral("إعادة المحاولة");
  return entry;
}

std::optional<QString> passwordRefusal(const QString& current, const QString& next,
                                       const QString& confirmation) {
  if (current.isEmpty()) return QStringLiteral("أدخل كلمة المرور الحالية.");
  // Both ends are allowed: 12 and 256 pass, 11 and 257 are refused. QString::size counts UTF-16
  // units, so a character outside the basic plane, such as an emoji, counts as two.
  if (next.size() < 12 || next.size() > 256) {
    return QStringLiteral("اختر كلمة مرور من 12 إلى 256 حرفًا.");
  }
  if (confirmation != next) return QStringLiteral("تأكيد كلمة المرور لا يطابق الكلمة الجديدة.");
  // Reached only once the confirmation matches, so a mistyped confirmation is reported before a
  // reused password.
  if (next == current) return QStringLiteral("اختر كلمة مرور مختلفة عن الحالية.");
  return std::nullopt;
}

bool offersGuestImport(const AppStore& store) {
  // One task or one reminder is enough, but a signed-in user is not asked even when both lists are
  // full.
  return !store.user() && (!store.tasks().empty() || !store.reminders().empty());
}

// ---- SettingsController ----

SettingsController::SettingsController(QObject* parent)
    : QObject(parent), opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

SettingsController::~SettingsController() = default;

void SettingsController::setStore(AppStore* store) {
  if (store_ == store) return;
  // Cuts every connection from the old store to this object; otherwise its changes would go on
  // triggering refreshed after the switch.
  if (store_) disconnect(store_, nullptr, this, nullptr);
  store_ = store;
  if (store_) QObject::connect(store_, &AppStore::changed, this, &SettingsController::refreshed);
  emit storeChanged();
  // The store-backed properties notify through refreshed rather than storeChanged, so both signals
  // are needed for bindings to pick up the new store's values.
  emit refreshed();
}

void SettingsController::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  messenger_ = messenger;
  // The bridge holds on to one messenger's channel, so a new messenger gets a new bridge and a
  // null one removes it. The commands that talk to the host test bridge_ before they use it.
  bridge_ = messenger_ ? std::make_unique<PlatformBridge>(*messenger_, *this) : nullptr;
  emit messengerChanged();
}

QString SettingsController::accountNameText() const {
  // Without a store the account reads as guest mode, the same as a store with no user.
  return store_ ? accountName(store_->user()) : accountName(std::nullopt);
}
QString SettingsController::email() const {
  return store_ && store_->user() ? QString::fromStdString(store_->user()->email) : QString();
}
QString SettingsController::syncLabel() const { return store_ ? store_->syncLabel() : QString(); }
bool SettingsController::signedIn() const { return store_ && store_->user(); }
bool SettingsController::needsSignIn() const { return store_ && store_->needsSignIn(); }
bool SettingsController::syncing() const { return store_ && store_->syncing(); }
QString SettingsController::pendingText() const {
  // Without a store this is a zero in the default digits, so the line keeps its shape while the
  // screen is being set up.
  const DisplayStyle style = store_ ? DisplayStyle::of(store_->timePreferences()) : DisplayStyle();
  return localNumber(store_ ? store_->pendingCount() : 0, style) +
         QStringLiteral(" تغيير بانتظار المزامنة");
}
QString SettingsController::startOnLoginText() {
#ifdef Q_OS_WIN
  return QStringLiteral("التشغيل عند الدخول إلى Windows");
#else
  // As the tray's menu words it.
  return QStringLiteral("تشغيل تلقائي عند تسجيل الدخول");
#endif
}
QString SettingsController::lastError() const {
  return store_ ? store_->lastErrorText() : QString();
}
bool SettingsController::showsComputer() const {
  // The comparison is with the JSON value true, so neither the string "true" nor the number 1
  // shows the section.
  return store_ && field(store_->capabilities(), "tray") == true;
}
bool SettingsController::startOnLogin() const {
  return store_ && field(store_->capabilities(), "startOnLogin") == true;
}
QVariantList SettingsController::connections() const {
  QVariantList rows;
  if (!store_) return rows;
  for (const Json& connection : store_->connections()) {
    const ConnectionRow row = connectionRow(connection);
    // The map keys are the names by which QML reads a row; renaming one here breaks the delegate
    // without a compile error.
    rows.push_back(QVariantMap{{QStringLiteral("id"), row.id},
                               {QStringLiteral("title"), row.title},
                               {QStringLiteral("subtitle"), row.subtitle},
                               {QStringLiteral("revocable"), row.revocable}});
  }
  return rows;
}
QString SettingsController::voiceText() const {
  return store_ && store_->canUseCloudVoice() ? QStringLiteral("مفعّل لحسابك ضمن الحصة المتاحة")
                                              : QStringLiteral("غير مفعّل أو لم يُجهز الخادم بعد");
}
QVariantList SettingsController::conflicts() const {
  QVariantList entries;
  if (!store_) return entries;
  // The position in this list is the index that resolveConflict takes, so the order of
  // conflictList must be kept and no entry may be left out.
  for (const SyncConflict& conflict : store_->conflictList()) {
    const ConflictEntry entry = conflictEntry(conflict);
    entries.push_back(QVariantMap{{QStringLiteral("message"), entry.message},
                                  {QStringLiteral("serverTitle"), entry.serverTitle.value_or("")},
                                  {QStringLiteral("offersServerCopy"), entry.offersServerCopy},
                                  {QStringLiteral("retryText"), entry.retryText}});
  }
  return entries;
}
QString SettingsController::serverUrl() const {
  return store_ ? QString::fromStdString(store_->serverUrl()) : QString();
}
bool SettingsController::guestImportOffered() const { return store_ && offersGuestImport(*store_); }

// ---- Time and date ----

namespace {
// Stands in for the profile's preferences while no store is set, so digits and the date preview
// still have something to show.
const TimePreferences kDefaults;
}  // namespace

QString SettingsController::digits() const {
  const TimePreferences& prefs = store_ ? store_->timePreferences() : kDefaults;
  return prefs.digits == timelang::DigitSet::Western ? QStringLiteral("latn")
                                                     : QStringLiteral("arab");
}
QString SettingsController::hijriMode() const {
  // There is no default branch, so a compiler with switch warnings on can point out a new display
  // mode. Off leaves the switch and shares the final return with values not handled here.
  switch (store_ ? store_->timePreferences().hijri : HijriDisplay::Off) {
    case HijriDisplay::Beside:
      return QStringLiteral("beside");
    case HijriDisplay::HijriFirst:
      return QStringLiteral("first");
    case HijriDisplay::Off:
      break;
  }
  return QStringLiteral("off");
}
QString SettingsController::datePreview() const {
  const DisplayStyle style = DisplayStyle::of(store_ ? store_->timePreferences() : kDefaults);
  // The day comes from today_ on each read, so the preview follows the calendar when it is read
  // again, and a fixed day can be put in its place.
  return style.date(today_());
}
bool SettingsController::prayerOn() const {
  return store_ && store_->timePreferences().prayer.has_value();
}
QString SettingsController::prayerCity() const {
  // prayerOn also proves that store_ is set and that prayer has a value, which is why the
  // dereferences after it need no test of their own.
  return prayerOn() ? QString::fromStdString(store_->timePreferences().prayer->city) : QString();
}
QString SettingsController::placeText() const {
  if (!prayerOn()) return {};
  const PrayerPreferences& prayer = *store_->timePreferences().prayer;
  // A non-empty city marks a place picked from the list. With an empty one the coordinates are the
  // place, and they are shown as typedPlace writes them: 24.5 and 46.7 in Western digits become
  // "24.5، 46.7".
  if (!prayer.city.empty()) return cityName(QString::fromStdString(prayer.city));
  const QVariantMap typed = typedPlace();
  return typed.value(QStringLiteral("latitude")).toString() + QStringLiteral("، ") +
         typed.value(QStringLiteral("longitude")).toString();
}
QVariantMap SettingsController::typedPlace() const {
  // Empty while prayer times are off or a city is chosen, so a city's coordinates are not
  // presented as something the user typed.
  if (!prayerOn() || !store_->timePreferences().prayer->city.empty()) return {};
  const PrayerPreferences& prayer = *store_->timePreferences().prayer;
  const timelang::DigitSet set = store_->timePreferences().digits;
  // Written as typed: a point for the decimals, the chosen digits, no groups.
  const auto written = [&](double value) {
    // Ten significant digits without trailing zeros: 21.5 stays "21.5" and 21.4225 stays
    // "21.4225". QString::number ignores the locale, so the decimal sign is a point before the
    // digits are exchanged.
    return QString::fromStdString(
        timelang::withDigits(QString::number(value, 'g', 10).toStdString(), set));
  };
  return {{QStringLiteral("latitude"), written(prayer.place.latitude)},
          {QStringLiteral("longitude"), written(prayer.place.longitude)},
          {QStringLiteral("elevation"),
           prayer.place.elevation ? written(*prayer.place.elevation) : QString()}};
}
QString SettingsController::prayerMethod() const {
  // While prayer times are off this names Umm al-Qura, so the chooser has a valid key to show;
  // nothing is stored by reading it.
  const auto method =
      prayerOn() ? store_->timePreferences().prayer->method : timelang::PrayerMethod::UmmAlQura;
  return QString::fromUtf8(timelang::methodParameters(method).key);
}
bool SettingsController::asrHanafi() const {
  return prayerOn() && store_->timePreferences().prayer->asr == timelang::AsrSchool::Hanafi;
}
QVariantList SettingsController::prayerMethods() {
  QVariantList list;
  for (const timelang::MethodParameters& method : timelang::prayerMethods()) {
    list.append(QVariantMap{{QStringLiteral("key"), QString::fromUtf8(method.key)},
                            {QStringLiteral("name"), prayerMethodName(method.method)}});
  }
  return list;
}
QVariantList SettingsController::cities() {
  QVariantList list;
  for (const ZoneCity& city : zoneCities().cities) {
    // The zone is the key chooseCity looks up in the same table; the name is only for display.
    list.append(
        QVariantMap{{QStringLiteral("zone"), city.zone}, {QStringLiteral("name"), city.name}});
  }
  return list;
}
QString SettingsController::citiesProblem() { return zoneCities().problem; }

void SettingsController::changeTime(const std::function<bool(TimePreferences&)>& edit,
                                    const Done& done) {
  if (!store_) return;
  // The edit works on a copy, so the store's preferences stay as they are until setTimePreferences
  // gets the whole new set. An edit that returns false stores nothing. It runs before this method
  // returns, which is why the callers' lambdas can capture their locals by reference.
  TimePreferences next = store_->timePreferences();
  if (!edit(next)) return;
  run(store_->setTimePreferences(std::move(next)), done);
}

void SettingsController::setDigits(const QString& digits, const QJSValue& done) {
  changeTime(
      [&](TimePreferences& prefs) {
        // Only "latn" selects Western digits; any other text selects Arabic-Indic ones.
        prefs.digits = digits == QLatin1String("latn") ? timelang::DigitSet::Western
                                                       : timelang::DigitSet::ArabicIndic;
        return true;
      },
      callback(done));
}

void SettingsController::setHijriMode(const QString& mode, const QJSValue& done) {
  changeTime(
      [&](TimePreferences& prefs) {
        // A mode other than "beside" or "first" turns the Hijri date off, the same fallback that
        // hijriMode uses for reading.
        prefs.hijri = mode == QLatin1String("beside")  ? HijriDisplay::Beside
                      : mode == QLatin1String("first") ? HijriDisplay::HijriFirst
                                                       : HijriDisplay::Off;
        return true;
      },
      callback(done));
}

namespace {
// Takes the preferences by value and changes only the place, so the calculation method and the Asr
// school pass through to the result.
PrayerPreferences atCity(const ZoneCity& city, PrayerPreferences prayer) {
  prayer.city = city.zone.toStdString();
  // Starts from a fresh Place so that the elevation typed for an earlier spot is not carried over
  // to the city.
  prayer.place = timelang::Place{};
  prayer.place.latitude = city.latitude;
  prayer.place.longitude = city.longitude;
  return prayer;
}
}  // namespace

void SettingsController::setPrayerOn(bool on, const QJSValue& done) {
  const Done report = callback(done);
  if (!store_) return;
  if (!on) {
    changeTime(
        [](TimePreferences& prefs) {
          // std::exchange clears the value and returns the old one, so the result is true only if
          // prayer times were on. Turning them off twice does not store a second time.
          return std::exchange(prefs.prayer, std::nullopt).has_value();
        },
        report);
    return;
  }
  // Already on counts as done. Going further would replace the user's chosen city or typed
  // coordinates with the city of the time zone.
  if (store_->timePreferences().prayer) return report(true, QString());
  const ZoneCity* city = zoneCities().find(QString::fromStdString(store_->timeZone()));
  // The time zone may have no city in the table; then the user must name a place, since prayer
  // times cannot be worked out without coordinates.
  if (city == nullptr) {
    return report(false, QStringLiteral("اختر مدينتك أو اكتب إحداثيات مكانك."));
  }
  changeTime(
      [&](TimePreferences& prefs) {
        prefs.prayer = atCity(*city, PrayerPreferences{});
        return true;
      },
      report);
}

void SettingsController::chooseCity(const QString& zone, const QJSValue& done) {
  const Done report = callback(done);
  const ZoneCity* city = zoneCities().find(zone);
  if (city == nullptr) return report(false, QStringLiteral("هذه المدينة ليست في القائمة."));
  changeTime(
      [&](TimePreferences& prefs) {
        // Starts from the present preferences, so changing city keeps the method and the Asr
        // school. If prayer times were off, picking a city turns them on with the defaults.
        prefs.prayer = atCity(*city, prefs.prayer.value_or(PrayerPreferences{}));
        return true;
      },
      report);
}

void SettingsController::setTypedPlace(const QString& latitude, const QString& longitude,
                                       const QString& elevation, const QJSValue& done) {
  const Done report = callback(done);
  // The parser is told which digits the profile uses, the same set in which typedPlace writes the
  // coordinates out.
  const TypedPlace typed =
      parseTypedPlace(latitude, longitude, elevation,
                      store_ ? store_->timePreferences().digits : timelang::DigitSet::ArabicIndic);
  if (!typed.place) return report(false, typed.refusal);
  changeTime(
      [&](TimePreferences& prefs) {
        PrayerPreferences prayer = prefs.prayer.value_or(PrayerPreferences{});
        // The city must be emptied together with the new coordinates: placeText and typedPlace
        // take a non-empty city as the sign that the place came from the list and would ignore
        // what was typed.
        prayer.city.clear();
        prayer.place = *typed.place;
        prefs.prayer = prayer;
        return true;
      },
      report);
}

void SettingsController::setPrayerMethod(const QString& key, const QJSValue& done) {
  const Done report = callback(done);
  // The key is checked before any preference is touched, so an unknown one is refused with the
  // stored method unchanged.
  const auto method = timelang::prayerMethodFromKey(key.toStdString());
  if (!method) return report(false, QStringLiteral("طريقة حساب غير معروفة."));
  changeTime(
      [&](TimePreferences& prefs) {
        // The method is part of the prayer settings, and while those are absent there is nothing
        // to put it in. Creating them here would turn prayer times on without a place.
        if (!prefs.prayer) return false;
        prefs.prayer->method = *method;
        return true;
      },
      report);
}

void SettingsController::setAsrHanafi(bool hanafi, const QJSValue& done) {
  changeTime(
      [&](TimePreferences& prefs) {
        // As with the method, the Asr school does not switch prayer times on by itself.
        if (!prefs.prayer) return false;
        prefs.prayer->asr = hanafi ? timelang::AsrSchool::Hanafi : timelang::AsrSchool::Standard;
        return true;
      },
      callback(done));
}

// ---- Commands ----

SettingsController::Done SettingsController::callback(const QJSValue& done) {
  // The result may arrive after the screen is gone, so the controller is watched through a
  // QPointer and a late result is dropped. A QML caller that passes undefined or null gets no
  // report.
  QPointer<SettingsController> self(this);
  return [self, done](bool ok, QString message) mutable {
    if (!self || !done.isCallable()) return;
    done.call(QJSValueList{QJSValue(ok), QJSValue(message)});
  };
}

// Static, so the coroutine keeps no pointer to the controller and can outlive it. The arguments
// are taken by value because they must live in the coroutine frame across the suspension.
QCoro::Task<void> SettingsController::finish(QCoro::Task<void> work, Done done) {
  bool ok = true;
  QString message;
  try {
    co_await work;
  } catch (const std::exception& error) {
    ok = false;
    message = failureText(error);
  }
  // Called after the try block, so an exception from the callback itself is not mistaken for a
  // failure of the work and reported a second time.
  if (done) done(ok, message);
}

void SettingsController::run(QCoro::Task<void> work, Done done) {
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // Task object, and the outcome travels through done.
  finish(std::move(work), std::move(done));
}

void SettingsController::connectAccount(bool createAccount, const QString& email, bool importGuest,
                                        const QString& displayName, const QString& password,
                                        const QString& url, const QJSValue& done) {
  if (!store_) return;
  run(store_->connect(createAccount, email.toStdString(), importGuest, displayName.toStdString(),
                      password.toStdString(), url.toStdString()),
      callback(done));
}

void SettingsController::signOut(const QJSValue& done) {
  if (!store_) return;
  run(store_->signOut(), callback(done));
}

QString SettingsController::passwordRefusal(const QString& current, const QString& next,
                                            const QString& confirmation) const {
  // The ui:: prefix is needed because the member of the same name hides the free function. No
  // refusal becomes an empty text, which QML can test directly.
  return ui::passwordRefusal(current, next, confirmation).value_or(QString());
}

void SettingsController::changePassword(const QString& current, const QString& next,
                                        const QString& confirmation, const QJSValue& done) {
  const Done report = callback(done);
  // Checked again here and not left to the dialog, so a caller that skipped passwordRefusal still
  // cannot send a password that breaks the rules.
  if (const auto refusal = ui::passwordRefusal(current, next, confirmation)) {
    report(false, *refusal);
    return;
  }
  if (!store_) return;
  run(store_->changePassword(current.toStdString(), next.toStdString()), report);
}

void SettingsController::revoke(const QString& connectionId, const QJSValue& done) {
  if (!store_) return;
  run(store_->revokeIntegration(connectionId.toStdString()), callback(done));
}

void SettingsController::syncNow() {
  // The cycle records its own outcome in the sync line.
  if (store_) store_->sync();
}

void SettingsController::setStartOnLogin(bool enabled, const QJSValue& done) {
  run(startOnLoginNow(enabled), callback(done));
}

QCoro::Task<void> SettingsController::startOnLoginNow(bool enabled) {
  QPointer<SettingsController> self(this);
  if (!bridge_) co_return;
  // An exception from the host leaves this coroutine and reaches finish, which turns it into the
  // message for done.
  co_await bridge_->call(QStringLiteral("configureLifecycle"), lifecycleArgs(enabled));
  // startOnLogin reads the store's capabilities and not the requested value, so they are fetched
  // again to make the switch show what the host now has. Both the controller and the store may
  // have gone during the wait.
  if (self && self->store_) co_await self->store_->refreshCapabilities();
}

void SettingsController::reviewAlarmPermissions() { alarmPermissionsNow(); }

QCoro::Task<void> SettingsController::alarmPermissionsNow() {
  QPointer<SettingsController> self(this);
  if (!bridge_) co_return;
  try {
    co_await bridge_->call(QStringLiteral("requestNotifications"));
    // The user can leave the screen while the system's prompt is open, so the controller is tested
    // before its members are used again. The exact-alarm request follows only once the first call
    // has returned.
    if (!self) co_return;
    co_await self->bridge_->call(QStringLiteral("requestExactAlarm"));
    if (self && self->store_) co_await self->store_->refreshCapabilities();
  } catch (const std::exception&) {
    // Not shown: the permission screens of the system say what happened.
  }
}

void SettingsController::open(const QUrl& url, const QJSValue& done) {
  const Done report = callback(done);
  // The tests run from left to right, so the opener sees only a valid, absolute address. Without a
  // store the connect address is just "/connect", which is relative and therefore refused here.
  const bool opened = url.isValid() && !url.isRelative() && opener_ && opener_(url);
  report(opened, opened ? QString() : QStringLiteral("تعذر فتح الرابط."));
}

void SettingsController::openConnectSteps(const QJSValue& done) {
  open(QUrl(serverUrl() + QStringLiteral("/connect")), done);
}

void SettingsController::openChatGptPlugins(const QJSValue& done) {
  open(QUrl(QString::fromLatin1(kChatGptPlugins)), done);
}

void SettingsController::resolveConflict(int index, bool takeServerCopy, const QJSValue& done) {
  // The list may have become shorter since QML drew it. With two conflicts, 0 and 1 go on while -1
  // and 2 start nothing. The test for a negative index must come before the cast, which would turn
  // it into a huge number.
  if (!store_ || index < 0 || static_cast<std::size_t>(index) >= store_->conflictList().size()) {
    return;
  }
  run(store_->resolveConflict(store_->conflictList()[static_cast<std::size_t>(index)],
                              takeServerCopy),
      callback(done));
}

}  // namespace korvel::app::ui
