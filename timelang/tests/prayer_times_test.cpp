#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "korvel/timelang/prayer_times.h"
#include "prayer_test_support.h"

namespace korvel::timelang {
namespace {

using namespace prayer_test;

TEST(PrayerTimesTest, MethodKeysNameEachMethodOnce) {
  std::set<std::string_view> keys;
  for (const MethodParameters& parameters : prayerMethods()) {
    EXPECT_TRUE(keys.insert(parameters.key).second) << parameters.key;
    EXPECT_EQ(prayerMethodFromKey(parameters.key), parameters.method);
    EXPECT_EQ(&methodParameters(parameters.method), &parameters);
  }
  EXPECT_EQ(prayerMethodFromKey(""), std::nullopt);
  EXPECT_EQ(prayerMethodFromKey("MWL"), std::nullopt);
}

TEST(PrayerTimesTest, BadInputIsRefused) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const Date good = ymd(2026, 5, 1);
  const Place riyadh = kRiyadh.place;
  struct BadCase {
    const char* what;
    Date date;
    Place place;
    const char* zone;
    PrayerError error;
  };
  const BadCase cases[] = {
      {"latitude above the pole", good, {90.0001, 0, {}}, "UTC", PrayerError::LatitudeOutOfRange},
      {"latitude below the pole", good, {-91, 0, {}}, "UTC", PrayerError::LatitudeOutOfRange},
      {"latitude NaN", good, {kNaN, 0, {}}, "UTC", PrayerError::LatitudeOutOfRange},
      {"longitude past 180", good, {0, 180.5, {}}, "UTC", PrayerError::LongitudeOutOfRange},
      {"longitude past -180", good, {0, -181, {}}, "UTC", PrayerError::LongitudeOutOfRange},
      {"longitude infinite", good, {0, kInfinity, {}}, "UTC", PrayerError::LongitudeOutOfRange},
      {"elevation above Everest", good, {0, 0, 9001}, "UTC", PrayerError::ElevationOutOfRange},
      {"elevation below the Dead Sea", good, {0, 0, -501}, "UTC", PrayerError::ElevationOutOfRange},
      {"elevation NaN", good, {0, 0, kNaN}, "UTC", PrayerError::ElevationOutOfRange},
      {"30 February", ymd(2026, 2, 30), riyadh, "Asia/Riyadh", PrayerError::InvalidDate},
      {"29 February of a common year", ymd(2025, 2, 29), riyadh, "Asia/Riyadh",
       PrayerError::InvalidDate},
      {"month 13", ymd(2026, 13, 1), riyadh, "Asia/Riyadh", PrayerError::InvalidDate},
      {"day 0", ymd(2026, 1, 0), riyadh, "Asia/Riyadh", PrayerError::InvalidDate},
      {"year 1500", ymd(1500, 6, 1), riyadh, "Asia/Riyadh", PrayerError::DateOutOfRange},
      {"year 2300", ymd(2300, 6, 1), riyadh, "Asia/Riyadh", PrayerError::DateOutOfRange},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto solar = prayerTimesForSolarDay(c.date, c.place, {});
    ASSERT_FALSE(solar.ok());
    EXPECT_EQ(solar.error(), c.error);
    const auto local = prayerTimes(c.date, c.place, {}, c.zone);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error(), c.error);
    EXPECT_FALSE(describe(c.error).empty());
  }

