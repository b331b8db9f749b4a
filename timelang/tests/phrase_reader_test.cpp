/*
 * Runs the date phrase reader on Arabic and English text and compares the day, the instant and the
 * byte span it reports with the expected reading. Wall-clock strings become instants through an
 * ICU calendar in the row's zone and go to the reader as the moment of typing; the result is
 * turned back into wall-clock text or compared as an instant. Prayer phrases are held against
 * prayerTimes for the same place, so the astronomy itself is not under test here. Malformed bytes,
 * an unknown zone and overlong input must give no phrase.
 */
#include <gtest/gtest.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <string>

#include "korvel/timelang/phrase_reader.h"

namespace korvel::timelang {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// ICU answers an ID it does not know with a zone that behaves like GMT, not with an error, so the
// status check does not catch a misspelled zone. The calendar takes ownership of the zone object.
std::unique_ptr<icu::GregorianCalendar> calendarIn(const std::string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return calendar;
}

// "YYYY-MM-DD HH:MM" on the zone's clock as an instant.
Instant localInstant(const std::string& zone, const std::string& local) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(local.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << local;
  auto calendar = calendarIn(zone);
  // A new calendar holds the current time and set() leaves its milliseconds alone; without clear()
  // they would end up in the instant and upset the exact comparisons.
  calendar->clear();
  // ICU counts months from 0: a typed 12 for December goes in as 11.
  calendar->set(y, mo - 1, d, h, mi, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate ms = calendar->getTime(status);
  return Instant{std::chrono::milliseconds{static_cast<std::int64_t>(ms)}};
}

std::string localText(const std::string& zone, Instant at) {
  auto calendar = calendarIn(zone);
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime(static_cast<UDate>(at.time_since_epoch().count()), status);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", calendar->get(UCAL_YEAR, status),
                calendar->get(UCAL_MONTH, status) + 1, calendar->get(UCAL_DATE, status),
                calendar->get(UCAL_HOUR_OF_DAY, status), calendar->get(UCAL_MINUTE, status));
  return text;
}

std::string dayText(CivilDate day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

struct Case {
  const char* zone;
  const char* typedAt;
  const char* text;
  // Empty when no phrase may be found, ten characters for a day without a time, otherwise
  // "YYYY-MM-DD HH:MM" on the zone's clock.
  const char* expected;
  const char* span;
};

const Case kCases[] = {
#include "phrase_cases.inc"
};

TEST(PhraseReader, ReadsTheTableOfPhrasings) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.typedAt + " \"" + c.text + "\"");
    const PhraseContext context{localInstant(c.zone, c.typedAt), c.zone, std::nullopt};
    const std::string text = c.text;
    const auto phrase = readDatePhrase(text, context);
    const std::string expected = c.expected;
    if (expected.empty()) {
      EXPECT_FALSE(phrase) << "read as " << (phrase ? dayText(phrase->day) : "");
      continue;
    }
    ASSERT_TRUE(phrase);
    if (expected.size() == 10) {
      // The message is evaluated only if the check fails, which is just when there is a time to
      // dereference.
      EXPECT_FALSE(phrase->at) << localText(c.zone, *phrase->at);
      EXPECT_EQ(dayText(phrase->day), expected);
    } else {
      ASSERT_TRUE(phrase->at);
      EXPECT_EQ(localText(c.zone, *phrase->at), expected);
      EXPECT_EQ(dayText(phrase->day), expected.substr(0, 10));
    }
    // Both bounds are checked before the cut: an end before the beginning would wrap the unsigned
    // length, and a beginning past the text makes substr throw.
    ASSERT_LE(phrase->begin, phrase->end);
    ASSERT_LE(phrase->end, text.size());
    EXPECT_EQ(text.substr(phrase->begin, phrase->end - phrase->begin), c.span);
  }
}

