#pragma once

// The voice dialog's state: typed, dictated or recorded speech, the
// recording and its file, the consent, and the interpretation that turns it
// into a task or reminder composer. The composers themselves are opened by
// the QML, which hears about them through `reviewRequested` and
// `reminderRequested`.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app_store.h"
#include "korvel/channel/qt_metatype.h"
#include "platform/audio_recorder.h"

namespace korvel::app::ui {

// Recordings stop by themselves after this many seconds.
inline constexpr int kMaxRecordingSeconds = 30;

class VoiceController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(korvel::app::AppStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(korvel::channel::BinaryMessenger* messenger READ messenger WRITE setMessenger NOTIFY
                 messengerChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(bool consent READ consent WRITE setConsent NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  Q_PROPERTY(bool hasRecording READ hasRecording NOTIFY changed)
  Q_PROPERTY(int elapsedSeconds READ elapsedSeconds NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool cloudVoice READ cloudVoice NOTIFY changed)
  Q_PROPERTY(bool dictation READ dictation NOTIFY changed)
  Q_PROPERTY(QString recordLabel READ recordLabel NOTIFY changed)
  Q_PROPERTY(QString interpretLabel READ interpretLabel NOTIFY changed)
  Q_PROPERTY(bool interpretEnabled READ interpretEnabled NOTIFY changed)
  Q_PROPERTY(bool reviewEnabled READ reviewEnabled NOTIFY changed)
  Q_PROPERTY(QString recordingPath READ recordingPath NOTIFY changed)

 public:
  explicit VoiceController(QObject* parent = nullptr);
  ~VoiceController() override;

  [[nodiscard]] AppStore* store() const { return store_; }
  // Set once: the dialog works for the profile that is active now.
  void setStore(AppStore* store);
  [[nodiscard]] channel::BinaryMessenger* messenger() const { return messenger_; }
  void setMessenger(channel::BinaryMessenger* messenger);

  [[nodiscard]] QString text() const { return text_; }
  void setText(const QString& text);
  [[nodiscard]] bool consent() const { return consent_; }
  void setConsent(bool consent);
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] bool recording() const { return recording_; }
  [[nodiscard]] bool hasRecording() const { return recordingFile_ != nullptr; }
  [[nodiscard]] QString recordingPath() const {
    return recordingFile_ ? recordingFile_->path() : QString();
  }
  [[nodiscard]] int elapsedSeconds() const { return elapsedSeconds_; }
  [[nodiscard]] QString message() const { return message_.value_or(QString()); }
  [[nodiscard]] bool cloudVoice() const;
  [[nodiscard]] bool dictation() const;
  [[nodiscard]] QString recordLabel() const;
  [[nodiscard]] QString interpretLabel() const;
  [[nodiscard]] bool interpretEnabled() const;
  [[nodiscard]] bool reviewEnabled() const;

  // The store still has the profile the dialog opened with.
  Q_INVOKABLE bool sameProfile() const;
  // The record button: stops a running recording, else starts a new one.
  Q_INVOKABLE void toggleRecording();
  Q_INVOKABLE void dictate();
  Q_INVOKABLE void interpret();
  // The review button: the trimmed text, no times.
  Q_INVOKABLE void review();
  // The dialog is closing: the tick stops, the recorder goes and the
  // recording with it. Nothing runs for the dialog afterwards.
  Q_INVOKABLE void close();

 signals:
  void storeChanged();
  void messengerChanged();
  void changed();
  // Open the task composer with these values; a time is a QDateTime or
  // null.
  void reviewRequested(const QString& title, const QVariant& due, const QVariant& reminderAt);
  // Open the reminder composer; close the dialog when it closes.
  void reminderRequested(const QString& title, const QVariant& time);

 private:
  void startRecording();
  void stopRecording();
  void tick();
  void deleteRecording();
  void startReview(const QString& title, const QVariant& due, const QVariant& reminderAt);
  void setMessage(std::optional<QString> message);
  [[nodiscard]] QString trimmed() const { return text_.trimmed(); }
  static QCoro::Task<void> dictateNow(QPointer<VoiceController> self);
  static QCoro::Task<void> interpretNow(QPointer<VoiceController> self);

  QPointer<AppStore> store_;
  channel::BinaryMessenger* messenger_ = nullptr;
  std::unique_ptr<PlatformBridge> bridge_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::unique_ptr<StoreTimer> tick_;
  std::optional<std::string> profile_;
  bool open_ = true;
  QString text_;
  bool consent_ = false;
  bool busy_ = false;
  bool recording_ = false;
  // Shared with an interpretation that is sending it.
  std::shared_ptr<RecordingFile> recordingFile_;
  QDateTime capturedAt_;
  int elapsedSeconds_ = 0;
  std::optional<QString> message_;
  QMetaObject::Connection storeConnection_;
};

}  // namespace korvel::app::ui
