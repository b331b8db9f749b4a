#pragma once

// The five daily prayers and sunrise for a place and a calculation method,
// computed offline from the position of the Sun.
//
// The Sun's declination and the equation of time come from the low-precision
// solar formulas (good to about a hundredth of a degree between 1950 and
// 2050, and still well inside a minute of time for the years accepted here).
// Each event is the moment the Sun crosses an altitude:
//   Fajr and Isha  the method's twilight angle below the horizon (or, for
//                  Isha, a number of minutes after Maghrib);
//   Sunrise and    the upper limb on the horizon: 0.833° for refraction and
//   Maghrib        the Sun's semidiameter, plus the dip of the horizon when
//                  the place's elevation is known;
//   Dhuhr          the Sun's transit;
//   Asr            the moment an object's shadow is its noon shadow plus one
//                  (or, Hanafi, two) times its length.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace korvel::timelang {

// A moment in UTC, as epoch milliseconds.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

enum class Prayer { Fajr, Sunrise, Dhuhr, Asr, Maghrib, Isha };
inline constexpr std::size_t kPrayerCount = 6;

enum class PrayerMethod {
  UmmAlQura,
  MuslimWorldLeague,
  Egyptian,
  Karachi,
  NorthAmerica,
  Dubai,
  Kuwait,
  Qatar,
};

// One method's numbers. Isha is either a twilight angle or a fixed number of
// minutes after Maghrib (ishaAngle 0 then).
struct MethodParameters {
  PrayerMethod method;
  // Stable name for stored settings; never shown.
  std::string_view key;
  double fajrAngle;
  double ishaAngle;
  int ishaMinutes;
  int ishaMinutesInRamadan;
};

// Every method, in the order of PrayerMethod.
[[nodiscard]] std::span<const MethodParameters> prayerMethods();
[[nodiscard]] const MethodParameters& methodParameters(PrayerMethod method);
[[nodiscard]] std::optional<PrayerMethod> prayerMethodFromKey(std::string_view key);

// The shadow ratio of Asr: 1 for the Shafi'i, Maliki and Hanbali schools, 2
// for the Hanafi school.
enum class AsrSchool { Standard, Hanafi };

// Where the Sun does not go as deep as the twilight angle (summer at high
// latitudes), Fajr and Isha are placed a share of the night before sunrise
// and after sunset instead. A day the Sun does not set has a night of no
// length at the Sun's lowest point, where Fajr and Isha then meet; a day it
// does not rise is all night, from noon to noon. A time the Sun does give is
// kept, however late in the night.
enum class HighLatitudeRule {
  MiddleOfTheNight,      // half the night
  OneSeventhOfTheNight,  // a seventh of the night
  AngleBased,            // the twilight angle / 60 of the night
};

struct Place {
  double latitude = 0;   // degrees, north positive, -90..90
  double longitude = 0;  // degrees, east positive, -180..180
  // Metres above sea level when known, -500..9000. Only a height above the
  // sea moves sunrise and sunset (the horizon dips); below it nothing changes.
  std::optional<double> elevation;
  bool operator==(const Place&) const = default;
};

struct PrayerSettings {
  PrayerMethod method = PrayerMethod::MuslimWorldLeague;
  AsrSchool asr = AsrSchool::Standard;
  HighLatitudeRule highLatitude = HighLatitudeRule::AngleBased;
  // Umm al-Qura gives Isha more time after Maghrib during Ramadan. The caller
  // says whether the day is in Ramadan (from the Hijri calendar).
  bool inRamadan = false;
};

struct PrayerTime {
  // Absent when the time does not exist that day: no sunrise or sunset in a
  // polar day or night, or an Asr the Sun never reaches.
  std::optional<Instant> at;
  // Fajr or Isha placed by the high-latitude rule rather than by the Sun.
  bool byHighLatitudeRule = false;
};

struct PrayerTimes {
  std::array<PrayerTime, kPrayerCount> times;

  [[nodiscard]] const PrayerTime& operator[](Prayer prayer) const {
    return times[static_cast<std::size_t>(prayer)];
  }
};

enum class PrayerError {
  LatitudeOutOfRange,
  LongitudeOutOfRange,
  ElevationOutOfRange,
  InvalidDate,
  // Before 1800 or after 2200, where the solar formulas are no longer good
  // enough and the Gregorian calendar was not used everywhere anyway.
  DateOutOfRange,
  UnknownTimeZone,
};

// An English description of the error for logs.
[[nodiscard]] std::string_view describe(PrayerError error);

// A value or the reason there is none.
template <typename T>
class PrayerResult {
 public:
  // Implicit, so that a function returns either as it stands.
  PrayerResult(T value) : value_(std::move(value)) {}
  PrayerResult(PrayerError error) : error_(error) {}

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  // Only when ok().
  [[nodiscard]] const T& value() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // Only when !ok().
  [[nodiscard]] PrayerError error() const { return error_; }

 private:
  std::optional<T> value_;
  PrayerError error_ = PrayerError::InvalidDate;
};

// The prayers of the day whose solar noon at the place falls on `date` by the
// place's mean solar time (longitude / 15 hours from UTC). Close to the
// civil date everywhere, but a zone far from its longitude (the Line Islands
// at UTC+14) can be a day apart: use the overload with the zone to get the
// times of a civil date.
[[nodiscard]] PrayerResult<PrayerTimes> prayerTimesForSolarDay(std::chrono::year_month_day date,
                                                               const Place& place,
                                                               const PrayerSettings& settings);

// A civil day in a time zone as UTC instants: [start, end). Usually 24 hours;
// 23 or 25 on the days the clocks change. A midnight the clocks skip starts
// the day at the first moment that exists.
struct LocalDay {
  Instant start;
  Instant end;
};

// `zone` is an IANA time-zone name such as "Asia/Riyadh".
[[nodiscard]] PrayerResult<LocalDay> localDay(std::chrono::year_month_day date,
                                              std::string_view zone);

// The prayers of the civil date `date` in `zone`: those of the solar day
// whose Dhuhr falls in that local day. Isha can still fall after local
// midnight in a short summer night; it belongs to this date's evening.
[[nodiscard]] PrayerResult<PrayerTimes> prayerTimes(std::chrono::year_month_day date,
                                                    const Place& place,
                                                    const PrayerSettings& settings,
                                                    std::string_view zone);

}  // namespace korvel::timelang