  // Zones: the place and date are fine, the zone is not, or the date does not
  // exist there.
  struct BadZone {
    const char* zone;
    Date date;
    PrayerError error;
  };
  const BadZone zones[] = {
      {"", good, PrayerError::UnknownTimeZone},
      {"Asia/Nowhere", good, PrayerError::UnknownTimeZone},
      {"asia riyadh", good, PrayerError::UnknownTimeZone},
      {"Etc/Unknown", good, PrayerError::UnknownTimeZone},
      {"Asia/Riyadh\xFF", good, PrayerError::UnknownTimeZone},
      // Samoa went from 29 to 31 December 2011 to move across the date line.
      {"Pacific/Apia", ymd(2011, 12, 30), PrayerError::InvalidDate},
  };
  for (const BadZone& c : zones) {
    SCOPED_TRACE(c.zone);
    const auto day = localDay(c.date, c.zone);
    ASSERT_FALSE(day.ok());
    EXPECT_EQ(day.error(), c.error);
    const auto times = prayerTimes(c.date, riyadh, {}, c.zone);
    ASSERT_FALSE(times.ok());
    EXPECT_EQ(times.error(), c.error);
  }
  // The edges themselves are accepted.
  EXPECT_TRUE(prayerTimesForSolarDay(good, {90, 180, 9000}, {}).ok());
  EXPECT_TRUE(prayerTimesForSolarDay(good, {-90, -180, -500}, {}).ok());
}

// Tromso (69.6° N) has midnight sun around midsummer and polar night around
// midwinter; near the pole in December the Sun does not even reach the
// twilight angles. Sunrise and Maghrib are not defined then, Dhuhr always is,
// and Fajr and Isha come from the rule. libitl is no reference here: on a day
// without sunset it returns a Fajr just before midnight and an Isha in the
// morning.
TEST(PrayerTimesTest, PolarDayAndNightLeaveSunriseAndMaghribUndefined) {
  struct PolarCase {
    const char* what;
    Place place;
    const char* zone;
    Date date;
    PrayerSettings settings;
    bool asrDefined;
    // How long after Dhuhr Isha falls and how long before it Fajr does, or
    // nothing when the Sun gives them.
    std::optional<std::chrono::duration<double, std::ratio<3600>>> ishaAfterNoon;
    std::optional<std::chrono::duration<double, std::ratio<3600>>> fajrBeforeNoon;
  };
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  const Place nearThePole{89, 0, {}};
  const Place mcMurdo{-77.85, 166.67, {}};
  const PrayerSettings mwl{PrayerMethod::MuslimWorldLeague};
  const auto rule = [](HighLatitudeRule highLatitude, PrayerMethod method) {
    return PrayerSettings{method, AsrSchool::Standard, highLatitude};
  };
  // With no sunset the night has no length: Fajr and Isha at the Sun's
  // lowest point, half a day from noon, whatever the rule.
  const PolarCase cases[] = {
      {"midnight sun, middle of the night", kTromso.place, kTromso.zone, ymd(2026, 6, 21),
       rule(HighLatitudeRule::MiddleOfTheNight, PrayerMethod::MuslimWorldLeague), true, Hours(12),
       Hours(12)},
      {"midnight sun, a seventh", kTromso.place, kTromso.zone, ymd(2026, 6, 21),
       rule(HighLatitudeRule::OneSeventhOfTheNight, PrayerMethod::Karachi), true, Hours(12),
       Hours(12)},
      {"midnight sun, Isha by minutes", kTromso.place, kTromso.zone, ymd(2026, 6, 21),
       rule(HighLatitudeRule::AngleBased, PrayerMethod::UmmAlQura), true, Hours(12), Hours(12)},
      // The same in the south, half a year later (McMurdo, 77.8° S).
      {"southern midnight sun", mcMurdo, "Antarctica/McMurdo", ymd(2026, 12, 21),
       rule(HighLatitudeRule::AngleBased, PrayerMethod::Egyptian), true, Hours(12), Hours(12)},
      // Polar night with twilight: the Sun still climbs past -18° towards noon.
      {"polar night with twilight", kTromso.place, kTromso.zone, ymd(2026, 12, 21), mwl, false,
       std::nullopt, std::nullopt},
      {"southern polar night with twilight", mcMurdo, "Antarctica/McMurdo", ymd(2026, 6, 21), mwl,
       false, std::nullopt, std::nullopt},
      // No twilight at all: the whole day is night, shared out from noon.
      {"polar night, middle of the night", nearThePole, "UTC", ymd(2026, 12, 21),
       rule(HighLatitudeRule::MiddleOfTheNight, PrayerMethod::MuslimWorldLeague), false, Hours(12),
       Hours(12)},
      {"polar night, a seventh", nearThePole, "UTC", ymd(2026, 12, 21),
       rule(HighLatitudeRule::OneSeventhOfTheNight, PrayerMethod::MuslimWorldLeague), false,
       Hours(24.0 / 7), Hours(24.0 / 7)},
      {"polar night, by angle", nearThePole, "UTC", ymd(2026, 12, 21),
       rule(HighLatitudeRule::AngleBased, PrayerMethod::MuslimWorldLeague), false,
       Hours(24 * 17.0 / 60), Hours(24 * 18.0 / 60)},
      {"polar night, Isha by minutes", nearThePole, "UTC", ymd(2026, 12, 21),
       rule(HighLatitudeRule::AngleBased, PrayerMethod::Qatar), false, Hours(24 * 18.0 / 60),
       Hours(24 * 18.0 / 60)},
  };
  for (const PolarCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = prayerTimes(c.date, c.place, c.settings, c.zone);
    ASSERT_TRUE(result.ok()) << describe(result.error());
    const PrayerTimes& times = result.value();
    EXPECT_FALSE(times[Prayer::Sunrise].at.has_value());
    EXPECT_FALSE(times[Prayer::Maghrib].at.has_value());
    ASSERT_TRUE(times[Prayer::Dhuhr].at.has_value());
    EXPECT_EQ(times[Prayer::Asr].at.has_value(), c.asrDefined);
    ASSERT_TRUE(times[Prayer::Fajr].at.has_value());
    ASSERT_TRUE(times[Prayer::Isha].at.has_value());
    const Instant noon = *times[Prayer::Dhuhr].at;
    const Instant fajr = *times[Prayer::Fajr].at;
    const Instant isha = *times[Prayer::Isha].at;
    EXPECT_LT(fajr, noon);
    EXPECT_GT(isha, noon);
    EXPECT_EQ(times[Prayer::Fajr].byHighLatitudeRule, c.fajrBeforeNoon.has_value());
    EXPECT_EQ(times[Prayer::Isha].byHighLatitudeRule, c.ishaAfterNoon.has_value());
    // The noon the rule counts from is the Sun's transit, which moves by
    // seconds over a day.
    constexpr Hours kSlack(1.0 / 60);
    if (c.ishaAfterNoon) {
      EXPECT_NEAR(Hours(isha - noon).count(), c.ishaAfterNoon->count(), kSlack.count());
    }
    if (c.fajrBeforeNoon) {
      EXPECT_NEAR(Hours(noon - fajr).count(), c.fajrBeforeNoon->count(), kSlack.count());
    }
  }
}