// The clocks change between when the phrase is typed and the time it names:
// the time is on the new clock, so the gap in UTC is an hour off a plain sum.
TEST(PhraseReader, KeepsTheLocalClockAcrossAChangeOfTheClocks) {
  struct Row {
    const char* zone;
    const char* typedAt;
    const char* text;
    // Time that really passes. In the first row 20:00 in London is 19:00 UTC and 08:00 the next
    // morning is 08:00 UTC: 13 hours, though the clock face moves by 12.
    minutes utcGap;
  };
  const Row rows[] = {
      {"Europe/London", "2026-10-24 20:00", "بكرة الساعة ٨ ص", hours{13}},
      {"Asia/Beirut", "2027-03-27 20:00", "بكرا الساعة ٨ الصبح", hours{11}},
      {"America/New_York", "2026-10-31 20:00", "tomorrow at 8am", hours{13}},
      // 01:30 comes twice that night in London: the first one is meant.
      {"Europe/London", "2026-10-24 20:00", "بكرة الساعة 1:30 ص", hours{5} + minutes{30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Instant typed = localInstant(row.zone, row.typedAt);
    const auto phrase = readDatePhrase(row.text, {typed, row.zone, std::nullopt});
    ASSERT_TRUE(phrase && phrase->at);
    EXPECT_EQ(*phrase->at - typed, row.utcGap);
  }
}

// Prayer-relative phrases: which prayer, which day and which way the
// offset goes, against the prayer times themselves.
TEST(PhraseReader, ReadsTimesRelativeToPrayers) {
  const PrayerContext riyadh{{24.7136, 46.6753, std::nullopt}, {PrayerMethod::UmmAlQura}};
  const std::string zone = "Asia/Riyadh";
  struct Row {
    const char* typedAt;
    const char* text;
    Prayer prayer;
    int daysAhead;
    int offsetMinutes;
    const char* span;
  };
  // At 10:00 Asr is still to come, at 20:00 it has passed and the next day's is meant. 17 December
  // 2026 is itself a Thursday, and naming Thursday then means the one 7 days later.
  const Row rows[] = {
      {"2026-12-17 10:00", "زيارة بعد العصر", Prayer::Asr, 0, 0, "بعد العصر"},
      {"2026-12-17 20:00", "زيارة بعد العصر", Prayer::Asr, 1, 0, "بعد العصر"},
      {"2026-12-17 10:00", "بكرة بعد العصر مشوار", Prayer::Asr, 1, 0, "بكرة بعد العصر"},
      {"2026-12-17 10:00", "قبل المغرب بربع ساعة", Prayer::Maghrib, 0, -15, "قبل المغرب بربع ساعة"},
      {"2026-12-17 10:00", "رياضة بعد الفجر بنص ساعة", Prayer::Fajr, 1, 30, "بعد الفجر بنص ساعة"},
      {"2026-12-17 10:00", "read Quran after Maghrib", Prayer::Maghrib, 0, 0, "after Maghrib"},
      {"2026-12-17 10:00", "before Isha call", Prayer::Isha, 0, 0, "before Isha"},
      {"2026-12-17 10:00", "عقب المغرب", Prayer::Maghrib, 0, 0, "عقب المغرب"},
      {"2026-12-17 10:00", "الخميس بعد الظهر", Prayer::Dhuhr, 7, 0, "الخميس بعد الظهر"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Instant typed = localInstant(zone, row.typedAt);
    const std::string text = row.text;
    const auto phrase = readDatePhrase(text, {typed, zone, riyadh});
    ASSERT_TRUE(phrase && phrase->at);
    // Riyadh keeps UTC+3 all year, so adding three hours before rounding down gives the local
    // date: 20:00 on the 17th is 17:00 UTC, back to 20:00, hence the 17th.
    const auto day =
        std::chrono::floor<std::chrono::days>(typed + hours{3}) + std::chrono::days{row.daysAhead};
    const auto times =
        prayerTimes(std::chrono::year_month_day{day}, riyadh.place, riyadh.settings, zone);
    ASSERT_TRUE(times.ok());
    EXPECT_EQ(*phrase->at, *times.value()[row.prayer].at + minutes{row.offsetMinutes});
    EXPECT_EQ(text.substr(phrase->begin, phrase->end - phrase->begin), row.span);
  }
}

// Whatever comes in: bytes that are no UTF-8, an unknown zone, a very long
// title with the phrase past the part that is read.
TEST(PhraseReader, RefusesWhatItCannotRead) {
  const Instant typed = localInstant("Asia/Riyadh", "2026-12-17 14:00");
  EXPECT_FALSE(readDatePhrase("بكرة", {typed, "Mars/Olympus", std::nullopt}));
  // The length of 11 takes in the ten bytes written out and the literal's closing NUL, so a zero
  // byte is part of the input too.
  EXPECT_FALSE(readDatePhrase(std::string("\xD8\xD8\xFF\xFE \xC0\x80 \xE2\x82", 11),
                              {typed, "Asia/Riyadh", std::nullopt}));
  const std::string longTitle = std::string(2000, 'x') + " tomorrow";
  EXPECT_FALSE(readDatePhrase(longTitle, {typed, "Asia/Riyadh", std::nullopt}));
  std::string manyWords;
  for (std::size_t i = 0; i < kMaxPhraseTokens; ++i) manyWords += "x ";
  EXPECT_FALSE(readDatePhrase(manyWords + "tomorrow", {typed, "Asia/Riyadh", std::nullopt}));
  // One filler word fewer makes "tomorrow" the last token within the limit, which pins the limit
  // from both sides.
  EXPECT_TRUE(
      readDatePhrase(manyWords.substr(2) + "tomorrow", {typed, "Asia/Riyadh", std::nullopt}));
  // A broken byte next to a phrase does not hide the phrase.
  const std::string mixed = "\xFF\xFE بكرة";
  const auto phrase = readDatePhrase(mixed, {typed, "Asia/Riyadh", std::nullopt});
  ASSERT_TRUE(phrase);
  // The span counts bytes of the original text, broken ones included: two bad bytes and a space
  // put the phrase at byte 3.
  EXPECT_EQ(mixed.substr(phrase->begin, phrase->end - phrase->begin), "بكرة");
}

}  // namespace
}  // namespace korvel::timelang
