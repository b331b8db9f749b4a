#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "korvel/channel/qt_metatype.h"

namespace korvel::app {

// The root screen's state: it receives the host's end of the channel link,
// opens the application's data and says which page to show.
class KorvelBootstrap : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY statusChanged)

 public:
  enum class Status { Loading, Ready, Failed };
  Q_ENUM(Status)

  explicit KorvelBootstrap(QObject* parent = nullptr);

  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);
  [[nodiscard]] Status status() const { return status_; }
  [[nodiscard]] QString errorText() const { return errorText_; }

 signals:
  void messengerChanged();
  void statusChanged();

 private:
  channel::BinaryMessenger* messenger_ = nullptr;
  Status status_ = Status::Loading;
  QString errorText_;
};

}  // namespace korvel::app