// Sunrise and Maghrib move with the dip of the horizon seen from a height;
// the rest does not, and a place below the sea sees no further than one on it.
TEST(PrayerTimesTest, ElevationWidensOnlySunriseAndSunset) {
  const Date date = ymd(2026, 3, 20);
  Place place = kMakkah.place;
  place.elevation.reset();
  const auto level = prayerTimesForSolarDay(date, place, {PrayerMethod::UmmAlQura});
  place.elevation = 2500;
  const auto high = prayerTimesForSolarDay(date, place, {PrayerMethod::UmmAlQura});
  place.elevation = -400;
  const auto low = prayerTimesForSolarDay(date, place, {PrayerMethod::UmmAlQura});
  ASSERT_TRUE(level.ok() && high.ok() && low.ok());
  // 0.0347 * sqrt(2500) = 1.7° of dip is more than six minutes near the equator.
  EXPECT_LT(*high.value()[Prayer::Sunrise].at, *level.value()[Prayer::Sunrise].at - minutes(6));
  EXPECT_GT(*high.value()[Prayer::Maghrib].at, *level.value()[Prayer::Maghrib].at + minutes(6));
  for (const Prayer prayer : {Prayer::Fajr, Prayer::Dhuhr, Prayer::Asr}) {
    EXPECT_EQ(high.value()[prayer].at, level.value()[prayer].at) << nameOf(prayer);
  }
  // Umm al-Qura counts Isha from Maghrib, so it moves with it.
  EXPECT_EQ(*high.value()[Prayer::Isha].at - *high.value()[Prayer::Maghrib].at, minutes(90));
  for (const Prayer prayer : kAllPrayers) {
    EXPECT_EQ(low.value()[prayer].at, level.value()[prayer].at) << nameOf(prayer);
  }
}

