/*
 * Runs the voice dialog: it records or dictates speech, has the store interpret it, and emits a
 * signal that asks for a task review or a reminder. open_, busy_ and recording_ decide which step
 * may start, and the coroutines test again after each wait that the dialog is still there and
 * open. The profile active when the first store was set is remembered, and a draft does not cross
 * over to another account. close ends everything and removes the recording; the destructor calls
 * it too.
 */
#include "ui/voice_dialog.h"

#include <QFile>
#include <chrono>
#include <stdexcept>

#include "ui/screen_logic.h"
#include "voice_draft.h"

namespace korvel::app::ui {

namespace {

const char* const kNoPermission = "يلزم إذن الميكروفون للتسجيل.";
const char* const kStartFailed = "تعذر بدء التسجيل. تحقق من الميكروفون وأعد المحاولة.";
const char* const kStopFailed = "تعذر إنهاء التسجيل. أعد المحاولة.";
const char* const kNoDictation =
    "لم يتوفر إملاء على هذا الجهاز أو لم يُلتقط كلام. يمكنك الكتابة هنا.";
const char* const kDictationFailed = "تعذر بدء الإملاء. راجع إذن الميكروفون أو اكتب المهمة.";
const char* const kClarify = "الموعد يحتاج توضيحًا. راجع الكلام وحدد الوقت عند الحفظ.";
const char* const kProfileChanged = "تغير الحساب؛ أغلق هذه المسودة وابدأ من جديد.";

QVariant timeValue(const std::optional<Instant>& instant) {
  // An absent time becomes an invalid QVariant, which QML sees as undefined.
  return instant ? QVariant(toLocal(*instant)) : QVariant();
}

}  // namespace

VoiceController::VoiceController(QObject* parent) : QObject(parent) {}

VoiceController::~VoiceController() { close(); }

void VoiceController::setStore(AppStore* store) {
  if (store_ == store) return;
  if (storeConnection_) disconnect(storeConnection_);
  store_ = store;
  if (store_) {
    // Set once and kept through later stores, so sameProfile can tell that the account has changed
    // since the draft began.
    if (!profile_) profile_ = store_->activeProfile();
    // A recorder is made only for an open dialog and only if the services offer one; without it
    // startRecording answers with the permission message.
    if (!recorder_ && open_ && store_->services().recorders) {
      recorder_ = store_->services().recorders();
    }
    // Capabilities and the entitlement decide which elements show.
    storeConnection_ = connect(store_, &AppStore::changed, this, &VoiceController::changed);
  }
  emit storeChanged();
  emit changed();
}

void VoiceController::setMessenger(channel::BinaryMessenger* messenger) {
  if (messenger_ == messenger) return;
  messenger_ = messenger;
  bridge_ = messenger_ ? std::make_unique<PlatformBridge>(*messenger_, *this) : nullptr;
  emit messengerChanged();
}

void VoiceController::setText(const QString& text) {
  // Stopping on an equal value keeps a two-way binding with the text field from signalling back
  // and forth.
  if (text_ == text) return;
  text_ = text;
  emit changed();
}

void VoiceController::setConsent(bool consent) {
  if (consent_ == consent) return;
  consent_ = consent;
  emit changed();
}

void VoiceController::setMessage(std::optional<QString> message) {
  message_ = std::move(message);
  emit changed();
}

bool VoiceController::cloudVoice() const { return store_ && store_->canUseCloudVoice(); }

bool VoiceController::dictation() const {
  if (!store_) return false;
  const Json& speech = field(store_->capabilities(), "speechRecognition");
  // Only a JSON boolean counts, so a null or a text leaves the dictation button hidden.
  return speech.is_boolean() && speech.get<bool>();
}

QString VoiceController::recordLabel() const {
  if (recording_) {
    const DisplayStyle style =
        store_ ? DisplayStyle::of(store_->timePreferences()) : DisplayStyle();
    return QStringLiteral("إيقاف التسجيل • ") + localNumber(elapsedSeconds_, style) +
           QStringLiteral(" / ") + localNumber(kMaxRecordingSeconds, style) +
           QStringLiteral(" ثانية");
  }
  return hasRecording() ? QStringLiteral("إعادة التسجيل") : QStringLiteral("تسجيل لفهمه سحابيًا");
}

QString VoiceController::interpretLabel() const {
  return busy_ ? QStringLiteral("جاري فهم كلامك…") : QStringLiteral("فهم الاسم والوقت");
}

bool VoiceController::interpretEnabled() const {
  // Consent is required because interpreting hands the words or the recording to the store's
  // interpretation service. Text of spaces alone does not count as content.
  return !busy_ && !recording_ && consent_ && (!trimmed().isEmpty() || hasRecording());
}

bool VoiceController::reviewEnabled() const {
  // Consent plays no part here: the review takes the typed text as it is and sends nothing out for
  // interpretation.
  return !busy_ && !recording_ && !trimmed().isEmpty();
}

bool VoiceController::sameProfile() const {
  return store_ && profile_ && *profile_ == store_->activeProfile();
}

// ---- Recording ----

void VoiceController::toggleRecording() {
  if (!open_ || busy_) return;
  if (recording_) {
    stopRecording();
  } else {
    startRecording();
  }
}

void VoiceController::startRecording() {
  if (!cloudVoice() || !sameProfile()) return;
  // The earlier recording goes before the permission test, so after a refused or failed start
  // there is no old recording that could be taken for the new one.
  deleteRecording();
  if (!recorder_ || !recorder_->hasPermission()) {
    setMessage(QString::fromUtf8(kNoPermission));
    return;
  }
  try {
    const QString folder = recordingFolder();
    auto file = std::make_shared<RecordingFile>(newRecording(folder));
    sweepRecordings(folder, QDateTime::currentDateTime());
    const QDateTime startedAt = QDateTime::currentDateTime();
    try {
      recorder_->start(*file);
    } catch (const std::exception&) {
      // The file is not yet held by recordingFile_, so no later cleanup would find it. It is
      // removed here and the exception passed on, so the outer handlers choose the message.
      file->remove();
      throw;
    }
    // The state changes only after the recorder has started, so a failed start leaves recording_
    // false and no timer running.
    recordingFile_ = std::move(file);
    capturedAt_ = startedAt;
    recording_ = true;
    elapsedSeconds_ = 0;
    message_.reset();
    tick_ = store_->services().timers->create();
    tick_->start(std::chrono::seconds(1), true, [this] { tick(); });
    emit changed();
  } catch (const RecordingFolderError& error) {
    setMessage(QString::fromUtf8(error.what()));
  } catch (const std::exception&) {
    // The recorder's own texts are not written for the user.
    setMessage(QString::fromUtf8(kStartFailed));
  }
}

void VoiceController::tick() {
  if (!open_ || !recording_) return;
  ++elapsedSeconds_;
  emit changed();
  // The tick that brings the count up to the limit also stops the recording, so the label reaches
  // the maximum but does not pass it.
  if (elapsedSeconds_ >= kMaxRecordingSeconds) stopRecording();
}

void VoiceController::stopRecording() {
  if (tick_) tick_->stop();
  try {
    if (recorder_) recorder_->stop();
  } catch (const std::exception&) {
    message_ = QString::fromUtf8(kStopFailed);
  }
  // Cleared even when the recorder fails to stop, so the buttons do not stay locked in the
  // recording state; the message tells the user about the failure.
  recording_ = false;
  emit changed();
}

void VoiceController::deleteRecording() {
  // The member is emptied before the file is removed, so a second call finds nothing and only
  // signals the change.
  if (const std::shared_ptr<RecordingFile> file = std::exchange(recordingFile_, nullptr)) {
    file->remove();
  }
  emit changed();
}

// ---- Dictation ----

void VoiceController::dictate() {
  if (!open_ || busy_ || recording_) return;
  // The coroutine runs up to its first wait before this returns, so busy_ is already set when a
  // second tap arrives.
  dictateNow(this);
}

QCoro::Task<void> VoiceController::dictateNow(QPointer<VoiceController> self) {
  self->busy_ = true;
  self->setMessage(std::nullopt);
  std::optional<QString> failure;
  try {
    std::optional<QString> heard;
    if (self->bridge_) heard = co_await self->bridge_->recognizeSpeech();
    // The dialog may have been closed or destroyed while the user spoke; then no member may be
    // touched and the words are dropped.
    if (!self || !self->open_) co_return;
    if (heard && !heard->trimmed().isEmpty()) {
      self->text_ = *heard;
    } else {
      // Covers three cases alike: no bridge, no result, and a result of spaces only. The text
      // already in the field is kept.
      self->message_ = QString::fromUtf8(kNoDictation);
    }
  } catch (const std::exception&) {
    failure = QString::fromUtf8(kDictationFailed);
  }
  if (!self || !self->open_) co_return;
  if (failure) self->message_ = failure;
  self->busy_ = false;
  emit self->changed();
}

// ---- Interpretation and review ----

void VoiceController::interpret() {
  if (!open_ || !interpretEnabled() || !sameProfile()) return;
  interpretNow(this);
}

QCoro::Task<void> VoiceController::interpretNow(QPointer<VoiceController> self) {
  // Held separately because the controller's own store can be changed during the wait.
  QPointer<AppStore> store = self->store_;
  if (!store) co_return;
  self->busy_ = true;
  self->setMessage(std::nullopt);
  std::optional<QString> failure;
  try {
    Json answer;
    // Text wins over sound: with both present only the text is interpreted, and the recording is
    // sent only when the field is blank.
    if (self->hasRecording() && self->trimmed().isEmpty()) {
      answer = co_await store->interpretRecording(self->recordingFile_, self->capturedAt_);
    } else {
      answer = co_await store->interpretVoice(self->trimmed().toStdString());
    }
    // The account may have changed during the wait, and an answer obtained for the earlier profile
    // must not open a review in the new one.
    if (self && self->open_ && self->sameProfile()) {
      const VoiceDraft draft = readVoiceDraft(answer);
      const QString title = draft.title.empty() ? self->text_ : QString::fromStdString(draft.title);
      // The order matters: an unclear draft stays in the dialog with its title and a question,
      // even if it is marked as a reminder. Only a clear draft leaves, as a reminder or as a task
      // review.
      if (draft.needsClarification) {
        self->text_ = title;
        self->message_ = draft.clarification.empty() ? QString::fromUtf8(kClarify)
                                                     : QString::fromStdString(draft.clarification);
      } else if (draft.reminder) {
        emit self->reminderRequested(title, timeValue(draft.reminderAt));
      } else {
        self->startReview(title, timeValue(draft.dueAt), timeValue(draft.reminderAt));
      }
    }
  } catch (const std::exception& error) {
    failure = failureText(error);
  }
  // Closing has already removed the recording.
  if (!self || !self->open_) co_return;
  if (failure) self->message_ = failure;
  // Success and failure both end here, so a recording serves for one attempt and does not stay on
  // the device afterwards.
  self->deleteRecording();
  self->busy_ = false;
  emit self->changed();
}

void VoiceController::review() {
  if (!open_ || !reviewEnabled()) return;
  startReview(trimmed(), QVariant(), QVariant());
}

void VoiceController::startReview(const QString& title, const QVariant& due,
                                  const QVariant& reminderAt) {
  // Both the typed review and the interpreted one pass through here, so neither can hand a draft
  // to another account.
  if (!sameProfile()) {
    setMessage(QString::fromUtf8(kProfileChanged));
    return;
  }
  emit reviewRequested(title, due, reminderAt);
}

// ---- Closing ----

void VoiceController::close() {
  if (!open_) return;
  // Cleared first, so a waiting coroutine that resumes later sees a closed dialog and leaves
  // without changing anything.
  open_ = false;
  tick_.reset();
  if (recorder_) {
    try {
      // The recorder is stopped before the file is removed below, so it is no longer writing to
      // it. A failure is swallowed because close also runs from the destructor, where an escaping
      // exception would end the program.
      recorder_->stop();
    } catch (const std::exception&) {
      // The file goes below in any case.
    }
    recorder_.reset();
  }
  recording_ = false;
  // Does the work of deleteRecording without its changed signal, which would make bindings read a
  // controller that is being closed or destroyed.
  if (const std::shared_ptr<RecordingFile> file = std::exchange(recordingFile_, nullptr)) {
    file->remove();
  }
}

}  // namespace korvel::app::ui
