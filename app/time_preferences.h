#pragma once

// How the user wants time shown and read on this device: the digits of every
// number on the screens, whether Hijri dates stand beside the Gregorian ones,
// and where they pray (for prayer times in the time picker and in typed
// phrases). Kept per profile in the local settings table under
// "time_preferences:<profile>", never sent to the server.

#include <optional>
#include <string>

#include "json.h"
#include "korvel/timelang/digits.h"
#include "korvel/timelang/phrase_reader.h"
#include "korvel/timelang/prayer_times.h"

namespace korvel::app {

enum class HijriDisplay { Off, Beside, HijriFirst };

// A place to pray and how its times are reckoned.
struct PrayerPreferences {
  // What the settings show for the place: a city of the time-zone database
  // as the user chose it (for example "Asia/Riyadh"), or empty for typed
  // coordinates.
  std::string city;
  timelang::Place place;
  timelang::PrayerMethod method = timelang::PrayerMethod::UmmAlQura;
  timelang::AsrSchool asr = timelang::AsrSchool::Standard;
  bool operator==(const PrayerPreferences&) const = default;
};

struct TimePreferences {
  timelang::DigitSet digits = timelang::DigitSet::ArabicIndic;
  HijriDisplay hijri = HijriDisplay::Off;
  std::optional<PrayerPreferences> prayer;  // none: prayer times are off

  // Keys "digits" ("arab" or "latn"), "hijri" ("off", "beside", "first") and,
  // with a place, "prayer": {"city", "latitude", "longitude", "elevation"
  // (when known), "method" (a timelang method key), "asr" ("standard" or
  // "hanafi")}.
  [[nodiscard]] Json toJson() const;
  // Never throws: a stored text that is no JSON, an unknown value or a place
  // out of range falls back to the default of that one setting, so that a
  // file written by a later version still opens.
  [[nodiscard]] static TimePreferences fromText(const std::string& text);

  // The reader's prayer context, when a place is set.
  [[nodiscard]] std::optional<timelang::PrayerContext> prayerContext() const;

  bool operator==(const TimePreferences&) const = default;
};

// The settings key of a profile's preferences.
[[nodiscard]] std::string timePreferencesKey(const std::string& profile);

}  // namespace korvel::app
