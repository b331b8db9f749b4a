#include "korvel/timelang/prayer_times.h"

#include <unicode/gregocal.h>
#include <unicode/stringpiece.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>

namespace korvel::timelang {

namespace {

// Every method's numbers in one place. Isha is an angle, or (angle 0) a
// number of minutes after Maghrib, longer during Ramadan where the method
// says so. The Asr shadow ratio is not part of a method: it is the school,
// chosen on its own.
// clang-format off
constexpr MethodParameters kMethods[] = {
    // method                          key            Fajr°  Isha°  Isha min  in Ramadan
    {PrayerMethod::UmmAlQura,         "umm-al-qura",  18.5,   0.0,  90,       120},
    {PrayerMethod::MuslimWorldLeague, "mwl",          18.0,  17.0,   0,         0},
    {PrayerMethod::Egyptian,          "egyptian",     19.5,  17.5,   0,         0},
    {PrayerMethod::Karachi,           "karachi",      18.0,  18.0,   0,         0},
    {PrayerMethod::NorthAmerica,      "isna",         15.0,  15.0,   0,         0},
    {PrayerMethod::Dubai,             "dubai",        18.2,  18.2,   0,         0},
    {PrayerMethod::Kuwait,            "kuwait",       18.0,  17.5,   0,         0},
    {PrayerMethod::Qatar,             "qatar",        18.0,   0.0,  90,        90},
};
// clang-format on

constexpr bool methodsInEnumOrder() {
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
  }
  return std::size(kMethods) == static_cast<std::size_t>(PrayerMethod::Qatar) + 1;
}
static_assert(methodsInEnumOrder(), "kMethods is indexed by PrayerMethod");

// The upper limb on the horizon: 34' of refraction and 16' of semidiameter.
constexpr double kHorizonAltitude = -0.833;
// The dip of the horizon seen from h metres up, refraction included, is
// about 0.0347 * sqrt(h) degrees.
constexpr double kDipPerRootMetre = 0.0347;

constexpr double kMinLatitude = -90, kMaxLatitude = 90;
constexpr double kMinLongitude = -180, kMaxLongitude = 180;
constexpr double kMinElevation = -500, kMaxElevation = 9000;
constexpr std::chrono::year kFirstYear{1800}, kLastYear{2200};

constexpr double kDegree = std::numbers::pi / 180;
double sinDeg(double degrees) { return std::sin(degrees * kDegree); }
double cosDeg(double degrees) { return std::cos(degrees * kDegree); }
double tanDeg(double degrees) { return std::tan(degrees * kDegree); }
double asinDeg(double x) { return std::asin(x) / kDegree; }
double acosDeg(double x) { return std::acos(x) / kDegree; }
double atanDeg(double x) { return std::atan(x) / kDegree; }
double atan2Deg(double y, double x) { return std::atan2(y, x) / kDegree; }

double within360(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

struct Sun {
  double declination;  // degrees
  // Apparent minus mean solar time, in hours.
  double equationOfTime;
};

// The low-precision solar coordinates: mean longitude and mean anomaly, the
// ecliptic longitude from the equation of the centre, then right ascension
// and declination. `jd` is a Julian day in UT; the minute or so between UT and
// terrestrial time moves the Sun far less than these formulas' own error.
Sun sunOnJulianDay(double jd) {
  const double n = jd - 2451545.0;
  const double meanLongitude = within360(280.460 + 0.9856474 * n);
  const double meanAnomaly = within360(357.528 + 0.9856003 * n);
  const double longitude =
      meanLongitude + 1.915 * sinDeg(meanAnomaly) + 0.020 * sinDeg(2 * meanAnomaly);
  const double obliquity = 23.439 - 0.0000004 * n;
  const double rightAscension =
      within360(atan2Deg(cosDeg(obliquity) * sinDeg(longitude), cosDeg(longitude)));
  double equationOfTime = meanLongitude - rightAscension;
  // Both angles are in 0..360: bring the difference next to zero.
  if (equationOfTime > 180) equationOfTime -= 360;
  if (equationOfTime < -180) equationOfTime += 360;
  return {asinDeg(sinDeg(obliquity) * sinDeg(longitude)), equationOfTime / 15};
}

// One solar day at a place; times are hours after 00:00 UTC of the date.
class SolarDay {
 public:
  SolarDay(std::chrono::year_month_day date, const Place& place)
      : midnight_(std::chrono::sys_days(date)),
        latitude_(place.latitude),
        meanNoon_(12 - place.longitude / 15) {}

  Sun sunAt(double hours) const {
    // The Unix epoch is Julian day 2440587.5.
    const double jd = static_cast<double>(midnight_.time_since_epoch().count()) + 2440587.5;
    return sunOnJulianDay(jd + hours / 24);
  }

  double transit() const {
    double hours = meanNoon_;
    for (int i = 0; i < 3; ++i) hours = meanNoon_ - sunAt(hours).equationOfTime;
    return hours;
  }

  // When the Sun's centre is at the altitude `altitudeFor` gives for its
  // declination, before (side -1) or after (side +1) transit; nothing when
  // it never gets there that day. Each pass takes the Sun where the previous
  // one put the event.
  std::optional<double> crossing(const std::function<double(double)>& altitudeFor, int side) const {
    double hours = meanNoon_ + side * 6.0;
    for (int i = 0; i < 4; ++i) {
      const Sun sun = sunAt(hours);
      const std::optional<double> hourAngle = hourAngleAt(altitudeFor(sun.declination), sun);
      if (!hourAngle) return std::nullopt;
      hours = meanNoon_ - sun.equationOfTime + side * *hourAngle / 15;
    }
    return hours;
  }

  // Whether the Sun stays above `altitude` at its lowest, around `hours`.
  bool alwaysAbove(double altitude, double hours) const {
    return std::abs(latitude_ + sunAt(hours).declination) - 90 > altitude;
  }

  Instant instant(double hours) const {
    return midnight_ + std::chrono::milliseconds(std::llround(hours * 3600000.0));
  }

  double latitude() const { return latitude_; }

 private:
  // The hour angle, in degrees, at which the Sun is at `altitude`. The Sun
  // culminates at 90 - |latitude - declination| and is lowest at
  // |latitude + declination| - 90; outside that range there is no crossing.
  std::optional<double> hourAngleAt(double altitude, const Sun& sun) const {
    const double highest = 90 - std::abs(latitude_ - sun.declination);
    const double lowest = std::abs(latitude_ + sun.declination) - 90;
    if (altitude > highest || altitude < lowest) return std::nullopt;
    const double divisor = cosDeg(latitude_) * cosDeg(sun.declination);
    if (std::abs(divisor) < 1e-12) return std::nullopt;  // at a pole
    const double cosine =
        (sinDeg(altitude) - sinDeg(latitude_) * sinDeg(sun.declination)) / divisor;
    return acosDeg(std::clamp(cosine, -1.0, 1.0));
  }

  std::chrono::sys_days midnight_;
  double latitude_;
  double meanNoon_;
};

std::optional<PrayerError> checkDate(std::chrono::year_month_day date) {
  if (!date.ok()) return PrayerError::InvalidDate;
  if (date.year() < kFirstYear || date.year() > kLastYear) return PrayerError::DateOutOfRange;
  return std::nullopt;
}

std::optional<PrayerError> checkPlace(const Place& place) {
  // Written so that NaN fails too.
  if (!(place.latitude >= kMinLatitude && place.latitude <= kMaxLatitude)) {
    return PrayerError::LatitudeOutOfRange;
  }
  if (!(place.longitude >= kMinLongitude && place.longitude <= kMaxLongitude)) {
    return PrayerError::LongitudeOutOfRange;
  }
  if (place.elevation &&
      !(*place.elevation >= kMinElevation && *place.elevation <= kMaxElevation)) {
    return PrayerError::ElevationOutOfRange;
  }
  return std::nullopt;
}

double nightShare(HighLatitudeRule rule, double angle) {
  switch (rule) {
    case HighLatitudeRule::MiddleOfTheNight:
      return 0.5;
    case HighLatitudeRule::OneSeventhOfTheNight:
      return 1.0 / 7;
    case HighLatitudeRule::AngleBased:
      return angle / 60;
  }
  return 0.5;
}

}  // namespace

std::span<const MethodParameters> prayerMethods() { return kMethods; }

const MethodParameters& methodParameters(PrayerMethod method) {
  return kMethods[static_cast<std::size_t>(method)];
}

std::optional<PrayerMethod> prayerMethodFromKey(std::string_view key) {
  for (const MethodParameters& parameters : kMethods) {
    if (parameters.key == key) return parameters.method;
  }
  return std::nullopt;
}

std::string_view describe(PrayerError error) {
  switch (error) {
    case PrayerError::LatitudeOutOfRange:
      return "latitude is not between -90 and 90 degrees";
    case PrayerError::LongitudeOutOfRange:
      return "longitude is not between -180 and 180 degrees";
    case PrayerError::ElevationOutOfRange:
      return "elevation is not between -500 and 9000 metres";
    case PrayerError::InvalidDate:
      return "no such date";
    case PrayerError::DateOutOfRange:
      return "date is not between the years 1800 and 2200";
    case PrayerError::UnknownTimeZone:
      return "unknown time zone";
  }
  return "unknown error";
}

PrayerResult<PrayerTimes> prayerTimesForSolarDay(std::chrono::year_month_day date,
                                                 const Place& place,
                                                 const PrayerSettings& settings) {
  if (const auto error = checkPlace(place)) return *error;
  if (const auto error = checkDate(date)) return *error;

  const MethodParameters& method = methodParameters(settings.method);
  const SolarDay day(date, place);
  const auto at = [](double altitude) {
    return std::function<double(double)>([altitude](double) { return altitude; });
  };

  const double dip = place.elevation && *place.elevation > 0
                         ? kDipPerRootMetre * std::sqrt(*place.elevation)
                         : 0.0;
  const double horizon = kHorizonAltitude - dip;
  const double noon = day.transit();
  const std::optional<double> sunrise = day.crossing(at(horizon), -1);
  const std::optional<double> sunset = day.crossing(at(horizon), +1);

  // Asr: the Sun's altitude when a shadow is its noon length plus `ratio`
  // times the object. At noon the shadow is tan(|latitude - declination|);
  // where the Sun does not rise at all there is no Asr.
  const double ratio = settings.asr == AsrSchool::Hanafi ? 2.0 : 1.0;
  const double latitude = day.latitude();
  const std::optional<double> asr = day.crossing(
      [ratio, latitude](double declination) {
        const double zenithAtNoon = std::abs(latitude - declination);
        if (zenithAtNoon >= 90) return 90.0;  // out of reach: no crossing
        return atanDeg(1 / (ratio + tanDeg(zenithAtNoon)));
      },
      +1);

  std::optional<double> fajr = day.crossing(at(-method.fajrAngle), -1);
  std::optional<double> isha;
  if (method.ishaAngle > 0) isha = day.crossing(at(-method.ishaAngle), +1);
  // Isha by minutes is counted from Maghrib's instant, so that the interval is
  // exact.
  std::optional<Instant> ishaAfterMaghrib;
  if (method.ishaAngle <= 0 && sunset) {
    const int minutes = settings.inRamadan ? method.ishaMinutesInRamadan : method.ishaMinutes;
    ishaAfterMaghrib = day.instant(*sunset) + std::chrono::minutes(minutes);
  }

  // The night the high-latitude rule shares out runs from sunset to the next
  // sunrise (taken as this day's sunrise a day later). Where the Sun does not
  // set, the night shrinks to nothing at its lowest point, and Fajr and Isha
  // meet there; where it does not rise, the whole day is night, from noon to
  // noon.
  double evening = 0, morning = 0, night = 0;
  if (sunrise && sunset) {
    evening = *sunset;
    morning = *sunrise;
    night = 24 - (*sunset - *sunrise);
  } else if (day.alwaysAbove(horizon, noon + 12)) {
    evening = noon + 12;
    morning = noon - 12;
    night = 0;
  } else {
    evening = noon;
    morning = noon;
    night = 24;
  }

  PrayerTimes times;
  const auto set = [&](Prayer prayer, std::optional<double> hours, bool byRule = false) {
    PrayerTime& time = times.times[static_cast<std::size_t>(prayer)];
    if (hours) time.at = day.instant(*hours);
    time.byHighLatitudeRule = byRule;
  };
  const bool fajrByRule = !fajr;
  if (fajrByRule) fajr = morning - nightShare(settings.highLatitude, method.fajrAngle) * night;
  const bool ishaByRule = !isha && !ishaAfterMaghrib;
  if (ishaByRule) {
    // A method that counts minutes after Maghrib has no Isha angle; its
    // share of the night goes by the Fajr angle.
    const double angle = method.ishaAngle > 0 ? method.ishaAngle : method.fajrAngle;
    isha = evening + nightShare(settings.highLatitude, angle) * night;
  }
  set(Prayer::Fajr, fajr, fajrByRule);
  set(Prayer::Sunrise, sunrise);
  set(Prayer::Dhuhr, noon);
  set(Prayer::Asr, asr);
  set(Prayer::Maghrib, sunset);
  set(Prayer::Isha, isha, ishaByRule);
  if (ishaAfterMaghrib) times.times[static_cast<std::size_t>(Prayer::Isha)].at = ishaAfterMaghrib;
  return times;
}

PrayerResult<LocalDay> localDay(std::chrono::year_month_day date, std::string_view zone) {
  if (const auto error = checkDate(date)) return *error;
  // IANA names are short; anything long is not one.
  if (zone.empty() || zone.size() > 128) return PrayerError::UnknownTimeZone;
  std::unique_ptr<icu::TimeZone> timeZone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
          icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())))));
  // ICU answers an unknown name with its "Etc/Unknown" zone (GMT), which is
  // refused when asked for by name too.
  icu::UnicodeString id;
  if (!timeZone || timeZone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) {
    return PrayerError::UnknownTimeZone;
  }

  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(timeZone.release(), status);
  if (U_FAILURE(status)) return PrayerError::UnknownTimeZone;
  // A midnight the clocks skip starts the day when the clocks resume; a
  // midnight that happens twice starts it the first time.
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  const auto startOf = [&](std::chrono::year_month_day day) -> std::optional<Instant> {
    calendar.clear();
    calendar.set(static_cast<int>(day.year()), static_cast<int>(unsigned(day.month())) - 1,
                 static_cast<int>(unsigned(day.day())), 0, 0, 0);
    UErrorCode getStatus = U_ZERO_ERROR;
    const UDate millis = calendar.getTime(getStatus);
    if (U_FAILURE(getStatus)) return std::nullopt;
    return Instant(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  };
  const auto start = startOf(date);
  const auto end = startOf(std::chrono::sys_days(date) + std::chrono::days(1));
  if (!start || !end) return PrayerError::InvalidDate;
  // A zone can skip a whole day (Samoa moving across the date line).
  if (*end <= *start) return PrayerError::InvalidDate;
  return LocalDay{*start, *end};
}

PrayerResult<PrayerTimes> prayerTimes(std::chrono::year_month_day date, const Place& place,
                                      const PrayerSettings& settings, std::string_view zone) {
  if (const auto error = checkPlace(place)) return *error;
  const PrayerResult<LocalDay> range = localDay(date, zone);
  if (!range.ok()) return range.error();
  // Solar days are 24 hours give or take half a minute and civil days 23 to
  // 25 hours, so one of these three has its Dhuhr inside the civil day.
  std::optional<PrayerResult<PrayerTimes>> nearest;
  for (const int shift : {0, -1, 1}) {
    const auto solarDate =
        std::chrono::year_month_day(std::chrono::sys_days(date) + std::chrono::days(shift));
    PrayerResult<PrayerTimes> times = prayerTimesForSolarDay(solarDate, place, settings);
    if (!times.ok()) return times;
    const Instant dhuhr = *times.value()[Prayer::Dhuhr].at;
    if (dhuhr >= range->start && dhuhr < range->end) return times;
    if (!nearest) nearest = std::move(times);
  }
  return *nearest;
}

}  // namespace korvel::timelang
