/*
 * Turns the application's requests into encoded method calls, sends them to the host and suspends
 * the caller until the reply is there. Requests with an argument tree pass through call(), which
 * encodes them, and then send(), which awaits the reply and turns it into a value, a PlatformError
 * or null. Small wrappers shape that answer into a map, a list, a text or nothing. The widget
 * update writes its own message bytes and joins the path at send().
 */
#include "platform/platform_bridge.h"

#include <algorithm>
#include <coroutine>
#include <string_view>

#include "korvel/channel/method_channel.h"
#include "platform/channel_values.h"
#include "platform/qt_task_runner.h"

namespace korvel::app {

namespace {

// Suspends the calling coroutine until the host's reply has been delivered on
// the UI thread.
class ChannelCall {
 public:
  ChannelCall(channel::BinaryMessenger& messenger, std::shared_ptr<channel::TaskRunner> runner,
              channel::Bytes call)
      : messenger_(messenger), runner_(std::move(runner)), call_(std::move(call)) {}

  // Nothing has been sent yet at this point: the call goes out in await_suspend, so the coroutine
  // has to suspend each time.
  bool await_ready() const noexcept { return false; }

  // The callback may keep `this` because the awaiter lives in the frame of the suspended
  // coroutine. The result must be stored before the resume: the coroutine may run to its end
  // inside resume() and take the awaiter with it, so no member may be touched afterwards.
  void await_suspend(std::coroutine_handle<> handle) {
    channel::MethodChannel(messenger_, PlatformBridge::kChannelName)
        // The encoded call goes with the call: a large one (the widget's task
        // list) is not kept while the reply is awaited.
        .invokeEncoded(
            std::move(call_),
            [this, handle](channel::MethodResult result) {
              result_ = std::move(result);
              handle.resume();
            },
            runner_);
  }

  channel::MethodResult await_resume() { return std::move(result_); }

