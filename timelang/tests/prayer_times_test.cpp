#include <gtest/gtest.h>

#include <itl/prayer.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "korvel/timelang/prayer_times.h"

namespace korvel::timelang {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::year;
using std::chrono::year_month_day;
using Date = year_month_day;

constexpr Date ymd(int y, unsigned m, unsigned d) {
  return year{y} / std::chrono::month{m} / std::chrono::day{d};
}

constexpr std::array kAllPrayers = {Prayer::Fajr, Prayer::Sunrise, Prayer::Dhuhr,
                                    Prayer::Asr,  Prayer::Maghrib, Prayer::Isha};
const char* nameOf(Prayer prayer) {
  static const char* const names[] = {"Fajr", "Sunrise", "Dhuhr", "Asr", "Maghrib", "Isha"};
  return names[static_cast<std::size_t>(prayer)];
}

std::string text(Date date) {
  return std::to_string(static_cast<int>(date.year())) + "-" +
         std::to_string(unsigned(date.month())) + "-" + std::to_string(unsigned(date.day()));
}

// libitl's (Arabeyes) rule for each of ours: the "if invalid" variants,
// which like ours only move a Fajr or Isha the Sun does not give.
int itlExtremeRule(HighLatitudeRule rule) {
  switch (rule) {
    case HighLatitudeRule::MiddleOfTheNight:
      return 11;
    case HighLatitudeRule::OneSeventhOfTheNight:
      return 7;
    case HighLatitudeRule::AngleBased:
      return 15;
  }
  return 0;
}

struct ItlTimes {
  std::array<std::optional<Instant>, kPrayerCount> at;
  std::array<bool, kPrayerCount> extreme{};
};

// The same day from libitl, fed with our method table's numbers so that both
// answer the same question. libitl works in local clock time at a fixed
// offset from UTC, which we take from the zone's midnight; it writes times
// past midnight as the next day's (00:02), so evening times before noon and
// morning times after it are moved by a day.
ItlTimes itlTimes(Date date, const Place& place, const PrayerSettings& settings,
                  const LocalDay& day) {
  ::Method method;
  getMethod(0, &method);
  const MethodParameters& ours = methodParameters(settings.method);
  method.fajrAng = ours.fajrAngle;
  method.ishaaAng = ours.ishaAngle;
  method.ishaaInv =
      ours.ishaAngle > 0 ? 0 : (settings.inRamadan ? ours.ishaMinutesInRamadan : ours.ishaMinutes);
  method.mathhab = settings.asr == AsrSchool::Hanafi ? 2 : 1;
  method.round = 0;
  method.extreme = itlExtremeRule(settings.highLatitude);
  // libitl applies its rule always above this latitude; ours only where the
  // Sun gives no time.
  method.extremeLat = 90;

  ::Location location{};
  location.degreeLat = place.latitude;
  location.degreeLong = place.longitude;
  location.gmtDiff =
      std::chrono::duration<double, std::ratio<3600>>(std::chrono::sys_days(date) - day.start)
          .count();
  location.dst = 0;
  location.seaLevel = place.elevation.value_or(0);
  location.pressure = 1010;
  location.temperature = 10;

  ::Date itlDate{static_cast<int>(unsigned(date.day())), static_cast<int>(unsigned(date.month())),
                 static_cast<int>(date.year())};
  ::Prayer out[kPrayerCount];
  getPrayerTimes(&location, &method, &itlDate, out);

  ItlTimes result;
  std::optional<Instant> noon;
  for (std::size_t i = 0; i < kPrayerCount; ++i) {
    result.extreme[i] = out[i].isExtreme != 0;
    if (out[i].hour == 99) continue;  // libitl's "no such time"
    result.at[i] = day.start + hours(out[i].hour) + minutes(out[i].minute) + seconds(out[i].second);
  }
  noon = result.at[static_cast<std::size_t>(Prayer::Dhuhr)];
  for (const Prayer prayer : kAllPrayers) {
    auto& at = result.at[static_cast<std::size_t>(prayer)];
    if (!at || !noon) continue;
    const bool morning = prayer == Prayer::Fajr || prayer == Prayer::Sunrise;
    if (morning && *at > *noon) *at -= days(1);
    if (!morning && prayer != Prayer::Dhuhr && *at < *noon) *at += days(1);
  }
  return result;
}

struct City {
  const char* name;
  Place place;
  const char* zone;
};

const City kMakkah{"Makkah", {21.4225, 39.8262, 277}, "Asia/Riyadh"};
const City kRiyadh{"Riyadh", {24.7136, 46.6753, 612}, "Asia/Riyadh"};
const City kCairo{"Cairo", {30.0444, 31.2357, 23}, "Africa/Cairo"};
const City kKarachi{"Karachi", {24.8607, 67.0011, std::nullopt}, "Asia/Karachi"};
const City kDubai{"Dubai", {25.2048, 55.2708, 5}, "Asia/Dubai"};
const City kDoha{"Doha", {25.2854, 51.5310, std::nullopt}, "Asia/Qatar"};
const City kKuwait{"Kuwait City", {29.3759, 47.9774, std::nullopt}, "Asia/Kuwait"};
const City kJakarta{"Jakarta", {-6.2088, 106.8456, 8}, "Asia/Jakarta"};
const City kNewYork{"New York", {40.7128, -74.0060, 10}, "America/New_York"};
const City kToronto{"Toronto", {43.6532, -79.3832, std::nullopt}, "America/Toronto"};
const City kLondon{"London", {51.5074, -0.1278, std::nullopt}, "Europe/London"};
const City kOslo{"Oslo", {59.9139, 10.7522, std::nullopt}, "Europe/Oslo"};
const City kStockholm{"Stockholm", {59.3293, 18.0686, std::nullopt}, "Europe/Stockholm"};
const City kTromso{"Tromso", {69.6492, 18.9553, std::nullopt}, "Europe/Oslo"};

const std::vector<Date> kAcrossTheYear = {ymd(2026, 1, 15), ymd(2026, 4, 10), ymd(2026, 6, 21),
                                          ymd(2026, 9, 23), ymd(2026, 12, 18)};

struct ReferenceCase {
  City city;
  PrayerSettings settings;
  std::vector<Date> dates;
  std::chrono::seconds tolerance = seconds(120);
};

// Both sides within two minutes of each other, and agreeing on which times
// are left to the high-latitude rule. Where they differ:
// - libitl 0.8 puts the Sun's transit early by roughly the difference between
//   terrestrial and universal time (it takes one for the other): 64 s in 2000,
//   105 s in 2026, growing with its model of that difference. Our transit
//   agrees with the full NOAA solar equations to a second. Dhuhr is therefore
//   compared as it stands, and the other times by their distance from each
//   side's own Dhuhr, which is what the twilight, shadow and horizon
//   altitudes decide.
// - libitl takes the height above the sea but does not use it for sunrise and
//   sunset (the same times at 0 and 2500 m), so both are compared at sea
//   level; the dip of the horizon is tested on its own below.
// - libitl sees the Sun from the Earth's surface, works refraction out from
//   pressure and temperature and follows the Sun through the day its own
//   way. Most times agree within a minute; the twilight times in spring and
//   autumn, when the declination changes fastest, drift apart by up to a
//   minute and a half, and where the full NOAA solar equations were worked
//   out by hand they side with ours (London, 10 April, Isha: NOAA 31426 s
//   after Dhuhr, ours 31425 s, libitl 31287 s).
// - libitl's "half of the night" rule puts Fajr and Isha both at sunset;
//   ours puts them in the middle of the night, which is checked against
//   libitl's own sunset and sunrise instead.
TEST(PrayerTimesTest, AgreesWithLibitl) {
  const std::vector<ReferenceCase> cases = {
      {kMakkah, {PrayerMethod::UmmAlQura}, kAcrossTheYear},
      // Ramadan 1447 runs from mid-February to mid-March 2026: Isha two hours
      // after Maghrib.
      {kRiyadh, {.method = PrayerMethod::UmmAlQura, .inRamadan = true}, {ymd(2026, 3, 1)}},
      {kRiyadh, {PrayerMethod::UmmAlQura}, kAcrossTheYear},
      // Egypt keeps summer time again since 2023; the offset comes from the
      // zone.
      {kCairo, {PrayerMethod::Egyptian}, kAcrossTheYear},
      {kKarachi, {PrayerMethod::Karachi, AsrSchool::Hanafi}, kAcrossTheYear},
      {kDubai, {PrayerMethod::Dubai}, kAcrossTheYear},
      {kDoha, {PrayerMethod::Qatar}, kAcrossTheYear},
      {kKuwait, {PrayerMethod::Kuwait}, kAcrossTheYear},
      {kJakarta, {PrayerMethod::MuslimWorldLeague}, kAcrossTheYear},
      {kNewYork, {PrayerMethod::NorthAmerica}, kAcrossTheYear},
      {kToronto, {PrayerMethod::NorthAmerica, AsrSchool::Hanafi}, kAcrossTheYear},
      {kLondon,
       {PrayerMethod::MuslimWorldLeague},
       {ymd(2026, 1, 15), ymd(2026, 6, 21), ymd(2026, 9, 23), ymd(2026, 12, 18)}},
      // libitl's Isha is 139 s early here, against NOAA's 1 s (see above).
      {kLondon, {PrayerMethod::MuslimWorldLeague}, {ymd(2026, 4, 10)}, seconds(150)},
      // Around midsummer the Sun stays above -18° all night at 60° N: Fajr
      // and Isha by each rule. In December the angle is reached and no rule
      // applies. libitl's middle of the night differs (see above).
      {kOslo,
       {PrayerMethod::MuslimWorldLeague, AsrSchool::Standard, HighLatitudeRule::MiddleOfTheNight},
       {ymd(2026, 6, 21), ymd(2026, 12, 21)}},
      {kOslo,
       {PrayerMethod::Karachi, AsrSchool::Standard, HighLatitudeRule::OneSeventhOfTheNight},
       {ymd(2026, 6, 10), ymd(2026, 12, 21)}},
      {kOslo,
       {PrayerMethod::MuslimWorldLeague, AsrSchool::Hanafi, HighLatitudeRule::AngleBased},
       {ymd(2026, 6, 21), ymd(2026, 12, 21)}},
      {kStockholm,
       {PrayerMethod::NorthAmerica, AsrSchool::Standard, HighLatitudeRule::AngleBased},
       {ymd(2026, 6, 21), ymd(2026, 12, 21)}},
  };

  for (const ReferenceCase& c : cases) {
    Place atSeaLevel = c.city.place;
    atSeaLevel.elevation.reset();
    for (const Date date : c.dates) {
      SCOPED_TRACE(std::string(c.city.name) + " " + text(date) + " " +
                   std::string(methodParameters(c.settings.method).key));
      const PrayerResult<LocalDay> day = localDay(date, c.city.zone);
      ASSERT_TRUE(day.ok());
      const PrayerResult<PrayerTimes> ours = prayerTimes(date, atSeaLevel, c.settings, c.city.zone);
      ASSERT_TRUE(ours.ok()) << describe(ours.error());
      const ItlTimes theirs = itlTimes(date, atSeaLevel, c.settings, day.value());
      const auto ourNoon = ours.value()[Prayer::Dhuhr].at;
      const auto theirNoon = theirs.at[static_cast<std::size_t>(Prayer::Dhuhr)];
      ASSERT_TRUE(ourNoon && theirNoon);
      EXPECT_LE(std::chrono::abs(*ourNoon - *theirNoon), c.tolerance);
      for (const Prayer prayer : kAllPrayers) {
        SCOPED_TRACE(nameOf(prayer));
        const PrayerTime& mine = ours.value()[prayer];
        std::optional<Instant> reference = theirs.at[static_cast<std::size_t>(prayer)];
        ASSERT_TRUE(mine.at.has_value());
        ASSERT_TRUE(reference.has_value());
        if (mine.byHighLatitudeRule &&
            c.settings.highLatitude == HighLatitudeRule::MiddleOfTheNight) {
          const Instant sunrise = *theirs.at[static_cast<std::size_t>(Prayer::Sunrise)];
          const Instant sunset = *theirs.at[static_cast<std::size_t>(Prayer::Maghrib)];
          const auto halfNight = (days(1) - (sunset - sunrise)) / 2;
          reference = prayer == Prayer::Fajr ? sunrise - halfNight : sunset + halfNight;
        }
        EXPECT_LE(std::chrono::abs((*mine.at - *ourNoon) - (*reference - *theirNoon)), c.tolerance)
            << "from Dhuhr: ours " << (*mine.at - *ourNoon).count() / 1000 << " s, libitl "
            << (*reference - *theirNoon).count() / 1000 << " s";
        EXPECT_EQ(mine.byHighLatitudeRule, theirs.extreme[static_cast<std::size_t>(prayer)]);
      }
    }
  }
}

// Our table against libitl's presets where both name the same body. They
// differ, on purpose, in Fajr for Umm al-Qura (18.5° since 1430 AH; libitl
// still has 18°, also in its Ramadan preset) and Qatar (18°; libitl's fixed
// Isha interval preset takes 19.5°, the number of its Gulf neighbours), and in
// the Egyptian angles (libitl's "Egyptian General Authority" preset is the
// older 20°/18°; its "Egypt" preset is the current 19.5°/17.5° compared here).
TEST(PrayerTimesTest, MethodTableMatchesLibitlPresets) {
  struct Preset {
    PrayerMethod method;
    int itlNumber;
    bool sameFajr;
    bool inRamadan;
  };
  const Preset presets[] = {
      {PrayerMethod::MuslimWorldLeague, 5, true, false},
      {PrayerMethod::Karachi, 2, true, false},
      {PrayerMethod::NorthAmerica, 4, true, false},
      {PrayerMethod::Egyptian, 8, true, false},
      {PrayerMethod::UmmAlQura, 6, false, false},
      {PrayerMethod::UmmAlQura, 9, false, true},
      {PrayerMethod::Qatar, 7, false, false},
  };
  for (const Preset& preset : presets) {
    const MethodParameters& ours = methodParameters(preset.method);
    SCOPED_TRACE(std::string(ours.key) + " against libitl preset " +
                 std::to_string(preset.itlNumber));
    ::Method theirs;
    getMethod(preset.itlNumber, &theirs);
    if (preset.sameFajr) {
      EXPECT_DOUBLE_EQ(ours.fajrAngle, theirs.fajrAng);
    }
    EXPECT_DOUBLE_EQ(ours.ishaAngle, theirs.ishaaAng);
    EXPECT_EQ(preset.inRamadan ? ours.ishaMinutesInRamadan : ours.ishaMinutes, theirs.ishaaInv);
  }
}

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
