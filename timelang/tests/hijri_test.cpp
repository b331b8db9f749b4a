/*
 * Checks Hijri and civil date conversion, month lookup, formatting and month-name parsing against
 * fixed tables and against ICU. The reference class holds one Islamic and one Gregorian ICU
 * calendar and carries an instant in milliseconds from one to the other, so its answers do not
 * pass through the library's functions. Sweeps over the month table and over two centuries of days
 * compare the library with that reference, while literal dates pin the edges and refused input.
 * The printers make failed comparisons readable.
 */
#include <gtest/gtest.h>
#include <unicode/ucal.h>

#include <climits>
#include <optional>
#include <ostream>
#include <utility>

#include "korvel/timelang/hijri.h"

namespace korvel::timelang {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stay in the namespace
// of the date types and outside the unnamed one below. Without them a failed comparison would fall
// back on a generic printout of the value.
void PrintTo(const CivilDate& d, std::ostream* os) {
  *os << d.year << '-' << d.month << '-' << d.day;
}
// Slashes and the AH suffix keep the two calendars apart in a failure message: 1445/9/1 AH against
// 2024-3-11.
void PrintTo(const HijriDate& d, std::ostream* os) {
  *os << d.year << '/' << d.month << '/' << d.day << " AH";
}

// Ramadan 1445 prints as "1445/9 (30 days from 2024-3-11)", so a mismatch shows whether the length
// or the first day is wrong.
void PrintTo(const HijriMonth& m, std::ostream* os) {
  *os << m.year << '/' << m.month << " (" << m.length << " days from ";
  PrintTo(m.firstDay, os);
  *os << ')';
}

namespace {

// ICU asked through its C API, apart from the library's own path, for the
// dates the library must agree with.
class IcuReference {
 public:
  // Both calendars run in UTC, so midnight of a day in one is midnight of the same day in the
  // other and no clock change can move a date. A constructor cannot use the ASSERT macros, which
  // return from the function, hence EXPECT.
  IcuReference() {
    // ICU calls do nothing once the status holds a failure, so one status can run through a chain
    // of calls and be checked once at the end. The methods below rely on this too.
    UErrorCode status = U_ZERO_ERROR;
    // The length -1 marks the zone name as null-terminated. Here the calendar system comes from
    // the locale keyword.
    islamic_ = ucal_open(u"UTC", -1, "en@calendar=islamic-umalqura", UCAL_DEFAULT, &status);
    gregorian_ = ucal_open(u"UTC", -1, "en@calendar=gregorian", UCAL_GREGORIAN, &status);
    // Gregorian rules for every year, as the library's civil dates are.
    ucal_setGregorianChange(gregorian_, -8.64e15, &status);
    // With leniency off, ICU reports an impossible field as an error when it computes the time.
    // Left on, day 30 of a 29-day month would quietly become day 1 of the next, and a wrong
    // reference date would go unnoticed.
    ucal_setAttribute(islamic_, UCAL_LENIENT, 0);
    ucal_setAttribute(gregorian_, UCAL_LENIENT, 0);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  // The object owns both handles and closes them here.
  ~IcuReference() {
    ucal_close(islamic_);
    ucal_close(gregorian_);
  }
  // A copy would hold the same two handles and close them a second time.
  IcuReference(const IcuReference&) = delete;
  IcuReference& operator=(const IcuReference&) = delete;

  // Sets the Hijri fields on one calendar, moves the other to the same instant and reads the civil
  // fields there. ICU counts months from 0, hence the -1: 1445/9/1 is set as month 8 and comes
  // back as 2024-3-11.
  CivilDate civilOf(HijriDate date) {
    UErrorCode status = U_ZERO_ERROR;
    // A calendar opens at the current time. Clearing it drops the time of day and whatever an
    // earlier call left, so the date set next means midnight.
    ucal_clear(islamic_);
    ucal_setDate(islamic_, date.year, date.month - 1, date.day, &status);
    // Asking for the milliseconds makes ICU resolve the fields, so an impossible Hijri date sets
    // the failure status here.
    ucal_setMillis(gregorian_, ucal_getMillis(islamic_, &status), &status);
    const CivilDate civil = civilNow(status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return civil;
  }

  // The reverse of civilOf: the Gregorian calendar resolves the date and the Islamic one is moved
  // to its instant.
  HijriDate hijriOf(CivilDate date) {
    UErrorCode status = U_ZERO_ERROR;
    ucal_clear(gregorian_);
    ucal_setDate(gregorian_, date.year, date.month - 1, date.day, &status);
    const HijriDate hijri = hijriAt(ucal_getMillis(gregorian_, &status), status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return hijri;
  }

  // Day 1 exists in every month, so setting it cannot fail on a short one. The actual maximum is
  // then that of this year's month, 29 or 30, and not the greatest length the calendar allows.
  int monthLength(int year, int month) {
    UErrorCode status = U_ZERO_ERROR;
    ucal_clear(islamic_);
    ucal_setDate(islamic_, year, month - 1, 1, &status);
    const int length = ucal_getLimit(islamic_, UCAL_DATE, UCAL_ACTUAL_MAXIMUM, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return length;
  }

  // Walks the civil days from `first` to `last`, both included, handing each
  // to `visit` with the Hijri date ICU gives it.
  template <typename Visit>
  void forEachDay(CivilDate first, CivilDate last, Visit visit) {
    // The Gregorian calendar is the cursor of the walk. A visitor must therefore not call civilOf
    // or hijriOf on the same object, since both move that calendar.
    UErrorCode status = U_ZERO_ERROR;
    ucal_clear(gregorian_);
    ucal_setDate(gregorian_, first.year, first.month - 1, first.day, &status);
    // The date is read again from the cursor before each test, and a failed status ends the loop
    // as well as passing the last day.
    for (CivilDate civil = civilNow(status); U_SUCCESS(status) && civil <= last;
         civil = civilNow(status)) {
      visit(civil, hijriAt(ucal_getMillis(gregorian_, &status), status));
      // Adding to the day field carries into the month and year, so 1900-12-31 is followed by
      // 1901-1-1.
      ucal_add(gregorian_, UCAL_DATE, 1, &status);
    }
    // An ICU error would otherwise look like a walk that simply ended early.
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }

 private:
  // The extended year counts straight through zero and below, where the plain year field would
  // count within an era. The month goes back from ICU's 0-11 to 1-12.
  CivilDate civilNow(UErrorCode& status) {
    return {ucal_get(gregorian_, UCAL_EXTENDED_YEAR, &status),
            ucal_get(gregorian_, UCAL_MONTH, &status) + 1,
            ucal_get(gregorian_, UCAL_DATE, &status)};
  }

  // Moving the calendar replaces its previous date, so no clear is needed before reading.
  HijriDate hijriAt(UDate millis, UErrorCode& status) {
    ucal_setMillis(islamic_, millis, &status);
    return {ucal_get(islamic_, UCAL_YEAR, &status), ucal_get(islamic_, UCAL_MONTH, &status) + 1,
            ucal_get(islamic_, UCAL_DATE, &status)};
  }

  // Working state shared by all the methods. Each public method sets the calendars afresh before
  // reading them, so its result does not depend on the call before.
  UCalendar* islamic_ = nullptr;
  UCalendar* gregorian_ = nullptr;
};

// Days announced for the Umm al-Qura calendar, each also checked against
// this machine's ICU before being written down (they all agreed).
TEST(HijriTest, PublishedDatesConvertBothWays) {
  struct Published {
    HijriDate hijri;
    CivilDate civil;
  };
  const Published cases[] = {
      {{1445, 9, 1}, {2024, 3, 11}},    // first day of Ramadan
      {{1445, 10, 1}, {2024, 4, 10}},   // Eid al-Fitr
      {{1445, 12, 10}, {2024, 6, 16}},  // Eid al-Adha
      {{1446, 1, 1}, {2024, 7, 7}},     // new year
  };
  for (const auto& c : cases) {
    // The conversions return optionals, so a date wrongly refused compares unequal and fails here
    // without being dereferenced.
    EXPECT_EQ(toCivil(c.hijri), c.civil);
    EXPECT_EQ(toHijri(c.civil), c.hijri);
  }
}

// Month starts, ends and days between in the months people look up most,
// over several years, against ICU asked directly.
TEST(HijriTest, RamadanAndDhuAlHijjahAgreeWithIcu) {
  IcuReference icu;
  for (int year = 1444; year <= 1450; ++year) {
    for (const int month : {8, 9, 10, 11, 12}) {
      const int length = icu.monthLength(year, month);
      // The last day comes from ICU because it changes with the year: 1445/9 has 30 days, 1445/10
      // has 29.
      for (const int day : {1, 10, 15, length}) {
        const HijriDate hijri{year, month, day};
        const CivilDate civil = icu.civilOf(hijri);
        EXPECT_EQ(toCivil(hijri), civil);
        EXPECT_EQ(toHijri(civil), hijri);
      }
    }
  }
}

// Every month of the table: its length and first day as ICU gives them, its
// last day accepted and the day after refused (30 of a 29-day month).
TEST(HijriTest, EveryMonthOfTheTableMatchesIcu) {
  IcuReference icu;
  // The loop follows the library's own bounds. The literal years in
  // OnlyTheUmmAlQuraTableIsAccepted catch a change to those bounds.
  for (int year = kUmmAlQuraFirstYear; year <= kUmmAlQuraLastYear; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int length = icu.monthLength(year, month);
      const auto facts = hijriMonth(year, month);
      // Must stop the test on failure, as the next lines dereference the result.
      ASSERT_TRUE(facts) << year << '/' << month;
      EXPECT_EQ(facts->length, length) << year << '/' << month;
      EXPECT_EQ(facts->firstDay, icu.civilOf({year, month, 1})) << year << '/' << month;
      EXPECT_EQ(checkHijri({year, month, length}), DateCheck::Valid) << year << '/' << month;
      EXPECT_EQ(checkHijri({year, month, length + 1}), DateCheck::BadDay) << year << '/' << month;
      EXPECT_FALSE(toCivil({year, month, length + 1})) << year << '/' << month;
    }
  }
}

// Every day from 1900 to 2100: the Hijri date ICU gives, back to the same
// civil day, and inside the month a picker would show for it.
TEST(HijriTest, EveryDayFrom1900To2100RoundTrips) {
  IcuReference icu;
  // Empty until the walk meets day 1 of a Hijri month, since 1 January 1900 need not be one.
  std::optional<CivilDate> monthStart;
  HijriDate previous;
  int days = 0;
  icu.forEachDay({1900, 1, 1}, {2100, 12, 31}, [&](CivilDate civil, HijriDate expected) {
    ++days;
    const auto hijri = toHijri(civil);
    // Inside a lambda this assertion returns from the visit of one day; the walk goes on with the
    // next.
    ASSERT_EQ(hijri, expected) << civil.year << '-' << civil.month << '-' << civil.day;
    EXPECT_EQ(toCivil(*hijri), civil);
    if (hijri->day == 1) {
      // If the walk itself began on day 1, there would be no previous day to compare with yet.
      if (monthStart) {
        // The month before ended on its last day.
        EXPECT_EQ(hijriMonth(previous.year, previous.month)->length, previous.day);
      }
      // Updated before the month lookup below, which must already report the new month's first
      // day.
      monthStart = civil;
    }
    const auto month = hijriMonthContaining(civil);
    ASSERT_TRUE(month);
    EXPECT_EQ(month->year, hijri->year);
    EXPECT_EQ(month->month, hijri->month);
    if (monthStart) {
      EXPECT_EQ(month->firstDay, *monthStart);
    }
    // Set last, so that the month-end check above still sees yesterday's date.
    previous = *hijri;
  });
  // 201 years, 49 of them leap years (2000 is, 1900 and 2100 are not).
  EXPECT_EQ(days, 201 * 365 + 49);
}

// The table's edges: the last day before it and the first after it are
// refused, the days on them convert as ICU has them.
TEST(HijriTest, OnlyTheUmmAlQuraTableIsAccepted) {
  IcuReference icu;
  const CivilDate firstDay = icu.civilOf({1300, 1, 1});
  const CivilDate lastDay = icu.civilOf({1600, 12, 30});
  // Literal dates pin ICU as well. Without them the library and its reference could shift together
  // and still agree.
  EXPECT_EQ(firstDay, (CivilDate{1882, 11, 12}));
  EXPECT_EQ(lastDay, (CivilDate{2174, 11, 25}));
  EXPECT_EQ(firstConvertibleDay(), firstDay);
  EXPECT_EQ(lastConvertibleDay(), lastDay);

  struct Edge {
    HijriDate hijri;
    DateCheck check;
  };
  const Edge edges[] = {
      {{1299, 12, 29}, DateCheck::OutsideTable}, {{1300, 1, 1}, DateCheck::Valid},
      {{1600, 12, 29}, DateCheck::Valid},        {{1600, 12, 30}, DateCheck::Valid},
      {{1601, 1, 1}, DateCheck::OutsideTable},
  };
  // The check and the conversion must give the same verdict on each edge.
  for (const auto& e : edges) {
    EXPECT_EQ(checkHijri(e.hijri), e.check) << e.hijri.year << '/' << e.hijri.month;
    if (e.check == DateCheck::Valid) {
      EXPECT_EQ(toCivil(e.hijri), icu.civilOf(e.hijri));
    } else {
      EXPECT_FALSE(toCivil(e.hijri));
    }
  }
  EXPECT_EQ(toHijri(firstDay), (HijriDate{1300, 1, 1}));
  EXPECT_EQ(toHijri(lastDay), (HijriDate{1600, 12, 30}));
  // ICU itself carries on with its arithmetic calendar on the days outside.
  const CivilDate before = icu.civilOf({1299, 12, 29});
  const CivilDate after = icu.civilOf({1601, 1, 1});
  // Shows that ICU maps this day back to the intended date, so the refusals below concern a real
  // day just outside the table.
  EXPECT_EQ(icu.hijriOf(before), (HijriDate{1299, 12, 29}));
  for (const CivilDate outside : {before, after}) {
    EXPECT_EQ(checkCivil(outside), DateCheck::OutsideTable);
    EXPECT_FALSE(toHijri(outside));
    EXPECT_FALSE(hijriMonthContaining(outside));
  }
  EXPECT_TRUE(hijriMonth(1300, 1));
  EXPECT_TRUE(hijriMonth(1600, 12));
  EXPECT_FALSE(hijriMonth(1299, 12));
  EXPECT_FALSE(hijriMonth(1601, 1));
}

// The table spans 301 years of 12 months, 3612 in all, so 3611 steps lead from its first month to
// its last and 3612 fall off the end. The INT_MAX and INT_MIN rows must be refused, not wrapped
// around. The starting month must be valid too: 1601/1 moved by -1 is refused although 1600/12 is
// in the table.
TEST(HijriTest, MonthsMoveAcrossYearsWithinTheTable) {
  struct Move {
    int year;
    int month;
    int by;
    std::optional<std::pair<int, int>> to;
  };
  const Move cases[] = {
      {1445, 9, 0, {{1445, 9}}},        {1445, 9, 1, {{1445, 10}}},
      {1445, 12, 1, {{1446, 1}}},       {1446, 1, -1, {{1445, 12}}},
      {1445, 9, 12, {{1446, 9}}},       {1445, 9, -25, {{1443, 8}}},
      {1300, 1, 0, {{1300, 1}}},        {1300, 1, -1, std::nullopt},
      {1600, 12, 1, std::nullopt},      {1300, 1, 3611, {{1600, 12}}},
      {1600, 12, -3611, {{1300, 1}}},   {1300, 1, 3612, std::nullopt},
      {1445, 9, INT_MAX, std::nullopt}, {1445, 9, INT_MIN, std::nullopt},
      {1445, 13, 0, std::nullopt},      {1601, 1, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << '/' << c.month << " by " << c.by);
    const auto moved = hijriMonthMoved(c.year, c.month, c.by);
    // After this, a moved month implies an expected one, so reading c.to below is valid.
    ASSERT_EQ(moved.has_value(), c.to.has_value());
    if (moved) {
      // Compares the whole month, so the length and first day must be right as well as the number.
      EXPECT_EQ(moved, hijriMonth(c.to->first, c.to->second));
    }
  }
}

// The extreme rows fix the order of civil verdicts: a bad month is reported before a bad day, and
// a bad day before a year outside the table. Year 0 is a leap year by Gregorian rules, so its 29
// February is outside the table and not a bad day.
TEST(HijriTest, BadDatesAreRefused) {
  struct BadCivil {
    CivilDate date;
    DateCheck check;
  };
  const BadCivil civilCases[] = {
      {{2024, 0, 1}, DateCheck::BadMonth},
      {{2024, 13, 1}, DateCheck::BadMonth},
      {{2024, -1, 1}, DateCheck::BadMonth},
      {{2024, 1, 0}, DateCheck::BadDay},
      {{2024, 1, 32}, DateCheck::BadDay},
      {{2024, 4, 31}, DateCheck::BadDay},
      {{2024, 2, 30}, DateCheck::BadDay},
      {{2023, 2, 29}, DateCheck::BadDay},
      {{1900, 2, 29}, DateCheck::BadDay},
      {{2100, 2, 29}, DateCheck::BadDay},
      {{2024, 3, -5}, DateCheck::BadDay},
      {{1882, 11, 11}, DateCheck::OutsideTable},
      {{2174, 11, 26}, DateCheck::OutsideTable},
      {{1, 1, 1}, DateCheck::OutsideTable},
      {{0, 2, 29}, DateCheck::OutsideTable},
      {{-4713, 1, 1}, DateCheck::OutsideTable},
      {{9999, 12, 31}, DateCheck::OutsideTable},
      {{INT_MIN, 1, 1}, DateCheck::OutsideTable},
      {{INT_MAX, 12, 31}, DateCheck::OutsideTable},
      {{INT_MIN, INT_MIN, INT_MIN}, DateCheck::BadMonth},
      {{INT_MAX, 12, INT_MAX}, DateCheck::BadDay},
  };
  for (const auto& c : civilCases) {
    SCOPED_TRACE(testing::PrintToString(c.date));
    EXPECT_EQ(checkCivil(c.date), c.check);
    EXPECT_FALSE(toHijri(c.date));
    EXPECT_FALSE(hijriMonthContaining(c.date));
  }
  // Leap days that exist.
  for (const CivilDate leap : {CivilDate{2024, 2, 29}, CivilDate{2000, 2, 29}}) {
    // 2024 is a leap year by the four-year rule, 2000 by the 400-year exception.
    EXPECT_EQ(checkCivil(leap), DateCheck::Valid);
    EXPECT_EQ(toCivil(*toHijri(leap)), leap);
  }

  struct BadHijri {
    HijriDate date;
    DateCheck check;
  };
  const BadHijri hijriCases[] = {
      {{1445, 0, 1}, DateCheck::BadMonth},        {{1445, 13, 1}, DateCheck::BadMonth},
      {{1445, 9, 0}, DateCheck::BadDay},          {{1445, 9, 31}, DateCheck::BadDay},
      {{1445, 10, 30}, DateCheck::BadDay},  // Shawwal 1445 had 29 days
      {{1445, 1, -1}, DateCheck::BadDay},         {{0, 1, 1}, DateCheck::OutsideTable},
      {{-1445, 9, 1}, DateCheck::OutsideTable},   {{1299, 1, 1}, DateCheck::OutsideTable},
      {{1601, 12, 1}, DateCheck::OutsideTable},   {{100000, 1, 1}, DateCheck::OutsideTable},
      {{INT_MIN, 1, 1}, DateCheck::OutsideTable}, {{INT_MAX, 12, 30}, DateCheck::OutsideTable},
      {{1445, INT_MAX, 1}, DateCheck::BadMonth},  {{1445, 9, INT_MAX}, DateCheck::BadDay},
  };
  for (const auto& c : hijriCases) {
    SCOPED_TRACE(testing::PrintToString(c.date));
    EXPECT_EQ(checkHijri(c.date), c.check);
    EXPECT_FALSE(toCivil(c.date));
    EXPECT_FALSE(formatHijriArabic(c.date, DigitSet::ArabicIndic));
    // With a bad day alone, the year and month still name a month of the table, so its lookup may
    // succeed.
    if (c.check != DateCheck::BadDay) {
      EXPECT_FALSE(hijriMonth(c.date.year, c.date.month));
    }
  }
  // Confirms the length that makes 1445/10/30 a bad day in the table above.
  EXPECT_EQ(hijriMonth(1445, 10)->length, 29);
}

TEST(HijriTest, FormatsInEachDigitSet) {
  struct Format {
    HijriDate date;
    DigitSet digits;
    std::string text;
  };
  // The digit set changes the day and year and leaves the words alone; single-digit days get no
  // leading zero.
  const Format cases[] = {
      {{1448, 9, 1}, DigitSet::ArabicIndic, "١ رمضان ١٤٤٨ هـ"},
      {{1448, 9, 1}, DigitSet::Western, "1 رمضان 1448 هـ"},
      {{1448, 9, 1}, DigitSet::Persian, "۱ رمضان ۱۴۴۸ هـ"},
      {{1445, 12, 10}, DigitSet::ArabicIndic, "١٠ ذو الحجة ١٤٤٥ هـ"},
      {{1446, 1, 29}, DigitSet::Western, "29 محرم 1446 هـ"},
      {{1300, 3, 30}, DigitSet::Persian, "۳۰ ربيع الأول ۱۳۰۰ هـ"},
      {{1600, 6, 29}, DigitSet::ArabicIndic, "٢٩ جمادى الآخرة ١٦٠٠ هـ"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHijriArabic(c.date, c.digits), c.text);
}

// Each month's Arabic and English name is read back as that month, and
// nothing is named outside 1-12.
TEST(HijriTest, MonthNamesReadBack) {
  const std::string_view arabic[] = {
      "محرم", "صفر",   "ربيع الأول", "ربيع الآخر", "جمادى الأولى", "جمادى الآخرة",
      "رجب",  "شعبان", "رمضان",      "شوال",       "ذو القعدة",    "ذو الحجة",
  };
  const std::string_view english[] = {
      "Muharram",          "Safar",         "Rabi' al-awwal", "Rabi' al-akhir", "Jumada al-ula",
      "Jumada al-akhirah", "Rajab",         "Sha'ban",        "Ramadan",        "Shawwal",
      "Dhu al-Qi'dah",     "Dhu al-Hijjah",
  };
  for (int month = 1; month <= 12; ++month) {
    const auto i = static_cast<std::size_t>(month - 1);
    EXPECT_EQ(hijriMonthNameArabic(month), arabic[i]);
    EXPECT_EQ(hijriMonthNameEnglish(month), english[i]);
    EXPECT_EQ(hijriMonthFromName(arabic[i]), month) << arabic[i];
    EXPECT_EQ(hijriMonthFromName(english[i]), month) << english[i];
  }
  // Out-of-range numbers must give an empty name, which a caller can test for.
  for (const int month : {0, 13, -1, INT_MAX}) {
    EXPECT_TRUE(hijriMonthNameArabic(month).empty());
    EXPECT_TRUE(hijriMonthNameEnglish(month).empty());
  }
}

// Spelling may vary, but the whole text must name one month. "Rabi" alone is refused because it
// could be month 3 or 4, as "Jumada" could be 5 or 6 and "Dhul" 11 or 12.
TEST(HijriTest, MonthNameSpellings) {
  struct Spelling {
    std::string text;
    std::optional<int> month;
  };
  const Spelling cases[] = {
      // Arabic: article, hamza, marks, tatweel, ta marbuta, alef maqsura.
      {"المحرم", 1},
      {"مُحَرَّم", 1},
      {"صفر", 2},
      {"ربيع الاول", 3},
      {"ربيع أول", 3},
      {"ربيع الأوّل", 3},
      {"ربيع الثاني", 4},
      {"ربيع ثاني", 4},
      {"ربيع آخر", 4},
      {"جمادى الاولى", 5},
      {"جماد الأول", 5},
      {"جمادي الأولي", 5},
      {"جمادى الآخرة", 6},
      {"جمادى الآخره", 6},
      {"جمادى الثانية", 6},
      {"جماد الآخر", 6},
      {"رجــب", 7},
      {"  شعبان ", 8},
      {"رَمَضَان", 9},
      {"شوّال", 10},
      {"ذي القعدة", 11},
      {"ذو القعده", 11},
      {"ذوالقعدة", 11},
      {"ذي الحجة", 12},
      {"ذو الحجه", 12},
      {"ذى الحجة", 12},
      {"ذوالحجة", 12},
      {"ذو\u00A0الحجة", 12},
      // Latin: case, apostrophes, marks, dh for d, doubled letters, numerals.
      {"ramadan", 9},
      {"RAMADHAN", 9},
      {"Ramazan", 9},
      {"Ramaḍān", 9},
      {"Muharram", 1},
      {"al-Muharram", 1},
      {"Safar", 2},
      {"Rabi ul Awwal", 3},
      {"Rabīʿ al-Awwal", 3},
      {"Rabi I", 3},
      {"Rabi' al-Thani", 4},
      {"Rabi ath-Thani", 4},
      {"Rabi us-Sani", 4},
      {"Rabi II", 4},
      {"Jumada al-Ula", 5},
      {"Jumadil Awal", 5},
      {"Jumada I", 5},
      {"Jumada al-Akhirah", 6},
      {"Jumada al-Thaniyah", 6},
      {"Jumada II", 6},
      {"Sha’ban", 8},
      {"Shaaban", 8},
      {"Shawwal", 10},
      {"Dhu al-Qi'dah", 11},
      {"Dhul Qadah", 11},
      {"Zulqada", 11},
      {"Dhul Hijjah", 12},
      {"Dhul\u00A0Hijjah", 12},
      {"Dhu'l-Hijja", 12},
      {"Zul Hijjah", 12},
      {"Dhū al-Ḥijjah", 12},
      {"Ramَadan", 9},  // a fatha slipped in from an Arabic keyboard
      // Refused: half a name, a month of another calendar, a number stuck
      // to it, letters that spell no month, nothing at all.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ربيع", std::nullopt},
      {"جمادى", std::nullopt},
      {"ذو", std::nullopt},
      {"ربيع الثالث", std::nullopt},
      {"رمضان ١٤٤٥", std::nullopt},
      {"رمضانات", std::nullopt},
      {"مارس", std::nullopt},
      {"ال", std::nullopt},
      {"Rabi", std::nullopt},
      {"Rabi III", std::nullopt},
      {"Jumada", std::nullopt},
      {"Dhul", std::nullopt},
      {"Ramadan 1445", std::nullopt},
      {"March", std::nullopt},
      {"Ram", std::nullopt},
      {"Ramadanx", std::nullopt},
      {"Ramadan!", std::nullopt},
      {"\xFF\xFE", std::nullopt},
      {"رمضان Ramadan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hijriMonthFromName(c.text), c.month) << c.text;
}

}  // namespace
}  // namespace korvel::timelang
