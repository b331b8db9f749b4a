// Cloud voice: typed text or a recording sent to the server's interpretation
// service, and the reading of its answer.
#include <QFileInfo>
#include <QUuid>

#include "app_store.h"
#include "voice_draft.h"

namespace korvel::app {

namespace {

constexpr const char* kVoiceUnavailable = "الفهم السحابي غير مفعّل لحسابك أو لا توجد حصة متاحة.";
constexpr const char* kRecordingTooLarge = "التسجيل أكبر من الحد المسموح.";
constexpr const char* kRecordingUnreadable = "تعذر قراءة ملف التسجيل. أعد التسجيل.";

// The fields common to both forms, in the order the server documents.
// Built outside coroutine bodies (GCC 12 mishandles braced lists there).
Json voiceFields(const std::string& timeZone, Instant capturedAt,
                 const std::optional<std::string>& text) {
  Json fields = Json::object();
  fields["request_id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  if (text) fields["text"] = *text;
  fields["time_zone"] = timeZone;
  fields["captured_at"] = formatTime(capturedAt);
  fields["consent"] = true;
  return fields;
}

// The first of `keys` holding a non-empty text.
std::string firstText(const Json& map, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const Json& value = field(map, key);
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  }
  return {};
}

// `key` at the top, else inside "time"; an unreadable value counts as none.
std::optional<Instant> timeOf(const Json& draft, std::string_view key) {
  if (auto top = parseTime(field(draft, key))) return top;
  return parseTime(field(field(draft, "time"), key));
}

bool isTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

VoiceDraft readVoiceDraft(const Json& answer) {
  const Json& nested = field(answer, "draft");
  const Json& draft = nested.is_object() && !nested.empty() ? nested : answer;
  VoiceDraft result;
  result.title = firstText(draft, {"title", "task_title"});
  const Json& intent = field(draft, "intent");
  result.reminder = intent.is_string() && intent.get<std::string>() == "create_reminder";
  result.dueAt = timeOf(draft, "due_at");
  result.reminderAt = timeOf(draft, "reminder_at");
  const Json& ambiguities = field(draft, "ambiguities");
  result.needsClarification = isTrue(field(draft, "needs_confirmation")) ||
                              isTrue(field(draft, "needs_clarification")) ||
                              (ambiguities.is_array() && !ambiguities.empty());
  result.clarification = firstText(draft, {"clarification", "question", "clarification_question"});
  return result;
}

QCoro::Task<Json> AppStore::interpretVoice(std::string text) {
  const Activity running = _hold();
  // Kept for the whole request: the store may drop its client meanwhile.
  const std::shared_ptr<ApiClient> client = client_;
  if (!client || !canUseCloudVoice()) {
    throw StoreError(StoreError::Kind::BadState, kVoiceUnavailable);
  }
  const Json body = voiceFields(timeZone(), services_.now(), text);
  co_return co_await client->post(QStringLiteral("/v1/ai/voice-drafts"), body);
}

QCoro::Task<Json> AppStore::interpretRecording(std::shared_ptr<const RecordingFile> recording,
                                               QDateTime startedAt) {
  const Activity running = _hold();
  const std::shared_ptr<ApiClient> client = client_;
  if (!client || !canUseCloudVoice()) {
    throw StoreError(StoreError::Kind::BadState, kVoiceUnavailable);
  }
  // Read from the file as it was opened, whatever its name is now.
  std::unique_ptr<QIODevice> file = recording ? recording->reader() : nullptr;
  if (!file) throw StoreError(StoreError::Kind::InvalidArgument, kRecordingUnreadable);
  if (file->size() > kMaxRecordingBytes) {
    throw StoreError(StoreError::Kind::InvalidArgument, kRecordingTooLarge);
  }
  const QString name = QFileInfo(recording->path()).fileName();
  const Instant capturedAt = startedAt.isValid()
                                 ? Instant(std::chrono::milliseconds(startedAt.toMSecsSinceEpoch()))
                                 : services_.now();
  const Json fields = voiceFields(timeZone(), capturedAt, std::nullopt);
  try {
    co_return co_await client->uploadVoice(std::move(file), name, fields);
  } catch (const ApiException&) {
    throw;
  } catch (const TransportError&) {
    throw;
  } catch (const std::runtime_error&) {
    // The file went away or became unreadable after the checks above.
    throw StoreError(StoreError::Kind::InvalidArgument, kRecordingUnreadable);
  }
}

}  // namespace korvel::app
