#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app_store.h"
#include "korvel/channel/qt_metatype.h"

namespace korvel::app {

// The root screen's state: it receives the host's end of the channel link,
// opens the local database, creates and starts the store, and says which page
// to show: loading, the error page with its retry, or the home screen. It owns
// the store and the database and releases both when it goes away.
class KorvelBootstrap : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY statusChanged)
  Q_PROPERTY(korvel::app::AppStore* store READ store NOTIFY statusChanged)

 public:
  enum class Status { Loading, Ready, Failed };
  Q_ENUM(Status)

  static constexpr const char* kOpenFailed =
      "تعذر فتح بيانات التطبيق. بياناتك محفوظة؛ أعد المحاولة.";

  explicit KorvelBootstrap(QObject* parent = nullptr);
  ~KorvelBootstrap() override;

  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);
  [[nodiscard]] Status status() const { return status_; }
  [[nodiscard]] QString errorText() const { return errorText_; }
  [[nodiscard]] AppStore* store() const;

  // Opens again after a failure (the retry button).
  Q_INVOKABLE void retry();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void messengerChanged();
  void statusChanged();

 private:
  struct Session;
  void start();
  static QCoro::Task<void> open(std::shared_ptr<Session> session, QPointer<KorvelBootstrap> root);
  static QCoro::Task<void> release(std::shared_ptr<Session> session);
  // Shows the home screen, but not before the first frame of a shown window
  // has drawn the loading page.
  void showReady();
  void setStatus(Status status, QString errorText);

  channel::BinaryMessenger* messenger_ = nullptr;
  bool completed_ = false;
  bool frameDrawn_ = false;
  bool readyWaitsForFrame_ = false;
  Status status_ = Status::Loading;
  QString errorText_;
  std::shared_ptr<Session> session_;
};

}  // namespace korvel::app
