// What the prayer-time tests share: dates, the prayers in their order and
// the places the times are computed for.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "korvel/timelang/prayer_times.h"

namespace korvel::timelang::prayer_test {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::year;
using std::chrono::year_month_day;
using Date = year_month_day;

// Does no checking, so impossible dates such as 30 February or month 13 can be built to test their
// refusal; ok() on the result tells them apart.
inline constexpr Date ymd(int y, unsigned m, unsigned d) {
  return year{y} / std::chrono::month{m} / std::chrono::day{d};
}

inline constexpr std::array kAllPrayers = {Prayer::Fajr, Prayer::Sunrise, Prayer::Dhuhr,
                                           Prayer::Asr,  Prayer::Maghrib, Prayer::Isha};
// Indexed by the enumerator's value, so the names must stay in the order of Prayer, counted from
// 0; a value outside the six would read past the array.
inline const char* nameOf(Prayer prayer) {
  static const char* const names[] = {"Fajr", "Sunrise", "Dhuhr", "Asr", "Maghrib", "Isha"};
  return names[static_cast<std::size_t>(prayer)];
}

// Months and days are not padded (2026-1-15), and impossible dates print as they are, which keeps
// this usable in trace messages.
inline std::string text(Date date) {
  return std::to_string(static_cast<int>(date.year())) + "-" +
         std::to_string(unsigned(date.month())) + "-" + std::to_string(unsigned(date.day()));
}

// The place holds latitude, longitude and an optional elevation, with south and west negative.
// Elevation shifts sunrise and Maghrib, so a test that wants sea level resets it on its own copy.
struct City {
  const char* name;
  Place place;
  const char* zone;
};

inline const City kMakkah{"Makkah", {21.4225, 39.8262, 277}, "Asia/Riyadh"};
inline const City kRiyadh{"Riyadh", {24.7136, 46.6753, 612}, "Asia/Riyadh"};
inline const City kCairo{"Cairo", {30.0444, 31.2357, 23}, "Africa/Cairo"};
inline const City kKarachi{"Karachi", {24.8607, 67.0011, std::nullopt}, "Asia/Karachi"};
inline const City kDubai{"Dubai", {25.2048, 55.2708, 5}, "Asia/Dubai"};
inline const City kDoha{"Doha", {25.2854, 51.5310, std::nullopt}, "Asia/Qatar"};
inline const City kKuwait{"Kuwait City", {29.3759, 47.9774, std::nullopt}, "Asia/Kuwait"};
inline const City kJakarta{"Jakarta", {-6.2088, 106.8456, 8}, "Asia/Jakarta"};
inline const City kNewYork{"New York", {40.7128, -74.0060, 10}, "America/New_York"};
inline const City kToronto{"Toronto", {43.6532, -79.3832, std::nullopt}, "America/Toronto"};
inline const City kLondon{"London", {51.5074, -0.1278, std::nullopt}, "Europe/London"};
inline const City kOslo{"Oslo", {59.9139, 10.7522, std::nullopt}, "Europe/Oslo"};
inline const City kStockholm{"Stockholm", {59.3293, 18.0686, std::nullopt}, "Europe/Stockholm"};
// Far enough north to have days without a sunrise or sunset; it shares Oslo's zone, as all of
// Norway's mainland does.
inline const City kTromso{"Tromso", {69.6492, 18.9553, std::nullopt}, "Europe/Oslo"};

}  // namespace korvel::timelang::prayer_test
