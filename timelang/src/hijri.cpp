#include "korvel/timelang/hijri.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvel/timelang/arabic_text.h"

namespace korvel::timelang {

namespace {

constexpr int kTableMonths = (kUmmAlQuraLastYear - kUmmAlQuraFirstYear + 1) * 12;
constexpr double kMillisPerDay = 86'400'000.0;

// Days since 1 January 1970 in the proleptic Gregorian calendar, in 64 bits so
// that any int year fits.
std::int64_t dayNumber(CivilDate date) {
  const std::int64_t y = std::int64_t{date.year} - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear =
      (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDayNumber(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const auto month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const auto year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int civilMonthLength(int year, int month) {
  constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kLengths[static_cast<std::size_t>(month - 1)];
}

// The day number each month of the table starts on, read from ICU once: the
// first entry is 1 Muharram 1300, the last the day after 30 Dhu al-Hijjah
// 1600. Every conversion afterwards is a binary search over them.
//
// A month's start is cheap to ask for, but reading fields back (a month's
// length, or the Hijri date of a day) makes ICU walk its table from 1300, so
// lengths are taken as the distance between starts and only the last month's
// is asked for. Empty when this ICU has no Umm al-Qura calendar, or gives
// months that are not 29 or 30 days long.
std::vector<std::int64_t> readMonthStarts() {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(
      *icu::TimeZone::getGMT(), icu::Locale("en@calendar=islamic-umalqura"), status));
  // An ICU without the calendar hands out a Gregorian one instead of failing.
  if (U_FAILURE(status) || !calendar ||
      std::string_view(calendar->getType()) != "islamic-umalqura") {
    return {};
  }
  calendar->setLenient(false);
  std::vector<std::int64_t> starts;
  starts.reserve(kTableMonths + 1);
  for (int index = 0; index < kTableMonths; ++index) {
    calendar->clear();
    calendar->set(kUmmAlQuraFirstYear + index / 12, index % 12, 1);
    const UDate millis = calendar->getTime(status);
    if (U_FAILURE(status)) return {};
    starts.push_back(static_cast<std::int64_t>(std::floor(millis / kMillisPerDay)));
  }
  // The calendar still stands on the last month's first day.
  starts.push_back(starts.back() + calendar->getActualMaximum(UCAL_DATE, status));
  if (U_FAILURE(status)) return {};
  for (std::size_t index = 0; index < kTableMonths; ++index) {
    const std::int64_t length = starts[index + 1] - starts[index];
    if (length != 29 && length != 30) return {};
  }
  return starts;
}

const std::vector<std::int64_t>& monthStarts() {
  static const std::vector<std::int64_t> starts = readMonthStarts();
  return starts;
}

std::size_t monthIndex(int year, int month) {
  return static_cast<std::size_t>((year - kUmmAlQuraFirstYear) * 12 + month - 1);
}

constexpr std::array<std::string_view, 12> kArabicNames = {
    "محرم", "صفر",   "ربيع الأول", "ربيع الآخر", "جمادى الأولى", "جمادى الآخرة",
    "رجب",  "شعبان", "رمضان",      "شوال",       "ذو القعدة",    "ذو الحجة",
};

constexpr std::array<std::string_view, 12> kEnglishNames = {
    "Muharram", "Safar",   "Rabi' al-awwal", "Rabi' al-akhir", "Jumada al-ula", "Jumada al-akhirah",
    "Rajab",    "Sha'ban", "Ramadan",        "Shawwal",        "Dhu al-Qi'dah", "Dhu al-Hijjah",
};

}  // namespace

DateCheck checkCivil(CivilDate date) {
  if (date.month < 1 || date.month > 12) return DateCheck::BadMonth;
  if (date.day < 1 || date.day > civilMonthLength(date.year, date.month)) {
    return DateCheck::BadDay;
  }
  const auto& starts = monthStarts();
  if (starts.empty()) return DateCheck::NoCalendar;
  const std::int64_t day = dayNumber(date);
  if (day < starts.front() || day >= starts.back()) return DateCheck::OutsideTable;
  return DateCheck::Valid;
}

DateCheck checkHijri(HijriDate date) {
  if (date.month < 1 || date.month > 12) return DateCheck::BadMonth;
  const auto& starts = monthStarts();
  if (starts.empty()) return DateCheck::NoCalendar;
  if (date.year < kUmmAlQuraFirstYear || date.year > kUmmAlQuraLastYear) {
    return DateCheck::OutsideTable;
  }
  const std::size_t index = monthIndex(date.year, date.month);
  if (date.day < 1 || date.day > starts[index + 1] - starts[index]) return DateCheck::BadDay;
  return DateCheck::Valid;
}

std::optional<HijriDate> toHijri(CivilDate date) {
  if (checkCivil(date) != DateCheck::Valid) return std::nullopt;
  const auto& starts = monthStarts();
  const std::int64_t day = dayNumber(date);
  // The last start not after the day; checkCivil() made sure there is one
  // and that it is not the end marker.
  const auto next = std::upper_bound(starts.begin(), starts.end(), day);
  const auto index = static_cast<int>(next - starts.begin() - 1);
  return HijriDate{kUmmAlQuraFirstYear + index / 12, index % 12 + 1,
                   static_cast<int>(day - starts[static_cast<std::size_t>(index)] + 1)};
}

std::optional<CivilDate> toCivil(HijriDate date) {
  if (checkHijri(date) != DateCheck::Valid) return std::nullopt;
  return civilFromDayNumber(monthStarts()[monthIndex(date.year, date.month)] + date.day - 1);
}

std::optional<HijriMonth> hijriMonth(int year, int month) {
  if (checkHijri({year, month, 1}) != DateCheck::Valid) return std::nullopt;
  const auto& starts = monthStarts();
  const std::size_t index = monthIndex(year, month);
  return HijriMonth{year, month, static_cast<int>(starts[index + 1] - starts[index]),
                    civilFromDayNumber(starts[index])};
}

std::optional<HijriMonth> hijriMonthContaining(CivilDate date) {
  const auto hijri = toHijri(date);
  if (!hijri) return std::nullopt;
  return hijriMonth(hijri->year, hijri->month);
}

std::optional<HijriMonth> hijriMonthMoved(int year, int month, int by) {
  if (checkHijri({year, month, 1}) != DateCheck::Valid) return std::nullopt;
  const std::int64_t index = std::int64_t{year - kUmmAlQuraFirstYear} * 12 + (month - 1) + by;
  if (index < 0 || index >= kTableMonths) return std::nullopt;
  return hijriMonth(kUmmAlQuraFirstYear + static_cast<int>(index / 12),
                    static_cast<int>(index % 12) + 1);
}

std::optional<CivilDate> firstConvertibleDay() {
  const auto& starts = monthStarts();
  if (starts.empty()) return std::nullopt;
  return civilFromDayNumber(starts.front());
}

std::optional<CivilDate> lastConvertibleDay() {
  const auto& starts = monthStarts();
  if (starts.empty()) return std::nullopt;
  return civilFromDayNumber(starts.back() - 1);
}

std::string_view hijriMonthNameArabic(int month) {
  if (month < 1 || month > 12) return {};
  return kArabicNames[static_cast<std::size_t>(month - 1)];
}

std::string_view hijriMonthNameEnglish(int month) {
  if (month < 1 || month > 12) return {};
  return kEnglishNames[static_cast<std::size_t>(month - 1)];
}

std::optional<std::string> formatHijriArabic(HijriDate date, DigitSet digits) {
  if (checkHijri(date) != DateCheck::Valid) return std::nullopt;
  std::string text = withDigits(std::to_string(date.day), digits);
  text += ' ';
  text += hijriMonthNameArabic(date.month);
  text += ' ';
  text += withDigits(std::to_string(date.year), digits);
  text += " هـ";
  return text;
}

}  // namespace korvel::timelang
