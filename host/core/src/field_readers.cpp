/*
 * Turns the loosely typed values of channel maps, from stored records and call arguments alike,
 * into checked strings, integers and flags. An absent key gives the fallback or an empty string,
 * while a value of the wrong type raises HostError. requireId and matchesState build on these
 * readers, so a malformed field raises there too instead of counting as a mismatch.
 */
#include "korvel/host/field_readers.h"

#include <cstdio>

#include "korvel/host/host_error.h"

namespace korvel::host {

namespace {
const channel::Value* find(const channel::Map& map, std::string_view key) {
  const auto entry = map.find(key);
  return entry == map.end() ? nullptr : &entry->second;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::string readText(const channel::Map& map, std::string_view key, bool required) {
  const channel::Value* value = find(map, key);
  if (value == nullptr || value->isNull()) {
    if (required) throw HostError("Missing " + std::string(key));
    return {};
  }
  const auto* text = value->as<std::string>();
  // The limit counts bytes, not characters. An embedded NUL is refused because a C string would
  // end there.
  if (text == nullptr || text->size() > kMaxFieldTextBytes ||
      text->find('\0') != std::string::npos) {
    throw HostError("Invalid text field");
  }
  return *text;
}

std::int64_t readNumber(const channel::Map& map, std::string_view key, std::int64_t fallback) {
  const channel::Value* value = find(map, key);
  if (value == nullptr) return fallback;
  const auto number = value->integer();
  if (!number) throw HostError("Invalid numeric field");
  return *number;
}

bool readFlag(const channel::Map& map, std::string_view key, bool fallback) {
  const channel::Value* value = find(map, key);
  if (value == nullptr) return fallback;
  const auto* flag = value->as<bool>();
  if (flag == nullptr) throw HostError("Invalid boolean field");
  return *flag;
}

std::string requireId(const channel::Map& map, std::string_view key) {
  std::string id = readText(map, key, true);
  if (!isUuid(id)) throw HostError("Invalid reminder identifier");
  return id;
}

// Checks the shape alone, 8-4-4-4-12 hex digits in either case; the version and variant digits are
// not looked at.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool matchesState(const channel::Map& record, const channel::Map& state) {
  // Without this an absent record would match an absent State: both profiles would read as "" and
  // both epochs as 0.
  if (record.empty()) return false;
  return readText(record, "profileId") == readText(state, "profileId") &&
         readNumber(record, "activationEpoch", 0) == readNumber(state, "activationEpoch", 0);
}

std::string isoUtc(std::int64_t epochMs) {
  // 9999-12-31T23:59:59.000Z; compared unsigned so that negative values fail too.
  constexpr std::uint64_t kLatest = 253402300799000ULL;
  if (static_cast<std::uint64_t>(epochMs) > kLatest) throw HostError("Unsupported reminder time");
  const std::int64_t days = epochMs / 86400000;
  const std::int64_t msOfDay = epochMs % 86400000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March, so that a leap day falls at the end
  // of its year. 2000-02-29 is day 11016: z = 730484, era 4, dayOfEra 146096.
  const std::int64_t era = z / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Taking out the leap days keeps the last day of an era in year 399: (146096 - 100 + 4 - 1) /
  // 365 = 399, where a plain division would give 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March = 0. For dayOfYear 365 this gives 1827 / 153 = 11, hence day 29 and
  // month 2; January and February then belong to the next calendar year, 1999 + 1.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  char text[32];
  const int written = std::snprintf(
      text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<unsigned>(year),
      static_cast<unsigned>(month), static_cast<unsigned>(day),
      static_cast<unsigned>(msOfDay / 3600000), static_cast<unsigned>(msOfDay / 60000 % 60),
      static_cast<unsigned>(msOfDay / 1000 % 60), static_cast<unsigned>(msOfDay % 1000));
  if (written != 24) throw HostError("Invalid reminder time");
  return text;
}

}  // namespace korvel::host
