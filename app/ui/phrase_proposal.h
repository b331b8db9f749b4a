#pragma once

// The date phrase found in a title as it is typed ("بكرة الساعة ٥",
// "next Friday") and the time it proposes, for the task and reminder
// composers and the task edit dialog. Nothing changes until the user accepts:
// then the phrase leaves the title and the time is handed to the dialog.
// Keeping the title as typed sets the phrase aside for as long as it stays
// in the text; a different phrase is proposed again.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QString>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QVariant>
#include <cstddef>
#include <optional>

#include "korvel/timelang/phrase_reader.h"

namespace korvel::app::ui {

class HomeController;

// UTF-16 positions [begin, end) of a text, as QML fields count them.
struct TextSpan {
  int begin = 0;
  int end = 0;
  bool operator==(const TextSpan&) const = default;
};

// The UTF-16 span of the bytes [begin, end) of `utf8`, the UTF-8 form of a
// text. None when the bytes are out of order, past the end, or start or end
// inside a character.
[[nodiscard]] std::optional<TextSpan> utf16Span(const QByteArray& utf8, std::size_t begin,
                                                std::size_t end);

// `title` without the phrase at `span`: the words on both sides meet with one
// space, punctuation that belongs to the word before it ("،", ",", ".") stays
// attached, and separators left hanging at either end ("بكرة: اجتماع",
// "اجتماع، بكرة") go with the phrase.
[[nodiscard]] QString cutPhrase(const QString& title, TextSpan span);

class PhraseProposal : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      korvel::app::ui::HomeController* controller MEMBER controller_ NOTIFY controllerChanged)
  // A reminder needs a time: a phrase naming only a day proposes 09:00 of
  // that day (nothing when that has passed). A task takes the day itself.
  Q_PROPERTY(bool needsTime MEMBER needsTime_ NOTIFY rulesChanged)
  // Texts longer than the field allows are not read.
  Q_PROPERTY(int maximumLength MEMBER maximumLength_ NOTIFY rulesChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(int begin READ begin NOTIFY changed)
  Q_PROPERTY(int end READ end NOTIFY changed)
  Q_PROPERTY(QString phrase READ phrase NOTIFY changed)
  // The proposed instant (local date-time), or null for a whole day.
  Q_PROPERTY(QVariant at READ at NOTIFY changed)
  // The proposed day ("yyyy-MM-dd" in the store's time zone) when no time was
  // said; empty otherwise.
  Q_PROPERTY(QString day READ day NOTIFY changed)
  // What the bar under the field says of the proposed time.
  Q_PROPERTY(QString label READ label NOTIFY changed)

 public:
  explicit PhraseProposal(QObject* parent = nullptr);
  ~PhraseProposal() override;

  [[nodiscard]] bool shown() const { return found_.has_value(); }
  [[nodiscard]] int begin() const { return found_ ? found_->span.begin : -1; }
  [[nodiscard]] int end() const { return found_ ? found_->span.end : -1; }
  [[nodiscard]] QString phrase() const { return found_ ? found_->phrase : QString(); }
  [[nodiscard]] QVariant at() const { return found_ ? found_->at : QVariant(); }
  [[nodiscard]] QString day() const { return found_ ? found_->day : QString(); }
  [[nodiscard]] QString label() const;

  // The text the dialog opened with: it was not typed now, so the phrases in
  // it are set aside rather than proposed.
  Q_INVOKABLE void start(const QString& text);
  // The text changed: finds the first phrase not set aside.
  Q_INVOKABLE void read(const QString& text);
  // Emits `accepted` with the title without the phrase and the proposed
  // time. A title that is nothing but the phrase keeps its text.
  Q_INVOKABLE void accept();
  // Keeps the title as typed: no proposal for this phrase while it stays.
  Q_INVOKABLE void keep();

 signals:
  void controllerChanged();
  void rulesChanged();
  void changed();
  // `at` is a local date-time or null; `day` is set when `at` is null.
  void accepted(const QString& title, const QVariant& at, const QString& day);

 private:
  struct Found {
    TextSpan span;
    QString phrase;
    QVariant at;
    QString day;
  };
  // The first phrase not set aside; with `setAside`, sets aside every phrase.
  std::optional<Found> find(const QString& text, bool setAside = false);
  [[nodiscard]] std::optional<Found> propose(const QString& text, TextSpan span,
                                             const timelang::DatePhrase& reading) const;
  void show(std::optional<Found> found);
  // Reads `text_` again.
  void update();

  QPointer<HomeController> controller_;
  bool needsTime_ = false;
  int maximumLength_ = 256;
  QString text_;
  QStringList setAside_;
  std::optional<Found> found_;
};

// Marks a span of a text field's document (a TextEdit's `textDocument`) with
// a tinted background, in either renderer and either direction of text.
class PhraseHighlighter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  Q_PROPERTY(int begin READ begin WRITE setBegin NOTIFY spanChanged)
  Q_PROPERTY(int end READ end WRITE setEnd NOTIFY spanChanged)

 public:
  explicit PhraseHighlighter(QObject* parent = nullptr);
  ~PhraseHighlighter() override;

  [[nodiscard]] QQuickTextDocument* document() const { return document_; }
  void setDocument(QQuickTextDocument* document);
  [[nodiscard]] int begin() const { return span_.begin; }
  void setBegin(int begin);
  [[nodiscard]] int end() const { return span_.end; }
  void setEnd(int end);

 signals:
  void documentChanged();
  void spanChanged();

 private:
  class Marker;
  void apply();

  QPointer<QQuickTextDocument> document_;
  Marker* marker_ = nullptr;  // a child of this object
  TextSpan span_{-1, -1};
};

}  // namespace korvel::app::ui
