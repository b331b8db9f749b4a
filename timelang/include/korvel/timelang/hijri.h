#pragma once

// The Hijri calendar as Saudi Arabia's Umm al-Qura calendar counts it, next
// to the civil (proleptic Gregorian) calendar, through ICU's
// "islamic-umalqura" calendar.
//
// Dates here are whole days without a time zone. A Hijri day formally begins
// at the sunset before; here it is the civil day it overlaps most, the one
// from midnight to midnight, as ICU counts it. So 1 Ramadan 1445 is
// 11 March 2024, although its first evening is that of 10 March.
//
// Umm al-Qura is a calculated calendar. The start of Ramadan or an Eid as
// announced after sighting the moon, in Saudi Arabia or elsewhere, can be a
// day away from it; these functions give the calendar, not the announcement.
//
// Only the years ICU's Umm al-Qura table covers, 1300 to 1600 AH
// (12 November 1882 to 25 November 2174), are accepted. Outside it ICU falls
// back to the arithmetic Islamic calendar, which can be a day or two away from
// what anyone observed or will announce, so a date there is refused rather
// than shown with confidence it does not deserve. Every function below
// refuses the same dates: what checkCivil() or checkHijri() does not call
// Valid.
//
// The table's month starts are read from ICU on first use (a few
// milliseconds); after that a conversion is a binary search and any thread
// may call any of these functions.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/timelang/digits.h"

namespace korvel::timelang {

// A civil date; month 1-12, day 1-31.
struct CivilDate {
  int year = 0;
  int month = 0;
  int day = 0;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// A Hijri date; month 1 (Muharram) to 12 (Dhu al-Hijjah), day 1-30.
struct HijriDate {
  int year = 0;
  int month = 0;
  int day = 0;
  friend auto operator<=>(const HijriDate&, const HijriDate&) = default;
};

inline constexpr int kUmmAlQuraFirstYear = 1300;
inline constexpr int kUmmAlQuraLastYear = 1600;

// Why a date is refused, for a reader that wants to say so.
enum class DateCheck {
  Valid,
  BadMonth,      // not 1-12
  BadDay,        // not a day of that month (30 February, 30 of a 29-day Hijri month)
  OutsideTable,  // outside the Umm al-Qura years
  NoCalendar,    // this ICU has no Umm al-Qura calendar
};

[[nodiscard]] DateCheck checkCivil(CivilDate date);
[[nodiscard]] DateCheck checkHijri(HijriDate date);

[[nodiscard]] std::optional<HijriDate> toHijri(CivilDate date);
[[nodiscard]] std::optional<CivilDate> toCivil(HijriDate date);

// What a month grid needs: which month, how long it is and the civil day it
// starts on.
struct HijriMonth {
  int year = 0;
  int month = 0;
  int length = 0;  // 29 or 30
  CivilDate firstDay;
  friend bool operator==(const HijriMonth&, const HijriMonth&) = default;
};

[[nodiscard]] std::optional<HijriMonth> hijriMonth(int year, int month);
[[nodiscard]] std::optional<HijriMonth> hijriMonthContaining(CivilDate date);
// The month `by` months after (or before, when negative) year/month, for
// paging a picker; nullopt when either lies outside the table.
[[nodiscard]] std::optional<HijriMonth> hijriMonthMoved(int year, int month, int by);

// The first and last civil days that have a Hijri date here, for a picker
// that must stop paging; nullopt without the calendar.
[[nodiscard]] std::optional<CivilDate> firstConvertibleDay();
[[nodiscard]] std::optional<CivilDate> lastConvertibleDay();

// The month's name in Arabic ("رمضان") or in the usual English
// transliteration ("Ramadan"); empty outside 1-12.
[[nodiscard]] std::string_view hijriMonthNameArabic(int month);
[[nodiscard]] std::string_view hijriMonthNameEnglish(int month);

// The month a written name means, in Arabic or Latin letters, as people
// commonly spell it: with or without hamza, vowel marks or the article
// ("ربيع أول", "جماد الأول", "ذي الحجة", "ذو الحجه", "Ramadhan",
// "Dhul Hijjah", "Rabi II"). Nullopt for anything else, including a name
// that stops short of saying which of a pair it is ("ربيع", "Jumada").
[[nodiscard]] std::optional<int> hijriMonthFromName(std::string_view utf8);

// "١ رمضان ١٤٤٨ هـ" in the chosen digits; nullopt for a refused date.
[[nodiscard]] std::optional<std::string> formatHijriArabic(HijriDate date, DigitSet digits);

}  // namespace korvel::timelang
