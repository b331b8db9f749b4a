#include "ui/phrase_proposal.h"

#include <QDate>
#include <QDateTime>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <string>

#include "app_store.h"
#include "ui/home_controller.h"

namespace korvel::app::ui {

namespace {

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Punctuation that belongs to the word before it.
bool attachesLeft(QChar c) {
  static const QString marks = QStringLiteral("،,.;؛:!?؟)»\"'");
  return marks.contains(c);
}

// What may hang at either end of a title once a phrase has gone.
bool separator(QChar c) {
  static const QString marks = QStringLiteral("،,;؛:-–—");
  return c.isSpace() || marks.contains(c);
}

QString trimmedEnd(QString text, bool (*drop)(QChar)) {
  qsizetype n = text.size();
  while (n > 0 && drop(text.at(n - 1))) --n;
  text.truncate(n);
  return text;
}

QString trimmedStart(const QString& text, bool (*drop)(QChar)) {
  qsizetype n = 0;
  while (n < text.size() && drop(text.at(n))) ++n;
  return text.mid(n);
}

bool space(QChar c) { return c.isSpace(); }

}  // namespace

std::optional<TextSpan> utf16Span(const QByteArray& utf8, std::size_t begin, std::size_t end) {
  const auto size = static_cast<std::size_t>(utf8.size());
  if (begin > end || end > size) return std::nullopt;
  if ((begin < size && isContinuationByte(utf8.at(static_cast<qsizetype>(begin)))) ||
      (end < size && isContinuationByte(utf8.at(static_cast<qsizetype>(end))))) {
    return std::nullopt;
  }
  const auto units = [&](std::size_t bytes) {
    return static_cast<int>(
        QString::fromUtf8(utf8.constData(), static_cast<qsizetype>(bytes)).size());
  };
  return TextSpan{units(begin), units(end)};
}

QString cutPhrase(const QString& title, TextSpan span) {
  if (span.begin < 0 || span.end > title.size() || span.begin > span.end) return title;
  const QString left = trimmedEnd(title.left(span.begin), space);
  const QString right = trimmedStart(title.mid(span.end), space);
  if (left.isEmpty()) return trimmedEnd(trimmedStart(right, separator), space);
  if (right.isEmpty()) return trimmedStart(trimmedEnd(left, separator), space);
  // "اجتماع، بكرة، في المكتب": the phrase and one of the two commas go.
  if (separator(left.back()) && separator(right.front())) {
    return left + u' ' + trimmedStart(right, separator);
  }
  if (attachesLeft(right.front())) return left + right;
  return left + u' ' + right;
}

// ---- PhraseProposal ----

PhraseProposal::PhraseProposal(QObject* parent) : QObject(parent) {}
PhraseProposal::~PhraseProposal() = default;

QString PhraseProposal::label() const {
  if (!found_ || !controller_) return {};
  if (found_->at.isValid()) return controller_->dateLabel(found_->at, true);
  return controller_->dueLabel(QVariant(), found_->day);
}

std::optional<PhraseProposal::Found> PhraseProposal::propose(
    const QString& text, TextSpan span, const timelang::DatePhrase& reading) const {
  Found found;
  found.span = span;
  found.phrase = text.mid(span.begin, span.end - span.begin);
  const QDate day(reading.day.year, reading.day.month, reading.day.day);
  if (reading.at) {
    found.at = QDateTime::fromMSecsSinceEpoch(reading.at->time_since_epoch().count()).toLocalTime();
  } else if (needsTime_) {
    // A reminder rings at a time: the morning of the day said, while it is
    // still ahead.
    const QTimeZone zone(QByteArray::fromStdString(controller_->store()->timeZone()));
    const QDateTime morning =
        QDateTime(day, QTime(9, 0), zone.isValid() ? zone : QTimeZone::systemTimeZone());
    const auto now = controller_->store()->services().now();
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (!morning.isValid() || morning.toMSecsSinceEpoch() <= nowMs) return std::nullopt;
    found.at = morning.toLocalTime();
  } else {
    found.day = day.toString(Qt::ISODate);
  }
  return found;
}

std::optional<PhraseProposal::Found> PhraseProposal::find(const QString& text, bool setAside) {
  if (!controller_ || !controller_->store()) return std::nullopt;
  // A starting text longer than the field is cut to fit by the field, which
  // then reports it as typed: its phrases are set aside all the same.
  if (!setAside && text.size() > maximumLength_) return std::nullopt;
  const AppStore& store = *controller_->store();
  const std::string zone = store.timeZone();
  const std::optional<timelang::PrayerContext> prayer = store.timePreferences().prayerContext();
  const timelang::PhraseContext context{
      std::chrono::time_point_cast<std::chrono::milliseconds>(store.services().now()), zone,
      prayer};
  const QByteArray utf8 = text.toUtf8();
  const std::string_view whole(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  // Past each phrase set aside the rest of the title is read again; the
  // title has at most a few phrases, and the reader looks at the first.
  std::size_t offset = 0;
  while (offset < whole.size()) {
    const auto reading = timelang::readDatePhrase(whole.substr(offset), context);
    if (!reading || reading->end <= reading->begin) return std::nullopt;
    const auto span = utf16Span(utf8, offset + reading->begin, offset + reading->end);
    if (!span || span->begin == span->end) return std::nullopt;
    const QString phrase = text.mid(span->begin, span->end - span->begin);
    if (setAside) {
      if (!setAside_.contains(phrase)) setAside_.append(phrase);
    } else if (!setAside_.contains(phrase)) {
      return propose(text, *span, *reading);
    }
    offset += reading->end;
  }
  return std::nullopt;
}

void PhraseProposal::show(std::optional<Found> found) {
  const bool same = found.has_value() == found_.has_value() &&
                    (!found || (found->span == found_->span && found->phrase == found_->phrase &&
                                found->at == found_->at && found->day == found_->day));
  found_ = std::move(found);
  if (!same) emit changed();
}

void PhraseProposal::start(const QString& text) {
  text_ = text;
  setAside_.clear();
  found_.reset();
  find(text, true);
  emit changed();
}

void PhraseProposal::read(const QString& text) {
  // Marking the phrase redraws the field, which reports its text again.
  if (text == text_) return;
  text_ = text;
  update();
}

void PhraseProposal::update() {
  // A phrase kept as typed may be proposed again once it has left the text.
  setAside_.removeIf([&](const QString& phrase) { return !text_.contains(phrase); });
  show(find(text_));
}

void PhraseProposal::accept() {
  if (!found_) return;
  const Found found = *found_;
  QString title = cutPhrase(text_, found.span);
  if (title.trimmed().isEmpty()) {
    // Nothing but the phrase was typed: it stays as the title, set aside.
    title = text_;
    setAside_.append(found.phrase);
  }
  found_.reset();
  emit changed();
  emit accepted(title, found.at, found.day);
}

void PhraseProposal::keep() {
  if (!found_) return;
  setAside_.append(found_->phrase);
  update();
}

// ---- PhraseHighlighter ----

class PhraseHighlighter::Marker : public QSyntaxHighlighter {
 public:
  explicit Marker(PhraseHighlighter* owner)
      : QSyntaxHighlighter(static_cast<QObject*>(owner)), owner_(owner) {
    format_.setBackground(QColor(0xD5, 0xEE, 0xE9));
    format_.setForeground(QColor(0x0E, 0x5C, 0x54));
  }

 protected:
  void highlightBlock(const QString& text) override {
    const int start = currentBlock().position();
    const int from = std::max(owner_->begin(), start) - start;
    const int to = std::min(owner_->end(), start + static_cast<int>(text.size())) - start;
    if (owner_->begin() >= 0 && from < to) setFormat(from, to - from, format_);
  }

 private:
  PhraseHighlighter* owner_;
  QTextCharFormat format_;
};

PhraseHighlighter::PhraseHighlighter(QObject* parent)
    : QObject(parent), marker_(new Marker(this)) {}
// The marker goes first, while the span it reads still exists: leaving the
// document clears its marks.
PhraseHighlighter::~PhraseHighlighter() { delete marker_; }

void PhraseHighlighter::setDocument(QQuickTextDocument* document) {
  if (document_ == document) return;
  document_ = document;
  marker_->setDocument(document ? document->textDocument() : nullptr);
  emit documentChanged();
}

void PhraseHighlighter::setBegin(int begin) {
  if (span_.begin == begin) return;
  span_.begin = begin;
  apply();
}

void PhraseHighlighter::setEnd(int end) {
  if (span_.end == end) return;
  span_.end = end;
  apply();
}

void PhraseHighlighter::apply() {
  if (marker_->document()) marker_->rehighlight();
  emit spanChanged();
}

}  // namespace korvel::app::ui
