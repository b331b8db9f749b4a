/*
 * Writes numbers, times and dates as text in one style and lays out Hijri months for a grid. A
 * QLocale writes the words first; withDigits then swaps the digits where the chosen set differs,
 * and joined sets the Hijri date beside the Gregorian one. The calendar itself comes from
 * timelang, so QDate values are turned into civil dates and back at the edge. A day or month that
 * timelang cannot place gives an empty text or nullopt, not an error.
 */
#include "ui/display_style.h"

#include <string>

#include "korvel/timelang/hijri.h"

namespace korvel::app::ui {

namespace {

using timelang::DigitSet;

timelang::CivilDate civilOf(const QDate& day) { return {day.year(), day.month(), day.day()}; }
QDate qdateOf(const timelang::CivilDate& day) { return QDate(day.year, day.month, day.day); }

// The two dates of one day in the order the user chose; the Gregorian one
// alone when there is no Hijri date to add.
QString joined(const QString& gregorian, const QString& hijri, HijriDisplay display) {
  // An empty Hijri text drops the separator too, so a day outside the table does not end in a
  // stray dot.
  if (hijri.isEmpty() || display == HijriDisplay::Off) return gregorian;
  static const QString separator = QStringLiteral(" · ");
  return display == HijriDisplay::HijriFirst ? hijri + separator + gregorian
                                             : gregorian + separator + hijri;
}

}  // namespace

namespace {
// Reads the set from the locale's own zero: U+0660 is Arabic-Indic, U+06F0 Persian, and anything
// else counts as Western.
DigitSet digitsOf(const QLocale& locale) {
  const QString zero = locale.zeroDigit();
  if (zero == QChar(0x0660)) return DigitSet::ArabicIndic;
  if (zero == QChar(0x06F0)) return DigitSet::Persian;
  return DigitSet::Western;
}
}  // namespace

// digitsOf reads the member, since the parameter has been moved from by then; this needs locale
// declared before digits in the struct.
DisplayStyle::DisplayStyle(QLocale locale_)
    : locale(std::move(locale_)), digits(digitsOf(locale)), hijri(HijriDisplay::Off) {}

DisplayStyle::DisplayStyle(QLocale locale_, DigitSet digits_, HijriDisplay hijri_)
    : locale(std::move(locale_)), digits(digits_), hijri(hijri_) {}

DisplayStyle DisplayStyle::of(const TimePreferences& preferences) {
  return DisplayStyle(QLocale(QStringLiteral("ar")), preferences.digits, preferences.hijri);
}

bool DisplayStyle::operator==(const DisplayStyle& other) const {
  return locale == other.locale && digits == other.digits && hijri == other.hijri;
}

QString DisplayStyle::withDigits(const QString& text) const {
  // The locale already writes its own digits; only another set needs work.
  if (digits == digitsOf(locale)) return text;
  QString converted = QString::fromStdString(timelang::withDigits(text.toStdString(), digits));
  if (digits == DigitSet::Western) {
    // Arabic separators read oddly between Western digits: "1٬234٫5".
    converted.replace(QChar(0x066C), QChar(u',')).replace(QChar(0x066B), QChar(u'.'));
  }
  return converted;
}

QString DisplayStyle::number(qint64 value) const { return withDigits(locale.toString(value)); }

QString DisplayStyle::date(const QDate& day) const {
  return date(day, QStringLiteral("d MMM yyyy"));
}

QString DisplayStyle::date(const QDate& day, const QString& format) const {
  const QString gregorian = withDigits(locale.toString(day, format));
  // hijriDate is skipped when the display is off, which spares the calendar lookup.
  return joined(gregorian, hijri == HijriDisplay::Off ? QString() : hijriDate(day), hijri);
}

QString DisplayStyle::time(const QTime& time) const {
  return withDigits(locale.toString(time, QLocale::ShortFormat));
}

QString DisplayStyle::hijriDate(const QDate& day) const {
  if (!day.isValid()) return {};
  const auto hijriDay = timelang::toHijri(civilOf(day));
  if (!hijriDay) return {};
  const auto text = timelang::formatHijriArabic(*hijriDay, digits);
  return text ? QString::fromStdString(*text) : QString();
}

std::optional<HijriMonthRef> hijriMonthOf(const QDate& day) {
  if (!day.isValid()) return std::nullopt;
  const auto month = timelang::hijriMonthContaining(civilOf(day));
  if (!month) return std::nullopt;
  return HijriMonthRef{month->year, month->month};
}

std::optional<HijriMonthGrid> hijriMonthGrid(HijriMonthRef ref, int by,
                                             Qt::DayOfWeek firstDayOfWeek,
                                             const DisplayStyle& style) {
  const auto month = timelang::hijriMonthMoved(ref.year, ref.month, by);
  if (!month) return std::nullopt;
  HijriMonthGrid grid;
  grid.month = {month->year, month->month};
  grid.title =
      QString::fromUtf8(timelang::hijriMonthNameArabic(month->month)) + u' ' +
      QString::fromStdString(timelang::withDigits(std::to_string(month->year), style.digits)) +
      QStringLiteral(" هـ");
  const QDate first = qdateOf(month->firstDay);
  // Qt counts Monday as 1 and Sunday as 7; adding 7 keeps the difference from going negative. A
  // month starting on Wednesday (3) in a week starting on Saturday (6) gets (3 - 6 + 7) % 7 = 4
  // blanks.
  grid.leadingBlanks = (first.dayOfWeek() - static_cast<int>(firstDayOfWeek) + 7) % 7;
  grid.days.reserve(static_cast<std::size_t>(month->length));
  for (int i = 0; i < month->length; ++i) grid.days.push_back(first.addDays(i));
  return grid;
}

}  // namespace korvel::app::ui
