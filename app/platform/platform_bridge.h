#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>
#include "json.h"
#include "korvel/channel/messenger.h"
#include "korvel/channel/value.h"
#include "models.h"

namespace korvel::app {

// An error answer of the host, with its code ("platform_error",
// "unsupported", ...) and message, passed to the caller unchanged.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  [[nodiscard]] const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The application's only way to the host program: method calls on
// "korvel/platform" whose answers come back as plain JSON maps and lists.
// Calls may overlap; each resumes its caller on the UI thread. A host that
// lacks a method (or has no handler at all) answers null, never an error.
class PlatformBridge {
 public:
  static constexpr const char* kChannelName = "korvel/platform";

  // `context` is a QObject of the UI thread that outlives every call.
  PlatformBridge(channel::BinaryMessenger& messenger, QObject& context);

  // One call; the decoded answer, or null for the not-implemented reply.
  // Throws PlatformError for an error answer.
  QCoro::Task<channel::Value> call(QString method, channel::Value arguments = {});

  QCoro::Task<Json> capabilities();
  QCoro::Task<void> activateProfile(const QString& profile, qint64 epoch,
                                    const QStringList& transferReminderIds = {});
  // Hand the host the desired state of one reminder; each answers the
  // host's result map ("status", "id", "revision"), or an empty map.
  QCoro::Task<Json> schedule(const ReminderItem& reminder, const QString& profile, qint64 epoch);
  QCoro::Task<Json> cancel(const ReminderItem& reminder, const QString& profile, qint64 epoch);
  QCoro::Task<Json> respond(const ReminderItem& reminder, const QString& profile, qint64 epoch);
  // The open tasks for a home-screen widget; `now` stamps "generatedAt".
  QCoro::Task<void> updateWidget(const std::vector<TaskItem>& tasks, const QString& profile,
                                 qint64 epoch, Instant now);
  // The same with the widget's task list made by `encodeWidgetTasks`, which
  // can be sent again for as long as the tasks stay the same.
  QCoro::Task<void> updateWidget(const channel::Bytes& encodedTasks, const QString& profile,
                                 qint64 epoch, Instant now);
  // The open tasks of `tasks`, in their order, as the widget's encoded list.
  static channel::Bytes encodeWidgetTasks(const std::vector<TaskItem>& tasks);
  QCoro::Task<Json> reminderSnapshot();
  QCoro::Task<Json> reminderReceipts();
  QCoro::Task<void> acknowledgeReceipts(const QStringList& ids);
  QCoro::Task<Json> notificationInbox();
  QCoro::Task<Json> notificationSources();
  QCoro::Task<void> setNotificationSources(const QStringList& packages);
  QCoro::Task<void> deleteNotification(const QString& id);
  // The recognised text; nothing when the answer carried none.
  QCoro::Task<std::optional<QString>> recognizeSpeech();

 private:
  QCoro::Task<Json> mapCall(QString method, channel::Value arguments = {});
  QCoro::Task<Json> listCall(QString method);
  QCoro::Task<void> voidCall(QString method, channel::Value arguments);
  // A call already encoded by the method codec.
  QCoro::Task<channel::Value> send(channel::Bytes message);
  QCoro::Task<void> voidSend(channel::Bytes message);
  QCoro::Task<std::optional<QString>> textCall(QString method, channel::Value arguments);

  channel::BinaryMessenger& messenger_;
  std::shared_ptr<channel::TaskRunner> uiRunner_;
};

// Milliseconds since 1970 as the host reads them: rounded toward minus
// infinity, also before 1970.
[[nodiscard]] std::int64_t epochMs(Instant instant);

// A text list as a channel list.
[[nodiscard]] channel::Value textList(const QStringList& texts);

}  // namespace korvel::app
