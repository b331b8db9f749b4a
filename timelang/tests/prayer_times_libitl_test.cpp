// Prayer times against libitl (Arabeyes), an implementation written
// elsewhere, computed here for the same places, days and methods. Debian has
// libitl for the machine the tests are built on only: the Windows build of
// the tests leaves this file out.
#include <gtest/gtest.h>

#include <itl/prayer.h>

#include <string>
#include <vector>

#include "korvel/timelang/prayer_times.h"
#include "prayer_test_support.h"

namespace korvel::timelang {
namespace {

using namespace prayer_test;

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

}  // namespace
}  // namespace korvel::timelang
