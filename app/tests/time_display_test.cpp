// How the screens write numbers and dates under the time preferences, the
// Hijri month of the date picker, the places of prayer times (the time-zone
// database's table and typed coordinates) and the stored preferences read
// back from bad text.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>

#include "korvel/timelang/hijri.h"
#include "time_preferences.h"
#include "ui/display_style.h"
#include "ui/places.h"
#include "ui/screen_logic.h"

namespace korvel::app::ui {
namespace {

using timelang::DigitSet;

// The locale is fixed here, so the styles in these tests do not follow the language of the machine
// that runs them.
const QLocale kArabic(QStringLiteral("ar"));

// Each row pairs a number with a digit set. The locale stays Arabic throughout, so a Western row
// shows that the digits come from the preference and not from the locale.
TEST(DisplayStyleTest, NumbersFollowTheDigitSetAndKeepTheArabicWords) {
  struct Case {
    DigitSet digits;
    qint64 number;
    const char* expected;
  };
  const Case cases[] = {
      {DigitSet::ArabicIndic, 7, "٧"},
      {DigitSet::Western, 7, "7"},
      // Groups: the Arabic separator between Arabic digits, a comma between
      // Western ones.
      {DigitSet::ArabicIndic, 12345, "١٢٬٣٤٥"},
      {DigitSet::Western, 12345, "12,345"},
      {DigitSet::Western, -40, "-40"},
      {DigitSet::Persian, 305, "۳۰۵"},
  };
  for (const Case& c : cases) {
    const DisplayStyle style(kArabic, c.digits);
    // The sign may carry a direction mark; compare what is read.
    QString shown = style.number(c.number);
    // These are the Arabic letter mark and the right-to-left and left-to-right marks, which are
    // invisible. Without their removal "-40" could fail while looking the same in the output. The
    // sign itself must still be the plain hyphen.
    shown.remove(QChar(0x061C)).remove(QChar(0x200F)).remove(QChar(0x200E));
    // The message names only the number, and 7 and 12345 each stand under two digit sets; the
    // printed text tells which row failed.
    EXPECT_EQ(shown, QString::fromUtf8(c.expected)) << c.number;
  }
  // The counters built from numbers follow as well.
  EXPECT_EQ(counterLabel(12, 256, DisplayStyle(kArabic, DigitSet::Western)),
            QStringLiteral("12/256"));
  // Leaving the style out must give Arabic-Indic digits, so a caller that has a preference to
  // honour has to pass its style.
  EXPECT_EQ(counterLabel(12, 256), QStringLiteral("١٢/٢٥٦"));
  // Only the digits change with the style; the word after them stays Arabic.
  EXPECT_EQ(stepsLabel(1, 3, DisplayStyle(kArabic, DigitSet::Western)),
            QStringLiteral("1/3 خطوات"));
}

TEST(DisplayStyleTest, DatesInEachHijriModeAndDigitSet) {
  // 15 March 2026 is 26 Ramadan 1447 in the Umm al-Qura calendar.
  const QDate day(2026, 3, 15);
  // The conversion is checked before any formatting. If it were wrong, every row with a Hijri half
  // would fail below and point at the wrong code.
  ASSERT_EQ(timelang::toHijri({2026, 3, 15}), (timelang::HijriDate{1447, 9, 26}));
  struct Case {
    HijriDisplay hijri;
    DigitSet digits;
    const char* expected;
  };
  const Case cases[] = {
      {HijriDisplay::Off, DigitSet::ArabicIndic, "١٥ مارس ٢٠٢٦"},
      {HijriDisplay::Off, DigitSet::Western, "15 مارس 2026"},
      {HijriDisplay::Beside, DigitSet::ArabicIndic, "١٥ مارس ٢٠٢٦ · ٢٦ رمضان ١٤٤٧ هـ"},
      {HijriDisplay::Beside, DigitSet::Western, "15 مارس 2026 · 26 رمضان 1447 هـ"},
      {HijriDisplay::HijriFirst, DigitSet::ArabicIndic, "٢٦ رمضان ١٤٤٧ هـ · ١٥ مارس ٢٠٢٦"},
      {HijriDisplay::HijriFirst, DigitSet::Western, "26 رمضان 1447 هـ · 15 مارس 2026"},
  };
  for (const Case& c : cases) {
    const DisplayStyle style(kArabic, c.digits, c.hijri);
    // Every row formats the same day, so the message gives the mode and the digit set as numbers
    // to tell the rows apart.
    EXPECT_EQ(style.date(day), QString::fromUtf8(c.expected))
        << static_cast<int>(c.hijri) << " " << static_cast<int>(c.digits);
  }
  // Outside the Hijri calendar's table the Gregorian date stands alone.
  const DisplayStyle beside(kArabic, DigitSet::Western, HijriDisplay::Beside);
  // The mode is still Beside, yet no separator and no empty Hijri half may follow the Gregorian
  // date.
  EXPECT_EQ(beside.date(QDate(1850, 6, 1)), QStringLiteral("1 يونيو 1850"));
  EXPECT_EQ(beside.hijriDate(QDate(1850, 6, 1)), QString());
  // A null date must give empty text as well, so callers can pass a date that was never set.
  EXPECT_EQ(beside.hijriDate(QDate()), QString());
}

TEST(DisplayStyleTest, RelativeDaysTakeNoHijriDateAndTimesFollowTheDigits) {
  // Noon lets the labels prove that they count calendar days and not hours: tomorrow at 9:05 is
  // only 21 hours and 5 minutes away, and yesterday at 9:05 is almost 27 hours back.
  const QDateTime now(QDate(2026, 3, 15), QTime(12, 0));
  const DisplayStyle style(kArabic, DigitSet::Western, HijriDisplay::Beside);
  // Builds the stored form of a moment in local time, the same time base as `now`, so that both
  // sides of a comparison shift together in whatever zone the test runs.
  const auto at = [](const QDate& day, const QTime& time) {
    return fromDateTime(QDateTime(day, time));
  };
  // The expected time comes from the style itself, because the mark for morning or evening is left
  // to the locale. The digits are checked once here, and the label below is then checked only for
  // how it joins day and time.
  const QString time = style.time(QTime(9, 5));
  EXPECT_TRUE(time.contains(QStringLiteral("9:05"))) << time.toStdString();
  // The flag before the style asks for the time of day. With it the label is the day word, an
  // Arabic comma and the time; the calls below pass false and must get the day word alone.
  EXPECT_EQ(dateLabel(at(now.date(), QTime(9, 5)), now, true, style),
            QStringLiteral("اليوم، ") + time);
  EXPECT_EQ(dateLabel(at(now.date().addDays(1), QTime(9, 5)), now, false, style),
            QStringLiteral("غدًا"));
  EXPECT_EQ(dateLabel(at(now.date().addDays(-1), QTime(9, 5)), now, false, style),
            QStringLiteral("أمس"));
  // Five days ahead there is no day word, so the full date returns with its Hijri half. The day
  // also crosses a month: 15 March is 26 Ramadan, 19 March is 30 Ramadan, and 20 March is 1
  // Shawwal.
  EXPECT_EQ(dateLabel(at(QDate(2026, 3, 20), QTime(9, 5)), now, false, style),
            QStringLiteral("20 مارس 2026 · 1 شوال 1447 هـ"));
  const ClockFace face = clockFace(9, 5, style);
  EXPECT_EQ(face.minute, QStringLiteral("05"));
  // The hour may be padded or not, so both forms pass. The minute has one right form, since 9:5
  // would not read as a time.
  EXPECT_TRUE(face.hour == QStringLiteral("9") || face.hour == QStringLiteral("09"));
  EXPECT_EQ(clockFace(9, 5).minute, QStringLiteral("٠٥"));
}

// Each row moves from a month by a number of months and checks the grid against the calendar
// library. Two fixed values for Ramadan 1447 follow, so an error shared by the grid and the
// library would still show there.
TEST(HijriMonthGridTest, LaysOutMonthsAndPagesAcrossYearsAndStopsAtTheTable) {
  const DisplayStyle style(kArabic, DigitSet::Western, HijriDisplay::Beside);
  const auto ramadan = hijriMonthOf(QDate(2026, 3, 15));
  ASSERT_TRUE(ramadan);
  EXPECT_EQ(*ramadan, (HijriMonthRef{1447, 9}));
  struct Case {
    HijriMonthRef from;
    // Counted in months and negative for going back. The row with -21 crosses two year ends: nine
    // months back from 1447/9 is 1446/12, and twelve more is 1445/12.
    int by;
    Qt::DayOfWeek weekStart;
  };
  const Case cases[] = {
      {{1447, 9}, 0, Qt::Saturday},   {{1447, 9}, 0, Qt::Monday}, {{1447, 9}, 1, Qt::Sunday},
      {{1447, 12}, 1, Qt::Saturday},  // into Muharram of the next year
      {{1448, 1}, -1, Qt::Saturday},  // back into Dhu al-Hijjah
      {{1447, 9}, -21, Qt::Saturday},
  };
  for (const Case& c : cases) {
    const auto grid = hijriMonthGrid(c.from, c.by, c.weekStart, style);
    ASSERT_TRUE(grid) << c.from.year << "/" << c.from.month << " " << c.by;
    // The library gives the month's length too. Hijri months have 29 or 30 days with no simple
    // pattern, so the test does not work the length out for itself.
    const auto expected = timelang::hijriMonthMoved(c.from.year, c.from.month, c.by);
    ASSERT_TRUE(expected);
    EXPECT_EQ(grid->month, (HijriMonthRef{expected->year, expected->month}));
    // This has to stop the test on a mismatch: the checks below call front(), which is undefined
    // on an empty grid.
    ASSERT_EQ(grid->days.size(), static_cast<std::size_t>(expected->length));
    // Every cell's civil day is that Hijri day, one after another.
    for (std::size_t i = 0; i < grid->days.size(); ++i) {
      // Each cell is converted back to a Hijri date and must be day i + 1. That proves at once
      // that the grid starts on the first, skips nothing and repeats nothing.
      const QDate& d = grid->days[i];
      const auto hijri = timelang::toHijri({d.year(), d.month(), d.day()});
      ASSERT_TRUE(hijri);
      EXPECT_EQ(*hijri,
                (timelang::HijriDate{expected->year, expected->month, static_cast<int>(i) + 1}));
    }
    // The first day sits under its weekday.
    EXPECT_EQ((static_cast<int>(c.weekStart) - 1 + grid->leadingBlanks) % 7 + 1,
              grid->days.front().dayOfWeek());
    // The weekday check above works modulo 7, so it cannot see a surplus week. Ramadan 1447 starts
    // on a Wednesday (3); with Saturday (6) first, 4 blanks give (5 + 4) % 7 + 1 = 3, but 11
    // blanks give 3 as well. These two bounds rule that out.
    EXPECT_GE(grid->leadingBlanks, 0);
    EXPECT_LT(grid->leadingBlanks, 7);
    EXPECT_TRUE(
        grid->title.startsWith(QString::fromUtf8(timelang::hijriMonthNameArabic(expected->month))));
    // QString::number writes Western digits, so this check holds only because the style above is
    // Western.
    EXPECT_TRUE(grid->title.contains(QString::number(expected->year)));
  }
  // Ramadan 1447 starts on 18 February 2026.
  EXPECT_EQ(hijriMonthGrid({1447, 9}, 0, Qt::Saturday, style)->days.front(), QDate(2026, 2, 18));
  EXPECT_EQ(hijriMonthGrid({1447, 9}, 0, Qt::Saturday, style)->title,
            QStringLiteral("رمضان 1447 هـ"));
  // The calendar's table ends: nothing to page to, and days outside it have
  // no Hijri month (the picker keeps its Gregorian grid).
  EXPECT_FALSE(hijriMonthGrid({1600, 12}, 1, Qt::Saturday, style));
  EXPECT_FALSE(hijriMonthGrid({1300, 1}, -1, Qt::Saturday, style));
  // A thirteenth month is refused even with no step to take; it does not roll over into the next
  // year.
  EXPECT_FALSE(hijriMonthGrid({1447, 13}, 0, Qt::Saturday, style));
  EXPECT_FALSE(hijriMonthOf(QDate(1850, 1, 1)));
  EXPECT_FALSE(hijriMonthOf(QDate()));
}

// Degrees take two digits in a latitude and three in a longitude, then come two digits of minutes
// and, on both sides or neither, two of seconds. The sign covers the whole value: -3352 is -(33 +
// 52/60), about -33.87, not -33 + 52/60.
TEST(PlacesTest, Iso6709Coordinates) {
  struct Case {
    const char* text;
    std::optional<Coordinates> expected;
  };
  const Case cases[] = {
      {"+2438+04643", Coordinates{24 + 38 / 60.0, 46 + 43 / 60.0}},
      {"-3352+15113", Coordinates{-(33 + 52 / 60.0), 151 + 13 / 60.0}},
      {"+313200+0350542", Coordinates{31 + 32 / 60.0, 35 + 5 / 60.0 + 42 / 3600.0}},
      {"+6448-14751", Coordinates{64 + 48 / 60.0, -(147 + 51 / 60.0)}},
      {"", std::nullopt},
      {"+2438", std::nullopt},             // no longitude
      {"2438+04643", std::nullopt},        // no sign
      {"+2460+04643", std::nullopt},       // sixty minutes
      {"+9130+04643", std::nullopt},       // beyond the pole
      {"+2438+18100", std::nullopt},       // beyond the date line
      {"+2438+0464", std::nullopt},        // a digit short
      {"+243800+04643", std::nullopt},     // seconds on one side only
      {"+24a8+04643", std::nullopt},       // not a digit
      {"+243800+0464300x", std::nullopt},  // trailing text
  };
  for (const Case& c : cases) {
    const auto read = readIso6709(c.text);
    // Both sides must agree on whether there is a value before either is read; the rows that
    // expect a refusal end at the next line.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (!read) continue;
    // The expected values are themselves sums of fractions, so the last bits may differ with the
    // order of the arithmetic.
    EXPECT_NEAR(read->latitude, c.expected->latitude, 1e-9) << c.text;
    EXPECT_NEAR(read->longitude, c.expected->longitude, 1e-9) << c.text;
  }
}

TEST(PlacesTest, ZoneTableKeepsGoodLinesAndRefusesBadOnes) {
  // Columns are split by tabs. The good lines differ on purpose: one ends in a carriage return and
  // newline, and one has no comment column. Both must still be read.
  const QByteArray text =
      "# tzdb timezone descriptions\n"
      "#codes\tcoordinates\tTZ\tcomments\n"
      "\n"
      "SA,AQ,KW,YE\t+2438+04643\tAsia/Riyadh\tSyowa\n"
      "AR\t-2447-06525\tAmerica/Argentina/Salta\tSalta (SA, LP, NQ, RN)\r\n"
      "MY,BN\t+0310+10142\tAsia/Kuala_Lumpur\n"
      "XX\tnowhere\tAsia/Nowhere\n"      // bad coordinates
      "\t+2438+04643\tAsia/Nocountry\n"  // no country
      "XX\t+2438+04643\n"                // no zone
      "XX\t+2438+04643\tnot a zone\n"    // not a zone name
      "just words\n";
  const ZoneTable table = parseZoneTable(text);
  // The four marked lines and the one without tabs. Comment lines and the empty line are skipped
  // without being counted.
  EXPECT_EQ(table.refusedLines, 5);
  // Refused lines alone are no problem to report while some cities remain.
  EXPECT_TRUE(table.problem.isEmpty());
  ASSERT_EQ(table.cities.size(), 3u);
  // Arabic names first.
  EXPECT_EQ(table.cities[0].zone, QStringLiteral("Asia/Riyadh"));
  EXPECT_EQ(table.cities[0].name, QStringLiteral("الرياض"));
  EXPECT_NEAR(table.cities[0].latitude, 24.6333, 1e-3);
  // With no Arabic name to show, the city takes the last part of its zone name, and the middle
  // part is left out.
  EXPECT_EQ(table.find(QStringLiteral("America/Argentina/Salta"))->name, QStringLiteral("Salta"));
  EXPECT_EQ(table.find(QStringLiteral("Asia/Kuala_Lumpur"))->name, QStringLiteral("كوالالمبور"));
  EXPECT_EQ(table.find(QStringLiteral("Asia/Nowhere")), nullptr);
  EXPECT_EQ(cityName(QStringLiteral("America/Port_of_Spain")), QStringLiteral("Port of Spain"));

  // Nothing usable: no cities and a reason, never a crash.
  for (const QByteArray& empty :
       {QByteArray(), QByteArray("# only comments\n"), QByteArray("\xff\xfe\x00garbage", 10)}) {
    // The third input has a zero byte inside, so its length is given: two bytes, the zero and the
    // seven letters of "garbage" make 10. Built as a plain string it would end after two bytes.
    const ZoneTable none = parseZoneTable(empty);
    EXPECT_TRUE(none.cities.empty());
    EXPECT_FALSE(none.problem.isEmpty());
  }
  // A new directory is empty, so the read fails whatever tables the machine has installed.
  QTemporaryDir dir;
  const ZoneTable missing = readZoneTable(dir.filePath(QStringLiteral("zone1970.tab")));
  EXPECT_TRUE(missing.cities.empty());
  EXPECT_EQ(missing.problem, QStringLiteral("تعذّرت قراءة قائمة المدن؛ اكتب إحداثيات مكانك."));
}

// The second table repeats Riyadh with other coordinates, adds Aden and has one bad line, so one
// merge shows which side wins, what is added and whether refusals are carried over.
TEST(PlacesTest, MergedTablesKeepTheFirstTablesCityAndAddTheMissingZones) {
  const ZoneTable first = parseZoneTable("SA,KW,YE\t+2438+04643\tAsia/Riyadh\n");
  const ZoneTable more = parseZoneTable(
      "SA\t+2400+04600\tAsia/Riyadh\n"
      "YE\t+1245+04512\tAsia/Aden\n"
      "bad line\n");
  const ZoneTable merged = mergeZoneTables(first, more);
  ASSERT_EQ(merged.cities.size(), 2u);
  // The first table's 24°38′ must survive, not the second table's 24°00′.
  EXPECT_NEAR(merged.find(QStringLiteral("Asia/Riyadh"))->latitude, 24.6333, 1e-3);
  EXPECT_NEAR(merged.find(QStringLiteral("Asia/Aden"))->latitude, 12.75, 1e-3);
  EXPECT_EQ(merged.refusedLines, 1);
  EXPECT_TRUE(merged.problem.isEmpty());
  // Either side may be missing.
  const ZoneTable none = readZoneTable(QStringLiteral("/nonexistent/zone.tab"));
  EXPECT_EQ(mergeZoneTables(none, more).cities.size(), 2u);
  // The reason for the unreadable side is dropped once the other side brings cities; only when
  // both are empty does it remain, as the last check shows.
  EXPECT_TRUE(mergeZoneTables(none, more).problem.isEmpty());
  EXPECT_EQ(mergeZoneTables(none, none).problem, none.problem);
}

TEST(PlacesTest, TheSystemTablesAndTheBuiltInCopiesListTheSameCities) {
  // The copies built into the application are what Windows reads.
  const ZoneTable builtIn1970 = readZoneTable(QStringLiteral(":/korvel/zone1970.tab"));
  // A lower bound instead of an exact count lets the bundled table be updated, while an empty or
  // cut-off resource still fails. The message carries the reader's own reason.
  ASSERT_GT(builtIn1970.cities.size(), 200u) << builtIn1970.problem.toStdString();
  EXPECT_EQ(builtIn1970.refusedLines, 0);
  const ZoneTable builtIn =
      mergeZoneTables(builtIn1970, readZoneTable(QStringLiteral(":/korvel/zone.tab")));
  EXPECT_EQ(builtIn.refusedLines, 0);
  const ZoneTable& cities = zoneCities();
  // Only the number of cities is compared here; the rows below look at single zones. A list with
  // more or fewer zones than the built-in pair fails.
  EXPECT_EQ(cities.cities.size(), builtIn.cities.size());
  // The list must be longer than zone1970.tab alone, which shows that the second table was really
  // merged in.
  EXPECT_GT(cities.cities.size(), builtIn1970.cities.size());
  struct Case {
    const char* zone;
    const char* name;
    double latitude;
    double longitude;
  };
  const Case cases[] = {
      {"Asia/Riyadh", "الرياض", 24.63, 46.72},
      // Zones that zone1970.tab folds into a neighbour's.
      {"Asia/Aden", "عدن", 12.75, 45.20},
      {"Asia/Kuwait", "الكويت", 29.33, 47.98},
      {"Asia/Muscat", "مسقط", 23.60, 58.58},
  };
  for (const Case& c : cases) {
    const ZoneCity* city = cities.find(QString::fromLatin1(c.zone));
    ASSERT_NE(city, nullptr) << c.zone;
    EXPECT_EQ(city->name, QString::fromUtf8(c.name));
    // The rows are rounded to two decimals, and the tables count in whole minutes: 24°38′ is
    // 24.6333 against 24.63 here.
    EXPECT_NEAR(city->latitude, c.latitude, 0.01) << c.zone;
    EXPECT_NEAR(city->longitude, c.longitude, 0.01) << c.zone;
  }
}

TEST(PlacesTest, TypedCoordinatesInAnyDigitsAndClearRefusals) {
  struct Case {
    const char* latitude;
    const char* longitude;
    const char* elevation;
    std::optional<timelang::Place> expected;
    // It tells which of the three fields the refusal blames. Each refused row has just one bad
    // field, so the order in which fields are checked is not fixed by this test. Accepted rows
    // leave it empty, and it is not read for them.
    const char* refusalMentions;  // a word of the refusal
  };
  const auto place = [](double lat, double lon, std::optional<double> elevation = std::nullopt) {
    timelang::Place p;
    p.latitude = lat;
    p.longitude = lon;
    p.elevation = elevation;
    return std::optional<timelang::Place>(p);
  };
  // The bounds themselves are allowed: 90, -180 and 9000 pass, while 90.5, 180.01 and 9001 do not.
  // Some rows need more than a range check: "1e1" would be 10, well within range, and "nan"
  // compares false with both bounds, so a test for too small or too large would let it by. A comma
  // is refused as a decimal mark, though the Arabic one is read.
  const Case cases[] = {
      {"24.7136", "46.6753", "", place(24.7136, 46.6753), ""},
      {" 21.4225 ", "39.8262", "277", place(21.4225, 39.8262, 277), ""},
      {"٢٤٫٧١", "٤٦٫٦٧", "٦١٢", place(24.71, 46.67, 612), ""},
      {"۳۵.۶۹", "۵۱.۳۹", "", place(35.69, 51.39), ""},
      {"-33.87", "+151.21", "-5", place(-33.87, 151.21, -5), ""},
      {"−33.87", "151.21", "", place(-33.87, 151.21), ""},  // a typographic minus
      {"90", "-180", "9000", place(90, -180, 9000), ""},
      {"", "46", "", std::nullopt, "العرض"},
      {"abc", "46", "", std::nullopt, "العرض"},
      {"90.5", "46", "", std::nullopt, "العرض"},
      {"24,7", "46", "", std::nullopt, "العرض"},
      {"1e1", "46", "", std::nullopt, "العرض"},
      {"nan", "46", "", std::nullopt, "العرض"},
      {"24", "inf", "", std::nullopt, "الطول"},
      {"24", "180.01", "", std::nullopt, "الطول"},
      {"24", "٤٦x", "", std::nullopt, "الطول"},
      {"24", "46", "9001", std::nullopt, "الارتفاع"},
      {"24", "46", "-501", std::nullopt, "الارتفاع"},
      {"24", "46", "high", std::nullopt, "الارتفاع"},
  };
  for (const Case& c : cases) {
    const TypedPlace typed =
        parseTypedPlace(QString::fromUtf8(c.latitude), QString::fromUtf8(c.longitude),
                        QString::fromUtf8(c.elevation));
    ASSERT_EQ(typed.place.has_value(), c.expected.has_value()) << c.latitude << " " << c.longitude;
    if (typed.place) {
      EXPECT_TRUE(typed.refusal.isEmpty());
      EXPECT_NEAR(typed.place->latitude, c.expected->latitude, 1e-9);
      EXPECT_NEAR(typed.place->longitude, c.expected->longitude, 1e-9);
      // The optionals are compared whole, so an elevation left empty must stay unset and not turn
      // into 0, which is a real height.
      EXPECT_EQ(typed.place->elevation, c.expected->elevation) << c.elevation;
    } else {
      EXPECT_TRUE(typed.refusal.contains(QString::fromUtf8(c.refusalMentions)))
          << c.latitude << " " << c.longitude << " " << c.elevation << ": "
          << typed.refusal.toStdString();
    }
  }
}

TEST(PlacesTest, RefusalsNameTheirBoundsInTheScreensDigits) {
  // With no digit set given, the bounds appear in Arabic-Indic digits. The minus in these
  // sentences is the typographic one, unlike the plain hyphen that DisplayStyle::number gives for
  // -40.
  EXPECT_EQ(parseTypedPlace("91", "0", "").refusal, QStringLiteral("خط العرض رقم بين −٩٠ و٩٠."));
  EXPECT_EQ(parseTypedPlace("91", "0", "", DigitSet::Western).refusal,
            QStringLiteral("خط العرض رقم بين −90 و90."));
  // The elevation refusal also says that the field may be left empty, which is not so for the two
  // coordinates.
  EXPECT_EQ(parseTypedPlace("0", "0", "x", DigitSet::Western).refusal,
            QStringLiteral("الارتفاع بالأمتار بين −500 و9000، أو اتركه فارغًا."));
}

TEST(PlacesTest, EveryMethodHasAnArabicName) {
  QStringList names;
  // The loop runs over the library's own list, so a method added there without a name here fails
  // at once. Names must differ too, or two choices would look the same to the user.
  for (const auto& method : timelang::prayerMethods()) {
    const QString name = prayerMethodName(method.method);
    EXPECT_FALSE(name.isEmpty()) << method.key;
    EXPECT_FALSE(names.contains(name)) << method.key;
    names.append(name);
  }
}

// A setting that cannot be read takes its default without pulling the others down; only the prayer
// settings can be missing as a whole, when their place is unusable.
TEST(TimePreferencesTest, BadStoredTextFallsBackSettingBySetting) {
  TimePreferences good;
  good.digits = DigitSet::Western;
  good.hijri = HijriDisplay::HijriFirst;
  PrayerPreferences prayer;
  prayer.city = "Asia/Riyadh";
  prayer.place.latitude = 24.63;
  prayer.place.longitude = 46.72;
  prayer.place.elevation = 612;
  prayer.method = timelang::PrayerMethod::Egyptian;
  prayer.asr = timelang::AsrSchool::Hanafi;
  good.prayer = prayer;
  // Digits, Hijri mode and method all differ from their defaults, so a field lost in writing or
  // reading cannot pass unnoticed.
  ASSERT_EQ(TimePreferences::fromText(good.toJson().dump()), good);

  struct Case {
    const char* text;
    DigitSet digits;
    HijriDisplay hijri;
    bool hasPrayer;
    timelang::PrayerMethod method;  // when it has a place
  };
  using timelang::PrayerMethod;
  // The rows go from text that is no JSON, through JSON of the wrong shape, to single bad values.
  // Types are not converted: the latitude "24" in quotes is refused. A place needs both
  // coordinates in range, but in the row with "prayer":"Riyadh" the digits and the Hijri mode are
  // still kept.
  const Case cases[] = {
      {"", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      {"not json", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      {"[1,2]", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      {"\"latn\"", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      {R"({"digits":1,"hijri":true})", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      {R"({"digits":"roman","hijri":"sometimes"})",
       DigitSet::ArabicIndic,
       HijriDisplay::Off,
       false,
       {}},
      {R"({"digits":"latn","hijri":"beside","prayer":"Riyadh"})",
       DigitSet::Western,
       HijriDisplay::Beside,
       false,
       {}},
      {R"({"prayer":{"latitude":"24","longitude":46}})",
       DigitSet::ArabicIndic,
       HijriDisplay::Off,
       false,
       {}},
      {R"({"prayer":{"latitude":95,"longitude":46}})",
       DigitSet::ArabicIndic,
       HijriDisplay::Off,
       false,
       {}},
      {R"({"prayer":{"latitude":24,"longitude":-200}})",
       DigitSet::ArabicIndic,
       HijriDisplay::Off,
       false,
       {}},
      {R"({"prayer":{"longitude":46}})", DigitSet::ArabicIndic, HijriDisplay::Off, false, {}},
      // A place with an unknown method keeps the place and the default method.
      {R"({"hijri":"first","prayer":{"latitude":24,"longitude":46,"method":"moon"}})",
       DigitSet::ArabicIndic, HijriDisplay::HijriFirst, true, PrayerMethod::UmmAlQura},
      {R"({"prayer":{"latitude":24,"longitude":46,"method":7}})", DigitSet::ArabicIndic,
       HijriDisplay::Off, true, PrayerMethod::UmmAlQura},
  };
  for (const Case& c : cases) {
    const TimePreferences read = TimePreferences::fromText(c.text);
    EXPECT_EQ(read.digits, c.digits) << c.text;
    EXPECT_EQ(read.hijri, c.hijri) << c.text;
    ASSERT_EQ(read.prayer.has_value(), c.hasPrayer) << c.text;
    if (read.prayer) {
      EXPECT_EQ(read.prayer->method, c.method) << c.text;
    }
  }
  // A height out of range is dropped, the place kept.
  const auto high =
      TimePreferences::fromText(R"({"prayer":{"latitude":24,"longitude":46,"elevation":12000}})");
  ASSERT_TRUE(high.prayer);
  // The place is usable without a height, so only the height goes. A latitude of 95, in the rows
  // above, takes the whole prayer setting with it.
  EXPECT_FALSE(high.prayer->place.elevation);
}

}  // namespace
}  // namespace korvel::app::ui