 private:
  channel::BinaryMessenger& messenger_;
  std::shared_ptr<channel::TaskRunner> runner_;
  channel::Bytes call_;
  channel::MethodResult result_;
};

}  // namespace

std::int64_t epochMs(Instant instant) {
  // An instant 1.5 ms before 1970 gives -2, where a duration_cast would cut it to -1.
  return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

namespace {

// An absent text becomes a null value, so the key it is stored under is still sent.
channel::Value optionalText(const std::optional<std::string>& text) {
  return text ? channel::Value(*text) : channel::Value();
}

// The fields that schedule, cancel and respond have in common. Mind the two revisions: "revision"
// carries the local one, while the item's own `revision` field goes out as "serverRevision".
channel::Map reminderArguments(const ReminderItem& reminder, const QString& profile, qint64 epoch) {
  return channel::Map{{"id", reminder.id},
                      {"revision", reminder.localRevision},
                      {"serverRevision", reminder.revision},
                      {"profileId", profile.toStdString()},
                      {"activationEpoch", static_cast<std::int64_t>(epoch)}};
}

}  // namespace

channel::Value textList(const QStringList& texts) {
  channel::List list;
  list.reserve(static_cast<std::size_t>(texts.size()));
  for (const QString& text : texts) list.emplace_back(text.toStdString());
  return list;
}

// The runner is shared because each pending call holds its own reference to it.
PlatformBridge::PlatformBridge(channel::BinaryMessenger& messenger, QObject& context)
    : messenger_(messenger), uiRunner_(std::make_shared<QtTaskRunner>(context)) {}

// Not a coroutine itself: it hands back the task of send(). An exception from the encoder
// therefore leaves at the call, not at the co_await.
QCoro::Task<channel::Value> PlatformBridge::call(QString method, channel::Value arguments) {
  // Encoded before the coroutine starts: the argument tree is freed at once.
  return send(channel::method_codec::encodeCall({method.toStdString(), std::move(arguments)}));
}

QCoro::Task<channel::Value> PlatformBridge::send(channel::Bytes message) {
  channel::MethodResult result = co_await ChannelCall(messenger_, uiRunner_, std::move(message));
  if (auto* success = std::get_if<channel::Success>(&result)) co_return std::move(success->value);
  if (auto* error = std::get_if<channel::MethodError>(&result)) {
    // An error without a message gets an empty one; the code is passed on either way.
    throw PlatformError(error->code, error->message.value_or(std::string()));
  }
  co_return channel::Value();  // not implemented: the host lacks the method
}

QCoro::Task<Json> PlatformBridge::mapCall(QString method, channel::Value arguments) {
  co_return asJson(toJson(co_await call(method, std::move(arguments))));
}

// An answer that is no array, such as the null of a host without the method, gives an empty array,
// so callers can iterate over the result unchecked. Unlike in mapCall, asJson is applied to each
// element rather than to the whole answer.
QCoro::Task<Json> PlatformBridge::listCall(QString method) {
  const Json answer = toJson(co_await call(method));
  Json list = Json::array();
  if (answer.is_array()) {
    for (const Json& element : answer) list.push_back(asJson(element));
  }
  co_return list;
}

QCoro::Task<Json> PlatformBridge::capabilities() { return mapCall("getCapabilities"); }

// Coroutines take their parameters by value: they outlive the caller's
// temporaries. Argument maps are built outside coroutine bodies: GCC 12 miscompiles
// braced maps of string literals inside them.
QCoro::Task<void> PlatformBridge::activateProfile(const QString& profile, qint64 epoch,
                                                  const QStringList& transferReminderIds) {
  // With no reminders to transfer, the key is still sent, with an empty list.
  return voidCall(QStringLiteral("activateProfile"),
                  channel::Map{{"profileId", profile.toStdString()},
                               {"activationEpoch", static_cast<std::int64_t>(epoch)},
                               {"transferReminderIds", textList(transferReminderIds)}});
}

QCoro::Task<Json> PlatformBridge::schedule(const ReminderItem& reminder, const QString& profile,
                                           qint64 epoch) {
  channel::Map arguments = reminderArguments(reminder, profile, epoch);
  arguments.emplace("title", reminder.title);
  // A reminder without a task sends this key with null.
  arguments.emplace("taskId", optionalText(reminder.taskId));
  arguments.emplace("atEpochMs", epochMs(reminder.fireAt));
  return mapCall(QStringLiteral("scheduleReminder"), std::move(arguments));
}

QCoro::Task<Json> PlatformBridge::cancel(const ReminderItem& reminder, const QString& profile,
                                         qint64 epoch) {
  return mapCall(QStringLiteral("cancelReminder"), reminderArguments(reminder, profile, epoch));
}

QCoro::Task<Json> PlatformBridge::respond(const ReminderItem& reminder, const QString& profile,
                                          qint64 epoch) {
  channel::Map arguments = reminderArguments(reminder, profile, epoch);
  // The optional fields from here to the expiry keep their keys and carry null when unset. Both
  // branches are spelled as channel::Value because the conditional needs one common type.
  arguments.emplace("actionBaseRevision", reminder.actionBaseRevision
                                              ? channel::Value(*reminder.actionBaseRevision)
                                              : channel::Value());
  arguments.emplace("occurrenceId", optionalText(reminder.occurrenceId));
  arguments.emplace("commandId", optionalText(reminder.pendingCommandId));
  arguments.emplace("action", optionalText(reminder.pendingAction));
  arguments.emplace("expiresAtEpochMs", reminder.actionExpiresAt
                                            ? channel::Value(epochMs(*reminder.actionExpiresAt))
                                            : channel::Value());
  // Only a snooze end that exists is sent; the key is absent otherwise.
  if (reminder.snoozedUntil)
    arguments.emplace("snoozedUntilEpochMs", epochMs(*reminder.snoozedUntil));
  return mapCall(QStringLiteral("respondToReminder"), std::move(arguments));
}

namespace {

// Writes one pair of a map, key first. It keeps no count, so the header written before must
// already include this pair.
void writeEntry(channel::Bytes& out, std::string_view key, const channel::Value& value) {
  channel::standard_codec::write(out, channel::Value(key));
  channel::standard_codec::write(out, value);
}

// `size` must equal the number of pairs that follow: a reader takes exactly that many and would
// misread the rest of the message otherwise.
void writeMapHeader(channel::Bytes& out, std::size_t size) {
  out.push_back(static_cast<std::uint8_t>(channel::standard_codec::Type::Map));
  channel::standard_codec::writeSize(out, size);
}

}  // namespace

QCoro::Task<void> PlatformBridge::updateWidget(const std::vector<TaskItem>& tasks,
                                               const QString& profile, qint64 epoch, Instant now) {
  // The encoded list is a temporary, which is enough: the overload copies it into its message
  // before it returns the task.
  return updateWidget(encodeWidgetTasks(tasks), profile, epoch, now);
}

QCoro::Task<void> PlatformBridge::updateWidget(const channel::Bytes& encodedTasks,
                                               const QString& profile, qint64 epoch, Instant now) {
  // Written straight into the message, byte for byte as the codec encodes the
  // map, with the list last. Map entries go in key order.
  channel::Bytes message;
  // A UTF-16 unit of the profile takes at most 3 bytes in UTF-8, so 10 units reserve 30. The 256
  // leaves room for the fixed part; an estimate too low would only cost a reallocation.
  message.reserve(256 + static_cast<std::size_t>(profile.size()) * 3 + encodedTasks.size());
  channel::standard_codec::write(message, channel::Value("updateWidget"));
  // Four pairs, counting "tasks", whose value is appended as raw bytes below.
  writeMapHeader(message, 4);
  writeEntry(message, "activationEpoch", static_cast<std::int64_t>(epoch));
  writeEntry(message, "generatedAt", formatTime(now));
  writeEntry(message, "profileId", profile.toStdString());
  channel::standard_codec::write(message, channel::Value("tasks"));
  // The bytes already begin with the list's type and size, so only the key is written before them.
  // They land at an offset that varies with the profile, so their encoding must not depend on
  // their position in the message.
  message.insert(message.end(), encodedTasks.begin(), encodedTasks.end());
  return voidSend(std::move(message));
}

channel::Bytes PlatformBridge::encodeWidgetTasks(const std::vector<TaskItem>& tasks) {
  // Built as a value tree first, 10,000 open tasks took about 8 MB at once
  // beside their 1 MB of bytes.
  const auto isOpen = [](const TaskItem& task) { return !task.completed && !task.deleted; };
  // Sized once from above: grown by doubling, the old and new buffers of a
  // megabyte and more would both be live at the copy.
  std::size_t bound = 16;
  // Completed and deleted tasks count too, which only makes the estimate larger. Two tasks with
  // ids of 36 bytes and titles of 20 give 16 + 2 * (80 + 36 + 20) = 288.
  for (const TaskItem& task : tasks) bound += 80 + task.id.size() + task.title.size();
  channel::Bytes list;
  list.reserve(bound);
  list.push_back(static_cast<std::uint8_t>(channel::standard_codec::Type::List));
  // The size comes before the elements, hence a separate pass to count. The loop below must filter
  // with the same isOpen, or the count and the elements would disagree.
  channel::standard_codec::writeSize(
      list, static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), isOpen)));
  for (const TaskItem& task : tasks) {
    if (!isOpen(task)) continue;
    writeMapHeader(list, 4);
    // A task without a due time writes null instead of leaving the pair out, which keeps the count
    // of four true. The keys follow in alphabetical order.
    writeEntry(list, "dueAt",
               task.dueAt ? channel::Value(formatTime(*task.dueAt)) : channel::Value());
    writeEntry(list, "id", task.id);
    // False for each task that gets here, as isOpen has dropped the completed ones.
    writeEntry(list, "isCompleted", task.completed);
    writeEntry(list, "title", task.title);
  }
  return list;
}

