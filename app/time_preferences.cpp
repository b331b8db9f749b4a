/*
 * Turns a profile's time settings into JSON and back, and into the context the phrase reader needs
 * for prayer times. Reading starts from the defaults and replaces a setting only when its stored
 * value is understood. The strings written by toJson() and those recognised by fromText() and
 * prayerFrom() must stay in step, or a saved choice comes back as its default.
 */
#include "time_preferences.h"

#include <cmath>

namespace korvel::app {

namespace {

using timelang::AsrSchool;
using timelang::DigitSet;

const char* hijriKey(HijriDisplay display) {
  switch (display) {
    case HijriDisplay::Beside:
      return "beside";
    case HijriDisplay::HijriFirst:
      return "first";
    case HijriDisplay::Off:
      break;
  }
  return "off";
}

// Absent, non-numeric and non-finite values all read as none. The finite check matters for
// coordinates: a NaN would pass the range test in prayerFrom(), since every comparison with it is
// false.
std::optional<double> number(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A value of the wrong type reads like an absent one, as an empty string, so callers need only one
// fallback.
std::string text(const Json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<PrayerPreferences> prayerFrom(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const auto latitude = number(map, "latitude");
  const auto longitude = number(map, "longitude");
  // Without both coordinates there is nothing to reckon from, so the whole place is dropped. The
  // limits are inclusive: latitude 90 is kept, 90.5 is not.
  if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180) {
    return std::nullopt;
  }
  PrayerPreferences prayer;
  prayer.city = text(map, "city");
  prayer.place.latitude = *latitude;
  prayer.place.longitude = *longitude;
  // A bad elevation costs only itself: 9500 leaves the place valid with no elevation.
  if (const auto elevation = number(map, "elevation");
      elevation && *elevation >= -500 && *elevation <= 9000) {
    prayer.place.elevation = elevation;
  }
  // An unknown method key keeps the default from the struct.
  if (const auto method = timelang::prayerMethodFromKey(text(map, "method"))) {
    prayer.method = *method;
  }
  prayer.asr = text(map, "asr") == "hanafi" ? AsrSchool::Hanafi : AsrSchool::Standard;
  return prayer;
}

}  // namespace

Json TimePreferences::toJson() const {
  Json map = Json::object();
  map["digits"] = digits == DigitSet::Western ? "latn" : "arab";
  map["hijri"] = hijriKey(hijri);
  if (prayer) {
    Json place = Json::object();
    place["city"] = prayer->city;
    place["latitude"] = prayer->place.latitude;
    place["longitude"] = prayer->place.longitude;
    if (prayer->place.elevation) place["elevation"] = *prayer->place.elevation;
    place["method"] = std::string(timelang::methodParameters(prayer->method).key);
    place["asr"] = prayer->asr == AsrSchool::Hanafi ? "hanafi" : "standard";
    map["prayer"] = std::move(place);
  }
  return map;
}

TimePreferences TimePreferences::fromText(const std::string& stored) {
  TimePreferences preferences;
  // With exceptions off, broken text parses to a discarded value, which is not an object, so the
  // defaults are returned.
  const Json map = Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!map.is_object()) return preferences;
  if (text(map, "digits") == "latn") preferences.digits = DigitSet::Western;
  const std::string hijri = text(map, "hijri");
  if (hijri == "beside") preferences.hijri = HijriDisplay::Beside;
  if (hijri == "first") preferences.hijri = HijriDisplay::HijriFirst;
  if (const auto found = map.find("prayer"); found != map.end()) {
    preferences.prayer = prayerFrom(*found);
  }
  return preferences;
}

std::optional<timelang::PrayerContext> TimePreferences::prayerContext() const {
  if (!prayer) return std::nullopt;
  timelang::PrayerContext context;
  context.place = prayer->place;
  context.settings.method = prayer->method;
  context.settings.asr = prayer->asr;
  return context;
}

std::string timePreferencesKey(const std::string& profile) { return "time_preferences:" + profile; }

}  // namespace korvel::app
