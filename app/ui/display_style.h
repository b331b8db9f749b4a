#pragma once

// How the screens write numbers and dates for the active profile: the
// locale's words (Arabic month and day names), the digits the user chose and
// whether a Hijri date stands beside the Gregorian one. The controllers hold
// one, made from the store's time preferences, and every text they compose
// goes through it, so that a setting changes every screen at once.

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>
#include <optional>
#include <vector>

#include "korvel/timelang/digits.h"
#include "time_preferences.h"

namespace korvel::app::ui {

struct DisplayStyle {
  // Implicit from a locale, so that a caller that only cares about the
  // locale passes one as before: its words and its own digits, no Hijri date.
  DisplayStyle(
      QLocale locale = QLocale(QStringLiteral("ar")));  // NOLINT(google-explicit-constructor)
  DisplayStyle(QLocale locale, timelang::DigitSet digits, HijriDisplay hijri = HijriDisplay::Off);
  [[nodiscard]] static DisplayStyle of(const TimePreferences& preferences);

  QLocale locale;
  timelang::DigitSet digits;
  HijriDisplay hijri;

  // `text` as the locale wrote it, with its digits (and the Arabic decimal
  // and group separators beside Western digits) in the chosen set.
  [[nodiscard]] QString withDigits(const QString& text) const;
  [[nodiscard]] QString number(qint64 value) const;
  // The medium date of a list row: "d MMM yyyy", with the Hijri date beside
  // it or before it as chosen ("١٥ مارس ٢٠٢٦ · ٢٥ رمضان ١٤٤٧ هـ"). A day
  // outside the Hijri calendar's table shows the Gregorian date alone.
  [[nodiscard]] QString date(const QDate& day) const;
  // A date in a locale `format` (for example "dddd d MMMM") with the Hijri
  // date added the same way.
  [[nodiscard]] QString date(const QDate& day, const QString& format) const;
  [[nodiscard]] QString time(const QTime& time) const;
  // The Hijri date alone ("٢٥ رمضان ١٤٤٧ هـ"), empty outside the table.
  [[nodiscard]] QString hijriDate(const QDate& day) const;

  bool operator==(const DisplayStyle& other) const;
};

// Which Hijri month a civil day falls in, and that month moved by `by`
// months; none outside the calendar's table.
struct HijriMonthRef {
  int year = 0;
  int month = 0;
  bool operator==(const HijriMonthRef&) const = default;
};
[[nodiscard]] std::optional<HijriMonthRef> hijriMonthOf(const QDate& day);

// A Hijri month laid out for the date picker's grid: the heading ("رمضان
// ١٤٤٧ هـ"), how many blank cells come before its first day in a week
// starting on `firstDayOfWeek`, and each day with its civil date.
struct HijriMonthGrid {
  HijriMonthRef month;
  QString title;
  int leadingBlanks = 0;
  std::vector<QDate> days;  // days[i] is day i + 1 of the month
};
[[nodiscard]] std::optional<HijriMonthGrid> hijriMonthGrid(HijriMonthRef month, int by,
                                                           Qt::DayOfWeek firstDayOfWeek,
                                                           const DisplayStyle& style);

}  // namespace korvel::app::ui