// These reads go through listCall, so a host that lacks one of them looks the same as one with
// nothing to report.
QCoro::Task<Json> PlatformBridge::reminderSnapshot() { return listCall("getReminderSnapshot"); }
QCoro::Task<Json> PlatformBridge::reminderReceipts() { return listCall("getReminderReceipts"); }
QCoro::Task<Json> PlatformBridge::notificationInbox() { return listCall("getNotificationInbox"); }
QCoro::Task<Json> PlatformBridge::notificationSources() {
  return listCall("getNotificationSources");
}

QCoro::Task<void> PlatformBridge::acknowledgeReceipts(const QStringList& ids) {
  return voidCall(QStringLiteral("acknowledgeReminderReceipts"),
                  channel::Map{{"ids", textList(ids)}});
}

QCoro::Task<void> PlatformBridge::setNotificationSources(const QStringList& packages) {
  return voidCall(QStringLiteral("setNotificationSources"),
                  channel::Map{{"packages", textList(packages)}});
}

QCoro::Task<void> PlatformBridge::deleteNotification(const QString& id) {
  return voidCall(QStringLiteral("deleteNotificationCandidate"),
                  channel::Map{{"id", id.toStdString()}});
}

// Drops the answer but still has to await it: that is how a PlatformError reaches the caller. A
// method the host lacks ends quietly, like a success.
QCoro::Task<void> PlatformBridge::voidCall(QString method, channel::Value arguments) {
  co_await call(method, std::move(arguments));
}

// The counterpart of voidCall for a message that is already encoded.
QCoro::Task<void> PlatformBridge::voidSend(channel::Bytes message) {
  co_await send(std::move(message));
}

// The language is fixed to Arabic, and offline recognition is asked for as a preference; callers
// can change neither.
QCoro::Task<std::optional<QString>> PlatformBridge::recognizeSpeech() {
  return textCall(
      QStringLiteral("startSpeechRecognition"),
      channel::Map{{"language", channel::Value("ar")}, {"preferOffline", channel::Value(true)}});
}

// Accepts the text in two forms: a bare string, or a map with the text under "text". An empty
// string counts as an answer and gives an empty QString, not nullopt.
QCoro::Task<std::optional<QString>> PlatformBridge::textCall(QString method,
                                                             channel::Value arguments) {
  const channel::Value answer = co_await call(method, std::move(arguments));
  if (const auto* text = answer.as<std::string>()) co_return QString::fromStdString(*text);
  const Json map = asJson(toJson(answer));
  const auto found = map.find("text");
  // The type is checked before the read because get<std::string>() throws on a value of another
  // type; a number under "text" thus ends as nullopt.
  if (found != map.end() && found->is_string()) {
    co_return QString::fromStdString(found->get<std::string>());
  }
  co_return std::nullopt;
}

}  // namespace korvel::app