// The civil day comes from the zone, daylight-saving days included, and the
// prayers returned for a date have their Dhuhr inside it even where the zone
// is a day ahead of the Sun (Kiritimati, UTC+14 at 157° W).
TEST(PrayerTimesTest, TimesBelongToTheLocalCivilDay) {
  struct ZoneCase {
    const char* zone;
    Place place;
    Date date;
    std::chrono::hours length;
    std::chrono::hours utcOffsetAtMidnight;
  };
  const ZoneCase cases[] = {
      {"Asia/Riyadh", kRiyadh.place, ymd(2026, 7, 1), hours(24), hours(3)},
      {"America/New_York", kNewYork.place, ymd(2026, 3, 8), hours(23), hours(-5)},
      {"America/New_York", kNewYork.place, ymd(2026, 11, 1), hours(25), hours(-4)},
      // Lebanon moves its clocks at midnight: the day the hour from 00:00 is
      // skipped starts at 01:00; Cuba goes back from 01:00 to 00:00, and the
      // day starts at the first of the two midnights.
      {"Asia/Beirut", {33.89, 35.50, {}}, ymd(2026, 3, 29), hours(23), hours(2)},
      {"America/Havana", {23.11, -82.37, {}}, ymd(2026, 11, 1), hours(25), hours(-4)},
      {"Pacific/Kiritimati", {1.87, -157.4, {}}, ymd(2026, 7, 1), hours(24), hours(14)},
      {"Pacific/Auckland", {-36.85, 174.76, {}}, ymd(2026, 1, 10), hours(24), hours(13)},
      {"America/Adak", {51.88, -176.66, {}}, ymd(2026, 1, 10), hours(24), hours(-10)},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + text(c.date));
    const auto day = localDay(c.date, c.zone);
    ASSERT_TRUE(day.ok()) << describe(day.error());
    EXPECT_EQ(day->end - day->start, c.length);
    EXPECT_EQ(std::chrono::sys_days(c.date) - day->start, c.utcOffsetAtMidnight);

    const auto times = prayerTimes(c.date, c.place, {}, c.zone);
    ASSERT_TRUE(times.ok()) << describe(times.error());
    const Instant noon = *times.value()[Prayer::Dhuhr].at;
    EXPECT_GE(noon, day->start);
    EXPECT_LT(noon, day->end);
    // Every time of the day is in order.
    std::optional<Instant> previous;
    for (const Prayer prayer : kAllPrayers) {
      const auto at = times.value()[prayer].at;
      ASSERT_TRUE(at.has_value()) << nameOf(prayer);
      if (previous) {
        EXPECT_LT(*previous, *at) << nameOf(prayer);
      }
      previous = at;
    }
  }
  // The solar day of the same date at Kiritimati is the civil day before.
  const Place kiritimati{1.87, -157.4, {}};
  const auto day = localDay(ymd(2026, 7, 1), "Pacific/Kiritimati");
  const auto solar = prayerTimesForSolarDay(ymd(2026, 7, 1), kiritimati, {});
  ASSERT_TRUE(day.ok() && solar.ok());
  EXPECT_GE(*solar.value()[Prayer::Dhuhr].at, day->end);
}

}  // namespace
}  // namespace korvel::timelang
